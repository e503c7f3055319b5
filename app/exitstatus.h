#pragma once

#include "engine/caloutcome.h"

// The console start-ups' names for two columns of the outcome table.

inline int exitStatusFor(CalOutcome outcome)
{
    return outcomeRow(outcome).exitStatus;
}

inline const char *resultWordFor(CalOutcome outcome)
{
    return outcomeRow(outcome).resultWord;
}
