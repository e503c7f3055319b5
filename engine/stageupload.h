#pragma once

#include "engine/runcontext.h"

// The solved terms written as the method and its arrays, saved, correction switched on and
// shown on.
bool uploadFull(RunContext &run);
bool uploadResponse(RunContext &run, int a, int b, const Trace &et);
