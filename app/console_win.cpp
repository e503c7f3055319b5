/*
 * Joins the parent process's console, or opens a new one, before reopening both output streams on
 * it.
 */
#include "app/console.h"

#include <windows.h>

#include <cstdio>

void attachConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        AllocConsole();
    FILE *stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
}
