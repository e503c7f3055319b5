// Faults of the instrument, its link and the module during a run, in this process against bench
// processes: the run reports success only for what it achieved and leaves the instrument and
// the module as it found them.
#include "engine/calworker.h"

#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/retiredbenches.h"
#include "tests/support/testnet.h"
#include "e2echecks.h"
#include "workerjob.h"
#include "../engine/signalrecorder.h"

#include <QtTest>

namespace {

// A data reply of the bench's 201 points, every pair (re, im) as given.
QString points201(const QString &pair)
{
    QStringList parts;
    for (int i = 0; i < 201; ++i)
        parts << pair;
    return parts.join(QLatin1Char(','));
}

// The bench's axis with one point replaced, or turned round.
QString axis201(int replaced, const QString &value, bool descending = false)
{
    QStringList parts;
    for (int i = 0; i < 201; ++i) {
        const int k = descending ? 200 - i : i;
        parts << (i == replaced ? value : QString::number(1e7 + k * 2.995e7, 'g', 12));
    }
    return parts.join(QLatin1Char(','));
}

} // namespace

class TestE2eFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runEnds_data();
    void runEnds();
    void moduleErrorOnAStandardSkipsThePort();

private:
    RetiredBenches retired;
};

void TestE2eFaults::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN is needed (run through ctest)");
}

