/*
 * Lets consoleStartup() call attachConsole() without a platform test of its own.
 */
#include "app/console.h"

void attachConsole() {}
