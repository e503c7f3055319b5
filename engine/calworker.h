#pragma once

#include "engine/caljob.h"
#include "engine/caloutcome.h"
#include "engine/calrecord.h"
#include "engine/itemrunner.h"

#include <QString>

#include <atomic>

// Calibrates one channel from connection to verification. `run` blocks its thread and emits
// `finished` exactly once, as its last signal, right after `recorded` with what the run did;
// `stop` may be called from any thread meanwhile.
class CalWorker : public ItemRunner
{
    Q_OBJECT
public:
    explicit CalWorker(const CalJob &job, QObject *parent = nullptr);

    // Set before `finished` is emitted, so a handler of `finished` may read it.
    CalOutcome outcome() const { return result.load(); }
    std::optional<CalOutcome> knownOutcome() const override { return outcome(); }

public slots:
    void run() override;
    void stop() override;

private:
    friend class CalRun; // the run ends through finish()

    bool checkStop();
    // Sets how the run ends, its outcome with it; the first ending stands (a later one changes
    // neither the outcome nor the flag). run() delivers it once the run has released the module
    // and the instrument, which may still turn it into a failure.
    void finish(CalOutcome outcome, bool ok, const QString &message);
    // What the run changed could not all be put back: a run that ended well has failed
    // (`message` its result); a failed or stopped one keeps its own.
    void failEnding(const QString &message);
    // A stop that came while a run that had ended well released the instrument: what it did
    // stands, but it is no success (`message` says what the instrument holds).
    void stopEnding(const QString &message);
    // Completes and writes the record, emits `recorded`, then `finished`.
    void deliver();
    void pruneRecords();

    const CalJob job;
    CalRecord *record = nullptr; // the running call's record; null outside run()
    bool ended = false;          // finish() was called in this run
    bool endedOk = false;
    QString endMessage;
    QString endReason; // the last error sentence when the ending was set
    std::atomic_bool stopRequested{false}; // written by the window's thread, read by the run
    std::atomic<CalOutcome> result{CalOutcome::Failed};
};
