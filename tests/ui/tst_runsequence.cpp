// The run over the plan's items without a window: scripted items on their own threads.
#include "ui/runsequence.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

constexpr int kHoldLimitMs = 20000; // a held item that nobody stops gives up instead of hanging the test
// The pause between items where only what comes after it matters; the real pause is pinned by
// the test of the pause itself and is kept where a stop must come within it.
constexpr int kQuickPauseMs = 50;
constexpr int kLateStartMs = 200; // past a pause, a further item would have started by now

struct Script
{
    CalOutcome outcome = CalOutcome::Done;
    QString message;
    QStringList errors;
    bool hold = false;        // run until stopped, then report the stop
    bool ignoresStop = false; // held, but ends well once stopped: the stop came after its last check
};

// What the runners of one test saw, shared with their threads.
struct Stage
{
    std::atomic_int stopCalls{0};
    std::atomic_int runsEnded{0};
    std::atomic_int runnersAlive{0};
    QElapsedTimer clock;
    std::atomic<qint64> lastFinishMs{-1};
    std::atomic<qint64> lastRunStartMs{-1};
};

class ScriptedRunner : public ItemRunner
{
public:
    ScriptedRunner(int index, Script script, Stage &stage) : index(index), script(std::move(script)), stage(stage)
    {
        ++stage.runnersAlive;
    }
    ~ScriptedRunner() override { --stage.runnersAlive; }

    void stop() override
    {
        stopped = true;
        ++stage.stopCalls;
    }

    void run() override
    {
        stage.lastRunStartMs = stage.clock.elapsed();
        emit stepStart(index);
        for (const QString &e : qAsConst(script.errors))
            emit error(e);
        CalOutcome outcome = script.outcome;
        QString message = script.message;
        if (script.hold || script.ignoresStop) {
            QElapsedTimer held;
            held.start();
            while (!stopped && held.elapsed() < kHoldLimitMs)
                QThread::msleep(2);
            if (!script.ignoresStop) {
                outcome = CalOutcome::Stopped;
                message = QStringLiteral("stopped");
            }
        }
        emit stepDone(index, outcomeRow(outcome).endedWell);
        CalRecord record;
        record.channel = index + 1;
        record.message = message;
        emit recorded(record);
        stage.lastFinishMs = stage.clock.elapsed();
        ++stage.runsEnded;
        emit finished(outcome, message);
    }

private:
    const int index;
    const Script script;
    Stage &stage;
    std::atomic_bool stopped{false};
};

// A sequence over scripted items; every signal it gives is written down in order.
struct Harness
{
    explicit Harness(QVector<Script> scripts, int pauseMs = kQuickPauseMs)
        : scripts(std::move(scripts)), count(this->scripts.size())
    {
        stage.clock.start();
        sequence = std::make_unique<RunSequence>(
            [this](int index) -> ItemRunner * { return new ScriptedRunner(index, this->scripts.at(index), stage); },
            [this] { return count; });
        sequence->setPauseMs(pauseMs);
        QObject::connect(sequence.get(), &RunSequence::itemStarted, [this](int i) { events << QStringLiteral("start %1").arg(i); });
        QObject::connect(sequence.get(), &RunSequence::itemDone, [this](int i, const QString &m) {
            events << QStringLiteral("done %1 %2").arg(i).arg(m);
        });
        QObject::connect(sequence.get(), &RunSequence::error, [this](const QString &m) { events << QStringLiteral("error ") + m; });
        QObject::connect(sequence.get(), &RunSequence::log, [this](const QString &m) { events << QStringLiteral("log ") + m; });
        QObject::connect(sequence.get(), &RunSequence::stepDone, [this](int i, bool ok) {
            events << QStringLiteral("step %1 %2").arg(i).arg(ok ? "ok" : "failed");
        });
        QObject::connect(sequence.get(), &RunSequence::itemFinished,
                         [this](const ItemOutcome &o) { finishedItems << o; });
        QObject::connect(sequence.get(), &RunSequence::ended, [this](const RunOutcome &o) {
            outcome = o;
            ++endings;
            events << QStringLiteral("ended %1 %2").arg(o.ok ? "ok" : o.stopped ? "stopped" : "failed").arg(o.message);
        });
    }

    bool waitForEvent(const QString &event, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!events.contains(event) && t.elapsed() < timeoutMs)
            QTest::qWait(5);
        return events.contains(event);
    }

    QVector<Script> scripts;
    int count;
    Stage stage;
    std::unique_ptr<RunSequence> sequence;
    QStringList events;
    RunOutcome outcome;
    QVector<ItemOutcome> finishedItems;
    int endings = 0;
};

Script ok(const char *message)
{
    return {CalOutcome::Done, QString::fromLatin1(message), {}, false, false};
}

