// Calibration workers in this process, through the real links against bench processes:
// the enhanced-response term, stops at the stop checks, a skipped port, a failed reconnect.
#include "engine/calworker.h"

#include "tests/support/benchprocess.h"
#include "tests/support/cachehome.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"
#include "e2echecks.h"
#include "workerjob.h"
#include "../engine/signalrecorder.h"

#include <QtTest>

namespace {

// The recorder keeps each signal as one string, its name first and then its arguments, such as
// "log:verifying ..." or "stepDone:5:1". This takes the log lines in the order they came, without
// the four characters of "log:".
QStringList logLines(const SignalRecorder &rec)
{
    QStringList lines;
    for (const QString &e : rec.withPrefix(QStringLiteral("log:")))
        lines << e.mid(4);
    return lines;
}

} // namespace

// A test notes the bench's state, builds a worker with jobFor(), attaches a SignalRecorder and
// calls run() directly, so all events are in when run() returns. Then it compares the events, the
// outcome and what the bench holds. Stops and failures are set off from the worker's own log
// lines, which ties them to an exact place in the run.
class TestE2eWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls init() and cleanup() around every test function, so each worker starts with a
    // cache home of its own and no test depends on what an earlier one stored.
    void init() { cacheHome = std::make_unique<PrivateCacheHome>(); }
    void cleanup() { cacheHome.reset(); }
    void siglentOnePortWithEnhancedResponse();
    void stopAtStandardRestoresEverything();
    void stopDuringVerificationPutsCorrectionBack();
    void stopSeenOnlyByTheReleaseStillCounts();
    void stopBeforeModuleStatesWritesNoneBack();
    void skippedPortKeepsStepNumbers();
    void reconnectFailure();
    void unusablePortListEndsBeforeMeasuring();

private:
    bool startBench(BenchProcess &bench, const QString &address, const QStringList &args);

    // Must live as long as the workers of the current test, hence a member and not a local of
    // init().
    std::unique_ptr<PrivateCacheHome> cacheHome;
};

