#pragma once

#include "engine/runcontext.h"

// The module's port states written back and the module closed, then the settings put back and
// the link closed; what could not be put back is named and fails a run that had ended well.
void releaseRun(RunContext &run);
// A run that went to its end: the guard told to leave the new correction on, the outcome set.
void completeFull(RunContext &run, double worst);
void completeResponse(RunContext &run, int a, int b, double worst);
