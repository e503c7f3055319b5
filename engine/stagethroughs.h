#pragma once

#include "engine/runcontext.h"

// Every pair of calibrated ports through, read both ways and solved.
bool measureThroughPairs(RunContext &run);
// With one calibrated port on an enhanced-response job, the tracking term towards the other
// port, when the channel measures it; left out (and the run partial) when the module does not
// present its through.
bool measureEnhancedResponse(RunContext &run);
// The response (thru) path's one reading: S(b,a) on the module's through, its factory
// transmission `t21` and the solved tracking `et`.
bool measureResponse(RunContext &run, int a, int b, Trace &et, Trace &t21);
