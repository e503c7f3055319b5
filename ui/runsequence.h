#pragma once

#include "engine/caljob.h"
#include "engine/calrecord.h"
#include "engine/caloutcome.h"
#include "engine/itemrunner.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QThread;
class QTimer;

struct ItemOutcome
{
    int index = -1;
    bool ok = false; // the item ended well (Done or Partial)
    CalOutcome outcome = CalOutcome::Failed;
    QString message;
    QStringList errors; // the item's ERROR texts, in order
    bool recorded = false;
    CalRecord record;
};

struct RunOutcome
{
    bool ok = false;
    bool stopped = false; // the operator asked for the stop
    QString message;      // the last item's message, or "stopped"
    QVector<ItemOutcome> items; // every item that ran, in order
};

// A run over the plan's items: each item on a thread of its own, strictly one after another
// with a pause between, a stop that ends the run wherever it is, and a wait for the running
// item when the owner goes away. Knows nothing of widgets: the window shows what it reports.
class RunSequence : public RunSignals
{
    Q_OBJECT
public:
    static constexpr int kPauseMs = 800; // between an item's success and the next item's start

    // Makes the runner of item `index`, or null when the plan no longer has it.
    using RunnerFactory = std::function<ItemRunner *(int index)>;
    // How many items the plan has now: a read may change it under a run.
    using ItemCount = std::function<int()>;

    RunSequence(RunnerFactory makeRunner, ItemCount itemCount, QObject *parent = nullptr);
    ~RunSequence() override;

    // Starts the first item unless a run is in progress; a run that cannot start ends at once.
    void start();
    // Ends the run wherever it is: the running item at its next stop check, a pause at once.
    void stop();
    // Stops and waits for the running item's thread; its last signals are delivered before
    // this returns. Painting goes on meanwhile when asked.
    void stopAndWait(bool keepPainting);

    // Tests in this process only: another pause between items. The program keeps kPauseMs.
    void setPauseMs(int ms);

    // Called on each item's thread before its runner runs: it may block there (for a port
    // another user still has), never the owner's thread.
    void setItemGate(std::function<void()> gate) { itemGate = std::move(gate); }

    bool isActive() const { return running || thread; } // a run is in progress
    bool itemRunning() const { return thread != nullptr; }
    int currentItem() const { return current; }

signals:
    void itemStarted(int index);
    // The item ended well and the next one starts after the pause.
    void itemDone(int index, QString message);
    // Every item's end, before itemDone or ended.
    void itemFinished(ItemOutcome outcome);
    void ended(RunOutcome outcome);

private:
    void startItem(int index);
    void onItemFinished(CalOutcome itemOutcome, QString message);
    void onItemError(const QString &msg);
    void onItemRecorded(const CalRecord &record);
    void endRun(bool ok, const QString &message);
    void endIfNothingStarted();
    void releaseThread();

    RunnerFactory makeRunner;
    ItemCount itemCount;
    std::function<void()> itemGate;
    ItemRunner *runner = nullptr;
    QThread *thread = nullptr;
    QTimer *pause = nullptr;
    int current = 0;
    int next = -1;
    bool running = false;
    bool stopRequested = false; // since the run started; no further item starts
    RunOutcome outcome;
};
