#pragma once

// How a run ended, as its `finished` tells: Partial is a run that ended well with a requested
// port or the whole channel skipped.
enum class CalOutcome { Done, Partial, Failed, Stopped };

// Process exit statuses of the calibrating start-ups, so an unattended caller can tell:
// 0 everything asked for was done, 1 failed or stopped, 3 done in part (a requested port or
// the channel skipped). 2, a wrong command line, is kUsageErrorStatus.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitPartial = 3;

// The window's colour for a result, as a role: the window holds the palette.
enum class OutcomeTone { Success, Caution, Failure, Neutral };

// The kind of the window's end box.
enum class OutcomeBox { Information, Warning, Critical };

// Everything that follows from how a run ended, in one place.
struct OutcomeRow
{
    const char *name;       // the record's outcome field
    const char *resultWord; // the console's result line: only Done is "OK"
    int exitStatus;
    OutcomeTone tone;
    OutcomeBox box;
    bool recordOk; // a record of this ending says ok, when the run wrote a calibration
    bool endedWell; // the run went to its end: the item counts as finished, a sequence goes on
};

const OutcomeRow &outcomeRow(CalOutcome outcome);
