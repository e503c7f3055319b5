#pragma once

#include "engine/runcontext.h"

// The link opened (each transport in turn, as the job allows), the instrument identified and its
// dialect chosen.
bool connectAndIdentify(RunContext &run);
// Before anything is changed: the job's ports checked against the instrument's port count and
// the module ports given by hand.
bool checkPorts(RunContext &run);