void TestE2eFaults::runEnds_data()
{
    QTest::addColumn<QStringList>("benchArgs");
    QTest::addColumn<QString>("faults"); // switched on once the operator's set-up is in
    QTest::addColumn<QString>("trigger"); // a log line of the run ...
    QTest::addColumn<QString>("control"); // ... at which this goes to the bench's control channel
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("error");    // pattern of the first error signal: the cause
    QTest::addColumn<QString>("finished"); // pattern of the finished signal
    QTest::addColumn<CalOutcome>("outcome");
    QTest::addColumn<bool>("untouched"); // no setting command reached the instrument
    QTest::addColumn<bool>("saved");     // a calibration was saved

    const QStringList raw{"--portmapper"};
    const QStringList vxi{"--portmapper", "--vxi11"};
    const QString upload = QStringLiteral("writing coefficients ...");
    const QString linkFailed = QStringLiteral("finished:0:VNA link failed");

    // Lost link at every stage of the upload: nothing is reported stored that is not.
    tableRow("drop-at-save") << raw << "" << upload << "FAULT SET drop-on=:CORR:COEF:SAVE" << true
        << "the VNA link failed while (?:writing coefficients|saving the calibration) \\(.+\\); the run ends here"
        << linkFailed << CalOutcome::Failed << false << false;
    tableRow("drop-at-save-opc") << raw << "" << upload << "FAULT SET drop-on=*OPC?" << true
        << lit("the VNA link failed while saving the calibration ('*OPC?': ") + ".+" + lit("); the run ends here")
        << linkFailed << CalOutcome::Failed << false << true;
    // STAT 0, method, 12 arrays, SAVE, *OPC?: the 17th command switches correction on.
    tableRow("drop-at-correction-on") << raw << "" << upload << "FAULT SET drop-after=17" << false
        << "the VNA link failed while switching correction on \\(.+\\); the run ends here; the "
           "calibration was saved but did not verify"
        << linkFailed << CalOutcome::Failed << false << true;
    tableRow("drop-in-verification") << raw << "" << "verifying ..." << "FAULT SET drop-after=1" << true
        << "the VNA link failed while verifying THRU 1-2 \\(.+\\); the run ends here; the "
           "calibration was saved but did not verify"
        << linkFailed << CalOutcome::Failed << false << true;
    tableRow("verification-off-limit") << raw << "" << "verifying ..."
        << "FAULT SET reply=DATA:CORR?=>" + points201("0.5,0") << true
        << lit("worst verification error ") + "\\d\\.\\d{5}"
               + lit(" is above the limit 0.05000; the calibration was saved but did not verify")
        << "finished:0:calibration saved but did not verify" << CalOutcome::Failed << false << true;
    tableRow("verification-trace-short") << raw << "" << "verifying ..."
        << "FAULT SET reply=DATA:CORR?=>1,0,1,0" << true
        << lit("verification of THRU 1-2: measured 2 points, reference 201, sweep 201; the "
               "calibration was saved but did not verify")
        << "finished:0:calibration saved but did not verify" << CalOutcome::Failed << false << true;
    tableRow("through-not-switched")
        << (raw + QStringList{"--fault", "module-error=:PORT 1 THROUGH"}) << "" << "" << "" << true
        << lit("Quellix did not take ':PORT 1 THROUGH 2' (asked twice); THRU 1-2 was not presented")
        << "finished:0:through not presented" << CalOutcome::Failed << false << false;

    // A module port whose state cannot be read is not switched: it could not be put back.
    tableRow("module-state-unread") << (raw + QStringList{"--fault", "module-error=:PORT? 4"})
        << "" << "" << "" << true
        << lit("cannot record the Quellix state of port 4 (reply ''); nothing was changed")
        << "finished:0:module states not recorded" << CalOutcome::Failed << true << false;

    // Garbled data: never solved, uploaded or verified with.
    tableRow("nan-in-trace") << raw << "reply=S21=>" + points201("nan,0")
        << "" << "" << true << "THRU 1-2: .+"
        << "finished:0:(?:measurement failed|through trace incomplete)" << CalOutcome::Failed << false << false;
    tableRow("huge-transmission") << raw << "reply=S21=>" + points201("1e308,1e308")
        << "" << "" << true << lit("the solved terms of pair 2,1 are not finite numbers; nothing was written")
        << "finished:0:solve failed" << CalOutcome::Failed << false << false;
    tableRow("inf-inside-axis") << raw << "reply=XAXIS?=>" + axis201(100, "inf")
        << "" << "" << true << "axis .+" << "finished:0:bad frequency axis" << CalOutcome::Failed << false << false;
    tableRow("descending-axis") << raw << "reply=XAXIS?=>" + axis201(-1, "", true)
        << "" << "" << true << lit("axis point 2 (") + "\\d+" + lit(" Hz) is not a finite, ascending frequency")
        << "finished:0:bad frequency axis" << CalOutcome::Failed << false << false;

    // A frozen channel ends well, as the window counts it, but it was not calibrated.
    tableRow("frozen-channel") << raw << "frozen" << "" << "" << true
        << "channel 1 data is not updating .+" << "finished:1:channel 1 skipped: data not updating"
        << CalOutcome::Partial << false << false;

    // Waits: bounded, and nothing changed before the run knows it can wait.
    for (const char *t : {"1e9", "nan", "-1", "ERROR"})
        tableRow(qPrintable(QStringLiteral("sweep-time-%1").arg(QLatin1String(t))))
            << raw << QStringLiteral("reply=SWE:TIME?=>%1").arg(QLatin1String(t))
            << "" << "" << true
            << lit(QStringLiteral("instrument reports a sweep time of '%1' s; a run waits for sweeps "
                                  "of 0 to 300 s only").arg(QLatin1String(t)))
            << "finished:0:bad sweep time" << CalOutcome::Failed << true << false;
    tableRow("silent-opc-vxi11") << vxi << "silence=*OPC?" << "" << "" << true
        << "the VNA link failed while checking that the data is updating \\('\\*OPC\\?': .+\\); the run ends here"
        << linkFailed << CalOutcome::Failed << false << false;
    // One time-out of the raw socket: the run ends, and restores over a fresh link.
    tableRow("silent-opc-socket") << raw << "silence=*OPC?" << "" << "" << true
        << lit("the VNA link failed while checking that the data is updating ('*OPC?': query '*OPC?' "
               "timed out); the run ends here")
        << linkFailed << CalOutcome::Failed << false << false;
    tableRow("active-channel-unknown") << vxi << "reply=:SERV:CHAN:ACTIVE?=>99"
        << "" << "" << true
        << "channel 99 did not answer ':SENS99:FREQ:STOP\\?' \\(.+\\); it is not a channel this instrument shows"
        << "finished:0:bad channel" << CalOutcome::Failed << true << false;

    // The capture: what the run changes must be recorded first, in a form that can be put back.
    tableRow("capture-silent-vxi11") << vxi << "silence=:TRIG:SOUR?"
        << "" << "" << true
        << lit("the instrument did not answer :TRIG:SOUR? while its settings were recorded; nothing was changed")
        << "finished:0:settings not recorded" << CalOutcome::Failed << true << false;
    tableRow("capture-empty") << raw << "reply=:TRIG:SOUR?=>" << "" << "" << true
        << lit("cannot record :TRIG:SOUR? (reply ''), which the run would change; nothing was changed")
        << "finished:0:settings not recorded" << CalOutcome::Failed << true << false;
    tableRow("capture-number-for-boolean")
        << raw << "reply=:CORR:STAT?=>+1.00000000000E+03" << "" << "" << true
        << lit("cannot record :SENS1:CORR:STAT? (reply '+1.00000000000E+03'), which the run would "
               "change; nothing was changed")
        << "finished:0:settings not recorded" << CalOutcome::Failed << true << false;
    tableRow("capture-trace-of-no-port") << raw << "reply=PAR1:DEF?=>S99" << "" << "" << true
        << lit("cannot record :CALC1:PAR1:DEF? (reply 'S99'), which the run would change; nothing was changed")
        << "finished:0:settings not recorded" << CalOutcome::Failed << true << false;
    tableRow("capture-word-for-count") << raw << "reply=PAR:COUN?=>INT"
        << "" << "" << true
        << lit("cannot record :CALC1:PAR:COUN? (reply 'INT'), which the run would change; nothing was changed")
        << "finished:0:settings not recorded" << CalOutcome::Failed << true << false;
}

