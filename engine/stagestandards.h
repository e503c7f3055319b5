#pragma once

#include "engine/runcontext.h"

// OPEN, SHORT and LOAD on every port, each reading checked (and the cabling searched when a port
// does not follow its module port), every port that responded solved into `calibrated`. False
// once the run has ended, also when no port responded.
bool measurePorts(RunContext &run);