void TestE2eWorker::initTestCase()
{
    // The simulator is the one program needed, since the worker itself runs in this process.
    // Skipping here skips the whole class.
    if (toolPath("QUELLIX_SIM_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN is needed (run through ctest)");
}

// Starts a bench and brings it to a known state. False means the test should skip: the bench did
// not start, or it offers no pty for the module.
bool TestE2eWorker::startBench(BenchProcess &bench, const QString &address, const QStringList &args)
{
    QString why;
    if (!bench.start(address, args + QStringList{"--vxi11", "--portmapper", "--module-pty"}, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    // Puts port 2 at a chosen standard, so the later comparisons of module states have something
    // definite to find again.
    bench.control(QStringLiteral("MODULE SET 2 SHORT"));
    // Cleared last, so the log starts with what the test does next.
    bench.control(QStringLiteral("LOG CLEAR"));
    return !bench.pty.isEmpty();
}

void TestE2eWorker::siglentOnePortWithEnhancedResponse()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 25), {"--preset", "siglent-1port"}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    // settings(true) leaves out the "CH1 CORR:" lines, which a completed calibration is meant to
    // change; the rest must come back as it was.
    const QStringList before = bench.settings(true);
    const QString moduleBefore = bench.moduleStates();

    // The last argument is the number of the first step: with 5, the three reflection standards
    // and the through report as steps 5 to 8.
    CalWorker worker(jobFor(bench, QStringLiteral("1"), 3, 5));
    SignalRecorder rec(worker);
    worker.run();

    const QString all = rec.events.join('\n');
    QVERIFY2(QRegularExpression(QStringLiteral("^finished:1:reflection \\+ transmission calibration "
                                               "over 201 points, worst error 0\\.00000$"))
                 .match(rec.events.last())
                 .hasMatch(),
             qPrintable(all));
    QCOMPARE(rec.withPrefix(QStringLiteral("step")),
             (QStringList{"stepStart:5", "stepDone:5:1", "stepStart:6", "stepDone:6:1",
                          "stepStart:7", "stepDone:7:1", "stepStart:8", "stepDone:8:1"}));
    QVERIFY2(rec.withPrefix(QStringLiteral("error:")).isEmpty(), qPrintable(all));
    QCOMPARE(worker.outcome(), CalOutcome::Done);
    // The expected lines must come in this order, with others allowed between them. Strings in
    // lit() are plain text, the others regular expressions, as for the measured ET value.
    const QString missing = firstMissingInOrder(logLines(rec), {
        lit("single-port calibration on port 1 (no through needed)"),
        lit("  THRU 1-2 (for the enhanced-response term) ..."), "  ET 1->2 = -?\\d\\.\\d{6}",
        lit("writing coefficients ..."),
        lit("  note: this channel also measures S21, which a 1-port calibration cannot correct; give "
            "the transmission path its own channel to have it calibrated (response/thru)."),
        lit("  4 coefficient arrays written"), lit("verifying ..."),
        lit("  P1 OPEN worst |dS11| = 0.00000"), lit("  P1 SHORT worst |dS11| = 0.00000"),
        lit("  P1 LOAD worst |dS11| = 0.00000")});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + all));

    const QStringList heads = commandHeads(bench.commandTexts());
    // The last switch-off is the one that opens the upload; correction may have been switched off
    // earlier, for the measurement.
    const int upload = heads.lastIndexOf(QStringLiteral(":SENS1:CORR:STAT 0"));
    // Nine commands in a fixed order: correction off, the method, four terms, save, wait for
    // completion, correction on. ET is addressed as 2,1, receiving port first, while the log
    // writes the same path as 1->2.
    QCOMPARE(heads.mid(upload, 9),
             (QStringList{":SENS1:CORR:STAT 0", ":SENS1:CORR:COEF:METH:ERES 2,1",
                          ":SENS1:CORR:COEF ED,1,1", ":SENS1:CORR:COEF ES,1,1",
                          ":SENS1:CORR:COEF ER,1,1", ":SENS1:CORR:COEF ET,2,1",
                          ":SENS1:CORR:COEF:SAVE", "*OPC?", ":SENS1:CORR:STAT 1"}));
    // The Siglent dialect reads directly: no trace is redefined, no sweep triggered.
    QVERIFY(heads.filter(QStringLiteral("PAR1:DEF S")).isEmpty());
    QVERIFY(!heads.contains(QStringLiteral("TRIG:SING")));

    QString detail;
    // A negative result means that the comparison itself failed, so it is checked along with the
    // limit. The ET term is not part of this comparison.
    const double worst = bench.worstRelativeError(1, {"ED,1,1", "ES,1,1", "ER,1,1"}, &detail);
    qInfo("Siglent one-port: worst relative error against the true terms %.3g (%s)", worst,
          qPrintable(detail));
    QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(detail));
    QCOMPARE(bench.settings(true), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

void TestE2eWorker::stopAtStandardRestoresEverything()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 26), {}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    // An operator's set-up that the run changes in every respect it touches.
    QVERIFY(bench.scpi({":SENS1:CORR:STAT 1", ":TRIG:SOUR BUS", ":CALC1:PAR1:DEF S21",
                        ":INIT1:CONT 0", ":SENS1:BAND:RES 300"}));
    // Drops the set-up's own commands, so the search for :CORR:COEF at the end sees the run's.
    bench.control(QStringLiteral("LOG CLEAR"));
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    CalWorker worker(jobFor(bench, QStringLiteral("1,2"), 2, 0));
    SignalRecorder rec(worker);
    // A direct connection calls stop() inside the emit, so the worker's next stop check already
    // sees it; a queued call could arrive after the run had gone on. The recorder was connected
    // first and has the line before the stop is set.
    QObject::connect(&worker, &CalWorker::log, &worker, [&worker](const QString &line) {
        if (line.startsWith(QLatin1String("    |S| = ")))
            worker.stop(); // P1 OPEN accepted; the check before P1 SHORT ends the run
    }, Qt::DirectConnection);
    worker.run();

    // The measured magnitude is not known beforehand, so it is taken from the event itself: "log:"
    // is 4 characters and "    |S| = " is 10, which makes 14. The standard accepted before the
    // stop still completes its step.
    QCOMPARE(rec.events.mid(rec.events.size() - 4),
             (QStringList{"log:    |S| = " + rec.events.at(rec.events.size() - 4).mid(14),
                          "stepDone:0:1", "log:Calibration stopped by user.", "finished:0:stopped"}));
    QCOMPARE(rec.withPrefix(QStringLiteral("step")), (QStringList{"stepStart:0", "stepDone:0:1"}));
    QCOMPARE(worker.outcome(), CalOutcome::Stopped);
    // Nothing was written yet, so the whole set-up comes back, with correction on as the operator
    // had it.
    QCOMPARE(bench.settings(), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
    QVERIFY(bench.commandTexts().filter(QStringLiteral(":CORR:COEF")).isEmpty());
}