void TestE2eFaults::runEnds()
{
    QFETCH(QStringList, benchArgs);
    QFETCH(QString, faults);
    QFETCH(QString, trigger);
    QFETCH(QString, control);
    QFETCH(bool, verify);
    QFETCH(QString, error);
    QFETCH(QString, finished);
    QFETCH(CalOutcome, outcome);
    QFETCH(bool, untouched);
    QFETCH(bool, saved);

    auto owned = std::make_unique<BenchProcess>();
    BenchProcess &bench = *owned;
    QString why;
    bool ok = false;
    const int row = tableRowPlace();
    // Sweeps that end at once: no row is about how long the instrument sweeps.
    if (!bench.start(testAddress(110, 10 + row), benchArgs + QStringList{"--module-pty", "--sweep-time", "0"}, &why)
        || bench.pty.isEmpty())
        QSKIP(qPrintable("bench with portmapper and module pty not available: " + why));
    // An operator's set-up: everything the run touches differs from what it sets.
    QVERIFY(bench.scpi({":TRIG:SOUR BUS", ":SENS1:BAND:RES 300", ":CALC1:PAR1:DEF S21"}));
    if (!faults.isEmpty())
        QVERIFY(bench.control("FAULT SET " + faults, &ok).isEmpty() && ok);
    bench.control(QStringLiteral("MODULE SET 2 SHORT"));
    bench.control(QStringLiteral("MODULE CLEARLOG"));
    bench.control(QStringLiteral("LOG CLEAR"));
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    CalJob job = jobFor(bench, QStringLiteral("1,2"));
    job.verify = verify;
    CalWorker worker(job);
    SignalRecorder rec(worker);
    QObject::connect(&worker, &CalWorker::log, &worker, [&](const QString &line) {
        if (!trigger.isEmpty() && line == trigger)
            bench.control(control);
    }, Qt::DirectConnection);
    worker.run();

    const QString all = rec.events.join('\n');
    QVERIFY2(QRegularExpression("^(?:" + finished + ")$").match(rec.events.last()).hasMatch(), qPrintable(all));
    QCOMPARE(worker.outcome(), outcome);
    const QStringList errors = rec.withPrefix(QStringLiteral("error:"));
    QVERIFY2(!errors.isEmpty() && QRegularExpression("^error:(?:" + error + ")$").match(errors.first()).hasMatch(),
             qPrintable(errors.join('\n')));
    // A calibration stored and not verified is not left in use, and the run says so last.
    if (saved && outcome != CalOutcome::Done)
        QVERIFY2(QRegularExpression(lit("error:the calibration ") + "(?:was saved but did not verify|may have "
                                    "been saved and was not verified)" + lit("; correction is off"))
                     .match(errors.last()).hasMatch(),
                 qPrintable(errors.join('\n')));

    bench.waitQuiet();
    const QStringList commands = bench.commandTexts();
    if (untouched) {
        const QStringList settingCommands = commands.filter(QRegularExpression(QStringLiteral("^[^?]*$")));
        QVERIFY2(settingCommands.isEmpty(), qPrintable(settingCommands.join('\n')));
    }
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0).contains(QLatin1String("SAVED 1")), saved);
    // Left as found, the correction state too: nothing of this run may stay switched on. (A
    // saved calibration replaces the instrument's; its type cannot be put back.)
    QCOMPARE(bench.settings(true), QStringList(before).filter(QRegularExpression("^(?!CH1 CORR:)")));
    QCOMPARE(bench.settings().filter(QStringLiteral("CH1 CORR:STAT")), before.filter(QStringLiteral("CH1 CORR:STAT")));
    QCOMPARE(bench.moduleStates(), moduleBefore);
    retired.retire(std::move(owned));
}

void TestE2eFaults::moduleErrorOnAStandardSkipsThePort()
{
    auto owned = std::make_unique<BenchProcess>();
    BenchProcess &bench = *owned;
    QString why;
    if (!bench.start(testAddress(110, 9),
                     {"--portmapper", "--module-pty", "--sweep-time", "0", "--fault", "module-error=:PORT 2 SHORT"},
                     &why)
        || bench.pty.isEmpty())
        QSKIP(qPrintable("bench with portmapper and module pty not available: " + why));
    bench.control(QStringLiteral("MODULE CLEARLOG"));
    CalWorker worker(jobFor(bench, QStringLiteral("1,2")));
    SignalRecorder rec(worker);
    worker.run();

    const QString all = rec.events.join('\n');
    const QString missing = firstMissingInOrder(rec.events, {
        lit("log:  P2 SHORT ..."),
        lit("error:Quellix did not take ':PORT 2 SHORT' (asked twice); P2 SHORT was not presented, "
            "so port 2 is skipped"),
        "stepDone:4:0", "stepDone:5:0", lit("log:  port 2 skipped"),
        lit("log:  only port(s) 1 responded; the others are skipped"),
        "finished:1:1-port calibration over 201 points, worst error 0\\.\\d{5}"});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + all));
    QCOMPARE(worker.outcome(), CalOutcome::Partial);
    // Asked once more, then no reading is taken for the standard that was not presented.
    QCOMPARE(bench.control(QStringLiteral("MODULE LOG?")).filter(QStringLiteral(":PORT 2 SHORT")).size(), 2);
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0).left(30),
             QStringLiteral("METHOD SOLT1 PORTS 1 SAVED 1 E"));
    retired.retire(std::move(owned));
}

QTEST_GUILESS_MAIN(TestE2eFaults)
#include "tst_e2e_faults.moc"
