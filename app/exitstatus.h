#pragma once

#include "engine/completion.h"

// Process exit statuses of the calibrating start-ups, so an unattended caller can tell:
// 0 everything asked for was done, 1 failed or stopped (2, a wrong command line, is
// kUsageErrorStatus),
// 3 done in part (a requested port or the channel skipped).
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitPartial = 3;

inline int exitStatusFor(Completion completion)
{
    switch (completion) {
    case Completion::Done:
        return kExitDone;
    case Completion::Partial:
        return kExitPartial;
    case Completion::Failed:
        break;
    }
    return kExitFailed;
}