void TestE2eWorker::stopDuringVerificationPutsCorrectionBack()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 27), {}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    CalWorker worker(jobFor(bench, QStringLiteral("1,2"), 2, 0));
    SignalRecorder rec(worker);
    // This line comes after the coefficients are written and saved, so the stop falls between the
    // save and the proof that it is good.
    QObject::connect(&worker, &CalWorker::log, &worker, [&worker](const QString &line) {
        if (line == QLatin1String("verifying ..."))
            worker.stop();
    }, Qt::DirectConnection);
    worker.run();

    // Written and saved, but not completed: the correction ends off, an ERROR names what was
    // left changed, and the result says what the instrument now holds.
    QCOMPARE(rec.events.mid(rec.events.size() - 4),
             (QStringList{"log:verifying ...", "log:Calibration stopped by user.",
                          "error:the calibration was saved but did not verify; correction is off",
                          "finished:0:stopped; a new calibration is stored and not verified; correction is off"}));
    QCOMPARE(rec.withPrefix(QStringLiteral("error:")).size(), 1);
    // The 34 characters end inside the word ENABLED, so this checks method, ports and saved state;
    // the correction being off is checked through the settings below.
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0).left(34),
             QStringLiteral("METHOD SOLT2 PORTS 1,2 SAVED 1 ENA"));
    // The filter drops the "CH1 CORR:" lines from the earlier settings to match what
    // settings(true) returns. Correction is checked apart, since it must not return to its earlier
    // state here.
    QCOMPARE(bench.settings(true), QStringList(before).filter(QRegularExpression("^(?!CH1 CORR:)")));
    QVERIFY(bench.settings().contains(QStringLiteral("CH1 CORR:STAT 0")));
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

void TestE2eWorker::stopSeenOnlyByTheReleaseStillCounts()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 33), {}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    // The console's interrupt as the run sees it: asked after the last reading, with no stop
    // check left but the release's, and stop() never called.
    std::atomic_bool interrupted{false};
    CalWorker worker(jobFor(bench, QStringLiteral("1,2"), 2, 0));
    // The worker asks this function at its stop checks. The flag is captured by reference and so
    // is declared before the worker, to outlive it.
    worker.setStopSource([&interrupted] { return interrupted.load(); });
    SignalRecorder rec(worker);
    // Raises the flag at the through's verification line, the last reading of the run, so the stop
    // can no longer prevent anything.
    QObject::connect(&worker, &CalWorker::log, &worker, [&interrupted](const QString &line) {
        if (line.startsWith(QLatin1String("  THRU 1-2 worst |dS21| = ")))
            interrupted = true;
    }, Qt::DirectConnection);
    worker.run();

    // The run still counts as stopped, but every reading had been verified by then, so correction
    // stays on; a stop at "verifying ..." leaves it off.
    QCOMPARE(rec.events.mid(rec.events.size() - 2),
             (QStringList{"log:Calibration stopped by user.",
                          "finished:0:stopped; a new calibration is stored and verified; correction is on"}));
    QCOMPARE(worker.outcome(), CalOutcome::Stopped);
    QVERIFY(bench.control(QStringLiteral("CAL 1")).value(0).contains(QLatin1String(" ENABLED 1")));
    QCOMPARE(bench.settings(true), QStringList(before).filter(QRegularExpression("^(?!CH1 CORR:)")));
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

