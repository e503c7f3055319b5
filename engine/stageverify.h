#pragma once

#include "engine/runcontext.h"

// The saved calibration against the module's data (skipped when the job says so): `worst` the
// largest difference; false once the run has ended, also when it is above the job's limit.
bool verifyFull(RunContext &run, double &worst);
bool verifyResponse(RunContext &run, int a, int b, const Trace &t21, double &worst);
