#pragma once

#include "engine/caloutcome.h"
#include "engine/calrecord.h"

#include <QString>

// How one run ends. The run sets it as it goes and the first ending stands; only the release
// afterwards may turn an ending that went well into a failure or a stop. The worker delivers it
// once the run has released the module and the instrument.
class RunEnding
{
public:
    explicit RunEnding(const CalRecord &record) : record(record) {}

    // Sets how the run ends, its outcome with it; a later call changes nothing.
    void finish(CalOutcome outcome, const QString &message);
    // What the run changed could not all be put back: a run that ended well has failed
    // (`message` its result); a failed or stopped one keeps its own.
    void failEnding(const QString &message);
    // A stop that came while a run that had ended well released the instrument: what it did
    // stands, but it is no success (`message` says what the instrument holds). False when the
    // ending was not one that went well, and stays as it was.
    bool stopEnding(const QString &message);

    bool ended() const { return hasEnded; }
    CalOutcome outcome() const { return result; }
    QString message() const { return endMessage; }
    // The last error sentence when the ending was set.
    QString reason() const { return endReason; }

private:
    QString lastError() const;

    const CalRecord &record; // the error sentences so far, for the reason of a failure
    bool hasEnded = false;
    CalOutcome result = CalOutcome::Failed;
    QString endMessage;
    QString endReason;
};