void TestE2eWorker::stopBeforeModuleStatesWritesNoneBack()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 31), {}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    // Values the run would change if it went on, so the comparison at the end means something.
    QVERIFY(bench.scpi({":TRIG:SOUR BUS", ":SENS1:CORR:STAT 1"}));
    const QStringList before = bench.settings();
    // Emptied just before the run, so each command found in it afterwards came from the run.
    bench.control(QStringLiteral("MODULE CLEARLOG"));

    CalWorker worker(jobFor(bench, QStringLiteral("1,2"), 2, 0));
    SignalRecorder rec(worker);
    QObject::connect(&worker, &CalWorker::log, &worker, [&worker](const QString &line) {
        if (line.startsWith(QLatin1String("Quellix: ")))
            worker.stop(); // the check right after the module identified itself
    }, Qt::DirectConnection);
    worker.run();

    QCOMPARE(rec.events.mid(rec.events.size() - 2),
             (QStringList{"log:Calibration stopped by user.", "finished:0:stopped"}));
    QVERIFY(rec.events.at(rec.events.size() - 3).startsWith(QLatin1String("log:Quellix: ")));
    // The states were never read, so nothing is written back to the module.
    const QStringList moduleLog = bench.control(QStringLiteral("MODULE LOG?"));
    // The log must hold something, or the search would pass on a module that was never contacted.
    // No line may start with ":PORT", neither a query nor a setting.
    QVERIFY2(!moduleLog.isEmpty() && moduleLog.filter(QRegularExpression("^:PORT")).isEmpty(),
             qPrintable(moduleLog.join('\n')));
    QCOMPARE(bench.settings(), before);
}

void TestE2eWorker::skippedPortKeepsStepNumbers()
{
    BenchProcess bench;
    // The fault keeps the module from switching port 2, so its three standards all read alike.
    // Four instrument ports leave 1 and 3 as a usable pair.
    if (!startBench(bench, testAddress(30, 28),
                    {"--preset", "generic-4port", "--fault", "module-stuck=2"}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");

    CalWorker worker(jobFor(bench, QStringLiteral("1,2,3"), 2, 0));
    SignalRecorder rec(worker);
    worker.run();

    const QString all = rec.events.join('\n');
    QVERIFY2(rec.events.last() == QLatin1String("finished:1:2-port calibration over 201 points, worst error 0.00000"),
             qPrintable(all));
    // Three ports with three standards make steps 0 to 8, and the through is step 9. The skipped
    // port's steps are reported done like the others, so the numbers after them do not shift.
    QStringList steps;
    for (int s = 0; s < 9; ++s)
        steps << QStringLiteral("stepStart:%1").arg(s) << QStringLiteral("stepDone:%1:1").arg(s);
    steps << "stepStart:9" << "stepDone:9:1";
    QCOMPARE(rec.withPrefix(QStringLiteral("step")), steps);

    // OPEN is retried six times and then taken as read; the port is given up when SHORT and LOAD
    // do not differ from it. The through then joins the two ports that are left.
    const QString missing = firstMissingInOrder(rec.events, {
        lit("log:  P2 OPEN ..."),
        "log:    \\|S\\|=\\d\\.\\d{4} does not look like OPEN, retry 1",
        "log:    \\|S\\|=\\d\\.\\d{4} does not look like OPEN, retry 6", "log:    \\|S\\| = \\d\\.\\d{4}",
        "log:    \\|S\\|=\\d\\.\\d{4} is unchanged from OPEN, port 2 is not switching",
        lit("error:port 2: OPEN, SHORT and LOAD all read ") + "\\d\\.\\d{4}" +
            lit(" -- the Quellix is not switching this port, so it is skipped. Check that the "
                "module is connected to it and that the port is enabled on the instrument."),
        lit("log:  port 2 skipped"), lit("log:  only port(s) 1,3 responded; the others are skipped"),
        lit("log:  THRU 1-3 ..."), lit("log:  12 coefficient arrays written"),
        lit("log:  THRU 1-3 worst |dS21| = 0.00000")});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + all));
    QVERIFY(!all.contains(QLatin1String("retry 7")));
    // Ended well, but port 2 was asked for and not calibrated.
    QCOMPARE(worker.outcome(), CalOutcome::Partial);
    QVERIFY(bench.commandTexts().contains(QStringLiteral(":SENS1:CORR:COEF:METH:SOLT2 1,3")));
    QString detail;
    // Twelve arrays are written for the pair 1,3; ten are compared here, without the two EX terms.
    const double worst = bench.worstRelativeError(
        1, {"ED,1,1", "ES,1,1", "ER,1,1", "ED,3,3", "ES,3,3", "ER,3,3", "EL,1,3", "ET,1,3",
            "EL,3,1", "ET,3,1"}, &detail);
    QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(detail));
}