Script partial(const char *message)
{
    return {CalOutcome::Partial, QString::fromLatin1(message), {}, false, false};
}

Script failing(const char *message, QStringList errors)
{
    return {CalOutcome::Failed, QString::fromLatin1(message), std::move(errors), false, false};
}

Script held()
{
    Script s;
    s.hold = true;
    return s;
}

} // namespace

Q_DECLARE_METATYPE(Script)

class TestRunSequence : public QObject
{
    Q_OBJECT

private slots:
    void runsToItsEnd_data();
    void runsToItsEnd();
    void pauseBetweenItems();
    void startWhileActiveDoesNothing();
    void stopDuringItem();
    void stopDuringPause();
    void stopAfterTheItemsLastCheck();
    void planShrinksDuringPause();
    void stopAndWaitDeliversTheEnd();
    void destroyedWhileItemRuns();
};

void TestRunSequence::runsToItsEnd_data()
{
    QTest::addColumn<QVector<Script>>("scripts");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("itemErrors"); // per item that ran, joined by '|'

    QTest::newRow("three succeed") << QVector<Script>{ok("a"), ok("b"), ok("c")}
                                   << QStringList{"start 0", "step 0 ok", "done 0 a", "start 1", "step 1 ok",
                                                  "done 1 b", "start 2", "step 2 ok", "ended ok c"}
                                   << QStringList{"", "", ""};
    QTest::newRow("second of three fails")
        << QVector<Script>{ok("a"), failing("bad", {"E1", "E2"}), ok("c")}
        << QStringList{"start 0", "step 0 ok", "done 0 a", "start 1", "error E1", "error E2", "step 1 failed",
                       "ended failed bad"}
        << QStringList{"", "E1|E2"};
    // A part success ended well: the next item runs, and the item keeps its own outcome.
    QTest::newRow("partial item goes on")
        << QVector<Script>{partial("p"), ok("b")}
        << QStringList{"start 0", "step 0 ok", "done 0 p", "start 1", "step 1 ok", "ended ok b"}
        << QStringList{"", ""};
    QTest::newRow("single item fails") << QVector<Script>{failing("gone", {"E"})}
                                       << QStringList{"start 0", "error E", "step 0 failed", "ended failed gone"}
                                       << QStringList{"E"};
    // A plan that emptied before the start: nothing runs and the run does not stay in progress.
    QTest::newRow("no items") << QVector<Script>{} << QStringList{"ended failed stopped"} << QStringList{};
}

void TestRunSequence::runsToItsEnd()
{
    QFETCH(QVector<Script>, scripts);
    QFETCH(QStringList, events);
    QFETCH(QStringList, itemErrors);

    Harness h(scripts);
    h.sequence->start();
    QTRY_VERIFY_WITH_TIMEOUT(!h.sequence->isActive(), 20000);
    if (itemErrors.size() < scripts.size())
        QTest::qWait(kQuickPauseMs + kLateStartMs); // a further item would have started by now
    QCOMPARE(h.events, events);
    QCOMPARE(h.endings, 1);
    QCOMPARE(h.outcome.items.size(), itemErrors.size());
    for (int i = 0; i < itemErrors.size(); ++i) {
        QCOMPARE(h.outcome.items.at(i).index, i);
        QCOMPARE(h.outcome.items.at(i).ok, outcomeRow(scripts.at(i).outcome).endedWell);
        QCOMPARE(int(h.outcome.items.at(i).outcome), int(scripts.at(i).outcome));
        QCOMPARE(h.outcome.items.at(i).message, scripts.at(i).message);
        QCOMPARE(h.outcome.items.at(i).errors.join(QLatin1Char('|')), itemErrors.at(i));
        // Each item's record travels with its outcome, also told at the item's own end.
        QVERIFY(h.outcome.items.at(i).recorded);
        QCOMPARE(h.outcome.items.at(i).record.channel, i + 1);
        QCOMPARE(h.finishedItems.value(i).record.channel, i + 1);
        QCOMPARE(h.finishedItems.value(i).ok, outcomeRow(scripts.at(i).outcome).endedWell);
    }
    QCOMPARE(h.finishedItems.size(), itemErrors.size());
    QVERIFY(!h.outcome.stopped);
    QCOMPARE(h.stage.runnersAlive.load(), 0);
    QVERIFY(h.sequence->findChildren<QThread *>().isEmpty() || !h.sequence->findChild<QThread *>()->isRunning());
}

void TestRunSequence::pauseBetweenItems()
{
    Harness h({ok("a"), ok("b")}, RunSequence::kPauseMs);
    h.sequence->start();
    QVERIFY(h.waitForEvent(QStringLiteral("done 0 a")));
    const qint64 firstEnd = h.stage.lastFinishMs;
    QVERIFY(h.sequence->isActive());
    QVERIFY(!h.sequence->itemRunning()); // no thread during the pause
    QVERIFY(h.waitForEvent(QStringLiteral("ended ok b")));
    QVERIFY2(h.stage.lastRunStartMs - firstEnd >= RunSequence::kPauseMs,
             qPrintable(QString::number(h.stage.lastRunStartMs - firstEnd)));
    QCOMPARE(RunSequence::kPauseMs, 800);
}

