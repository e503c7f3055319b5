#pragma once

// Kept for the window tests that still compile the bench helper by this path.
#include "tests/support/benchprocess.h"