void TestE2eWorker::reconnectFailure()
{
    // The module stays on one bench while the instrument's bench goes away at the reconnect.
    BenchProcess moduleBench;
    BenchProcess vna;
    // The slow sweep on the instrument's bench is what makes the run reopen its link with a longer
    // timeout.
    if (!startBench(moduleBench, testAddress(30, 30), {})
        || !startBench(vna, testAddress(30, 29), {"--fault", "slow-sweep=4"}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QString moduleBefore = moduleBench.moduleStates();

    CalJob job = jobFor(vna, QStringLiteral("1,2"), 2, 0);
    // jobFor() set up the job for the instrument's bench; the serial port is then pointed at the
    // other one, so the module survives the kill.
    job.serialPort = moduleBench.pty;
    CalWorker worker(job);
    SignalRecorder rec(worker);
    // The line is logged before the link is reopened, and the direct connection kills the bench
    // inside the emit, so the attempt meets an instrument that is gone.
    QObject::connect(&worker, &CalWorker::log, &worker, [&vna](const QString &line) {
        if (line.startsWith(QLatin1String("sweep 4.000 s: reopening")))
            vna.kill();
    }, Qt::DirectConnection);
    worker.run();

    QCOMPARE(rec.events.mid(rec.events.size() - 4),
             (QStringList{"log:using instrument sweep: 201 points, 10.000 MHz - 6000.000 MHz, IFBW "
                          "1000 Hz, 4.000 s/sweep",
                          "log:sweep 4.000 s: reopening the VNA link with a 17 s I/O timeout",
                          "error:cannot reopen the VNA link with a longer timeout",
                          "finished:0:reconnect failed"}));
    QCOMPARE(worker.outcome(), CalOutcome::Failed);
    // Losing the instrument must not keep the worker from putting the module back. The
    // instrument's own settings cannot be compared, as its bench no longer runs.
    QCOMPARE(moduleBench.moduleStates(), moduleBefore);
}

void TestE2eWorker::unusablePortListEndsBeforeMeasuring()
{
    // The command line refuses such a list; the window's port field can still hand it over.
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 32), {}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    // One bad part of each kind: x is no number, 0 lies below and 5 above the ports 1-2. The
    // leading space and the empty part after the last comma do not appear in the message.
    CalWorker worker(jobFor(bench, QStringLiteral(" x,0,5,"), 2, 0));
    SignalRecorder rec(worker);
    worker.run();

    // Every part that names no port of this two-port instrument is named, before anything changes.
    QCOMPARE(rec.events.mid(rec.events.size() - 2),
             (QStringList{"error:port(s) x,0,5 not on this instrument (ports 1-2); nothing was changed",
                          "finished:0:bad ports"}));
    // No step may have started, and the two comparisons after it confirm the "nothing was changed"
    // in the message.
    QVERIFY(rec.withPrefix(QStringLiteral("step")).isEmpty());
    QCOMPARE(bench.settings(), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestE2eWorker)
#include "tst_e2e_worker.moc"
