#pragma once

// Kept for the run tests of other folders that still include it by this path.
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
