#include "app/windowstartups.h"

#include <cstdio>

// Interim until the main window exists.
int runWindowStartups(const QStringList &)
{
    std::fputs("the main window is not built yet; use --selftest\n", stderr);
    return 1;
}