void TestRunSequence::startWhileActiveDoesNothing()
{
    Harness h({held()});
    h.sequence->start();
    QVERIFY(h.sequence->itemRunning());
    h.sequence->start();
    QCOMPARE(h.events, QStringList{"start 0"});
    h.sequence->stop();
    QVERIFY(h.waitForEvent(QStringLiteral("ended stopped stopped")));
    QCOMPARE(h.events.count(QStringLiteral("start 0")), 1);
}

void TestRunSequence::stopDuringItem()
{
    Harness h({held(), ok("b")});
    h.sequence->start();
    h.sequence->stop();
    QVERIFY(h.sequence->isActive()); // until the item has seen the stop
    QVERIFY(h.waitForEvent(QStringLiteral("ended stopped stopped")));
    QTest::qWait(kQuickPauseMs + kLateStartMs);
    QCOMPARE(h.events, (QStringList{"start 0", "step 0 failed", "ended stopped stopped"}));
    QCOMPARE(h.stage.stopCalls.load(), 1);
    QVERIFY(!h.sequence->isActive());
}

void TestRunSequence::stopDuringPause()
{
    Harness h({ok("a"), ok("b")}, RunSequence::kPauseMs);
    h.sequence->start();
    QVERIFY(h.waitForEvent(QStringLiteral("done 0 a")));
    h.sequence->stop();
    // No item to ask: the run ends at once.
    QVERIFY(!h.sequence->isActive());
    QCOMPARE(h.events.mid(h.events.size() - 2),
             (QStringList{"log Calibration stopped by user.", "ended stopped stopped"}));
    QTest::qWait(RunSequence::kPauseMs + kLateStartMs);
    QVERIFY(!h.events.contains(QStringLiteral("start 1")));
    QCOMPARE(h.endings, 1);
    QCOMPARE(h.stage.stopCalls.load(), 0);
    h.sequence->stop(); // a second stop after the end changes nothing
    QCOMPARE(h.endings, 1);
}

void TestRunSequence::stopAfterTheItemsLastCheck()
{
    Script late = held();
    late.ignoresStop = true;
    late.message = QStringLiteral("a");
    Harness h({late, ok("b")});
    h.sequence->start();
    h.sequence->stop();
    QVERIFY(h.waitForEvent(QStringLiteral("ended stopped stopped")));
    QCOMPARE(h.events, (QStringList{"start 0", "step 0 ok", "done 0 a", "ended stopped stopped"}));
    QVERIFY(h.outcome.items.at(0).ok);
}

void TestRunSequence::planShrinksDuringPause()
{
    Harness h({ok("a"), ok("b")}, RunSequence::kPauseMs);
    h.sequence->start();
    QVERIFY(h.waitForEvent(QStringLiteral("done 0 a")));
    h.count = 1;
    QVERIFY(h.waitForEvent(QStringLiteral("ended failed stopped")));
    QVERIFY(!h.sequence->isActive());
    QVERIFY(!h.events.contains(QStringLiteral("start 1")));
}

// Closing the window: the call returns only once the item has ended and its end is delivered.
void TestRunSequence::stopAndWaitDeliversTheEnd()
{
    Harness h({held(), ok("b")});
    h.sequence->start();
    QTRY_VERIFY(h.stage.lastRunStartMs >= 0);
    QPointer<QThread> thread = h.sequence->findChild<QThread *>();
    h.sequence->stopAndWait(false);
    QCOMPARE(h.events, (QStringList{"start 0", "step 0 failed", "ended stopped stopped"}));
    QVERIFY(!h.sequence->isActive());
    QVERIFY(!thread || thread->isFinished());
    QCOMPARE(h.stage.runnersAlive.load(), 0);
}

void TestRunSequence::destroyedWhileItemRuns()
{
    Harness h({held()});
    h.sequence->start();
    QTRY_VERIFY(h.stage.lastRunStartMs >= 0);
    QPointer<QThread> thread = h.sequence->findChild<QThread *>();
    QVERIFY(thread && thread->isRunning());
    h.sequence.reset(); // waits for the item's end; nobody is told
    QVERIFY(thread.isNull());
    QCOMPARE(h.stage.runsEnded.load(), 1);
    QCOMPARE(h.stage.runnersAlive.load(), 0);
    QCOMPARE(h.endings, 0);
}

QTEST_GUILESS_MAIN(TestRunSequence)
#include "tst_runsequence.moc"
