#pragma once

// The line a second interrupt writes before it ends the process, set through
// InterruptStop::setLeftChanged; null when none was set. Safe to call from a signal handler:
// a published line is never changed or freed.
const char *interruptNote();
