#pragma once

#include "engine/calworker.h"

// Process exit statuses of the calibrating start-ups, so an unattended caller can tell:
// 0 everything asked for was done, 1 failed or stopped, 3 done in part (a requested port or
// the channel skipped). 2, a wrong command line, is kUsageErrorStatus.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitPartial = 3;

inline int exitStatusFor(CalOutcome outcome)
{
    switch (outcome) {
    case CalOutcome::Done:
        return kExitDone;
    case CalOutcome::Partial:
        return kExitPartial;
    case CalOutcome::Failed:
    case CalOutcome::Stopped:
        break;
    }
    return kExitFailed;
}

// The word of the console's result line: a run that skipped a port or the channel did not do
// what was asked, so it is not "OK".
inline const char *resultWordFor(CalOutcome outcome)
{
    switch (outcome) {
    case CalOutcome::Done:
        return "OK";
    case CalOutcome::Partial:
        return "PARTIAL";
    case CalOutcome::Failed:
    case CalOutcome::Stopped:
        break;
    }
    return "FAILED";
}
