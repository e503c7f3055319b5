#include "ui/runsequence.h"

#include "engine/calworker.h"
#include "ui/jobthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace {

constexpr int kCloseWaitSliceMs = 50; // how often painting gets a turn while a closing run ends

} // namespace

RunSequence::RunSequence(RunnerFactory makeRunner, ItemCount itemCount, QObject *parent)
    : RunSignals(parent), makeRunner(std::move(makeRunner)), itemCount(std::move(itemCount)), pause(new QTimer(this))
{
    registerCalRecordType();
    qRegisterMetaType<CalOutcome>("CalOutcome");
    pause->setSingleShot(true);
    pause->setInterval(kPauseMs);
    pause->setTimerType(Qt::PreciseTimer); // a coarse timer may drift by 5%
    connect(pause, &QTimer::timeout, this, [this] {
        startItem(next);
        endIfNothingStarted();
    });
}

void RunSequence::setPauseMs(int ms)
{
    pause->setInterval(ms);
}

RunSequence::~RunSequence()
{
    // The owner is going away: nobody is left to tell. A QThread destroyed while it runs
    // takes the process down, so the item is waited for all the same.
    blockSignals(true);
    if (runner)
        runner->stop();
    if (thread)
        endJobThread(thread);
    delete runner;
}

void RunSequence::start()
{
    if (isActive())
        return;
    running = true;
    stopRequested = false;
    outcome = RunOutcome();
    startItem(0);
    endIfNothingStarted();
}

// A read that lands during the confirmation or the pause can shrink the plan under a run;
// without this the run would stay "in progress" with nothing left to stop.
void RunSequence::endIfNothingStarted()
{
    if (running && !thread)
        endRun(false, QStringLiteral("stopped"));
}

void RunSequence::startItem(int index)
{
    if (index < 0 || index >= itemCount())
        return;
    ItemRunner *made = makeRunner(index);
    if (!made)
        return;
    runner = made;
    thread = jobThread(runner, &ItemRunner::run, this, itemGate);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(runner, &ItemRunner::log, this, &RunSequence::log);
    connect(runner, &ItemRunner::stepStart, this, &RunSequence::stepStart);
    connect(runner, &ItemRunner::stepDone, this, &RunSequence::stepDone);
    connect(runner, &ItemRunner::error, this, &RunSequence::onItemError);
    connect(runner, &ItemRunner::progress, this, &RunSequence::progress);
    connect(runner, &ItemRunner::recorded, this, &RunSequence::onItemRecorded);
    connect(runner, &ItemRunner::finished, this, &RunSequence::onItemFinished);

    current = index;
    ItemOutcome started;
    started.index = index;
    outcome.items.append(started);
    emit itemStarted(index);
    startJobThread(thread);
}

void RunSequence::onItemError(const QString &msg)
{
    if (!outcome.items.isEmpty())
        outcome.items.last().errors << msg;
    emit error(msg);
}

void RunSequence::onItemRecorded(const CalRecord &record)
{
    if (outcome.items.isEmpty())
        return;
    outcome.items.last().recorded = true;
    outcome.items.last().record = record;
}

void RunSequence::releaseThread()
{
    if (!thread)
        return;
    QThread *ending = thread;
    ItemRunner *done = runner;
    thread = nullptr;
    runner = nullptr;
    endJobThread(ending); // finished is the runner's last signal: only the end of its run is left
    // Deleted here, not when its thread ends: until now a stop may still reach it.
    delete done;
}

void RunSequence::onItemFinished(CalOutcome itemOutcome, QString message)
{
    // An item stopped by a stop it asked itself (the console's interrupt) is the operator's stop
    // as much as one that came through stop().
    if (itemOutcome == CalOutcome::Stopped)
        stopRequested = true;
    bool ok = outcomeRow(itemOutcome).endedWell;
    releaseThread();
    if (!outcome.items.isEmpty()) {
        outcome.items.last().outcome = itemOutcome;
        outcome.items.last().ok = ok;
        outcome.items.last().message = message;
        emit itemFinished(outcome.items.last());
    }

    if (ok && current + 1 < itemCount()) {
        emit itemDone(current, message);
        if (!stopRequested) {
            next = current + 1;
            pause->start();
            return;
        }
        // A stop that came after the runner's last check still ends the run here.
        ok = false;
        message = QStringLiteral("stopped");
    }
    endRun(ok, message);
}

void RunSequence::stop()
{
    if (isActive())
        stopRequested = true;
    if (runner)
        runner->stop();
    if (thread && thread->isRunning())
        thread->quit();
    // Between two items there is no runner to ask: the pending start is cancelled instead.
    if (!thread && running) {
        pause->stop();
        emit log(QStringLiteral("Calibration stopped by user."));
        endRun(false, QStringLiteral("stopped"));
    }
}

void RunSequence::stopAndWait(bool keepPainting)
{
    if (!thread) {
        stop();
        return;
    }
    stop();
    // The runner ends at its next stop check; a QThread destroyed while running aborts the process.
    QPointer<QThread> ending = thread;
    while (ending && !ending->wait(kCloseWaitSliceMs)) {
        if (keepPainting)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    // The runner's last signals, its finished among them, are still queued for us.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void RunSequence::endRun(bool ok, const QString &message)
{
    running = false;
    outcome.ok = ok;
    outcome.stopped = stopRequested && !ok;
    outcome.message = message;
    emit ended(outcome);
}
