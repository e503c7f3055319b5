#pragma once

#include "engine/caljob.h"
#include "engine/caloutcome.h"
#include "engine/calrecord.h"
#include "engine/itemrunner.h"
#include "engine/runending.h"

#include <QString>

#include <atomic>
#include <functional>

// Calibrates one channel from connection to verification. `run` blocks its thread and emits
// `finished` exactly once, as its last signal, right after `recorded` with what the run did;
// `stop` may be called from any thread meanwhile.
class CalWorker : public ItemRunner
{
    Q_OBJECT
public:
    explicit CalWorker(const CalJob &job, QObject *parent = nullptr);

    // A further stop the run asks at each of its stop checks, on its own thread, beside `stop`:
    // the console's interrupt, true from the moment its handler ran, whenever the thread that
    // calls `stop` gets to run. Set before `run`.
    void setStopSource(std::function<bool()> asked) { stopSource = std::move(asked); }

    // How the run ended, as `finished` tells it; set before `finished` is emitted.
    CalOutcome outcome() const { return result.load(); }

public slots:
    void run() override;
    void stop() override;

private:
    // Completes and writes the record, emits `recorded`, then `finished`.
    void deliver(CalRecord &record, const RunEnding &ending);
    void pruneRecords();

    const CalJob job;
    std::atomic_bool stopRequested{false}; // written by the window's thread, read by the run
    std::function<bool()> stopSource;
    std::atomic<CalOutcome> result{CalOutcome::Failed};
};
