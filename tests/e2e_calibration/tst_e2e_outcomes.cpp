// Every way a headless calibration can end early, against the bench: the program's headless run in
// this process at scaled waits (what it says and leaves is the same at the real ones).
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"
#include "e2echecks.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// One sweep point is too few for a frequency axis to calibrate over. The bad-point-count row
// reaches this config through its @points1 placeholder.
const char kBadPointsConfig[] =
    R"({"preset":"generic-2port","channels":[{"number":1,"traces":["S11","S21"],"points":1}]})";
// A two-port instrument whose channel has data for S11 alone.
const char kS11OnlyConfig[] =
    R"({"preset":"generic-2port","channels":[{"number":1,"traces":["S11"],"measures":["S11"]}]})";

} // namespace

// Table-driven: runEnds_data gives each row its bench faults, program arguments and expected
// ending, and runEnds plays the row against a bench of its own, so no row inherits settings or a
// command log from the one before. noModulePortFound stands apart because it passes no serial port
// and compares the whole output.
class TestE2eOutcomes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runEnds_data();
    void runEnds();
    void noModulePortFound();

private:
    // Holds both config files for as long as the test object lives. The directory goes when this
    // member is destroyed, so the benches started by later rows can still read them.
    QTemporaryDir dir;
    QString badPointsConfig;
    QString s11OnlyConfig;
};

void TestE2eOutcomes::initTestCase()
{
    // A skip here, in initTestCase, skips every test of the class, not just this function.
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
    QVERIFY(dir.isValid());
    badPointsConfig = dir.filePath(QStringLiteral("points1.json"));
    // Both files stay open until this function returns. Their destructors then flush and close
    // them, before the first row starts a bench that reads them.
    QFile f(badPointsConfig);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kBadPointsConfig);
    s11OnlyConfig = dir.filePath(QStringLiteral("s11only.json"));
    QFile g(s11OnlyConfig);
    QVERIFY(g.open(QIODevice::WriteOnly));
    g.write(kS11OnlyConfig);
}

void TestE2eOutcomes::runEnds_data()
{
    QTest::addColumn<QStringList>("benchArgs");
    QTest::addColumn<QStringList>("programArgs");
    // A regular expression matched right after "ERROR: " with no end anchor, so a longer message
    // still passes. An empty string means the run must print no ERROR line at all.
    QTest::addColumn<QString>("error");  // pattern of the last ERROR line before the result
    // Compared as exact text, and runEnds also derives the expected exit code from its first
    // words.
    QTest::addColumn<QString>("result"); // the result line
    // False leaves the state unchecked; it does not demand that something changed.
    QTest::addColumn<bool>("restored");  // settings and module states must be as found

    const QStringList pmapOnly{"--portmapper"};
    // runEnds looks for this tag and for "no-identity" by name to check the command log. Renaming
    // either row would drop that check without any failure.
    tableRow("vna-connection-failed")
        << QStringList{"--portmapper", "--scpi-port", "0"} << QStringList{}
        << lit("cannot connect to VNA")
        << "result: FAILED \u2014 VNA connection failed" << false;
    tableRow("no-identity")
        << (pmapOnly + QStringList{"--fault", "empty-idn"}) << QStringList{}
        << lit("the instrument did not answer *IDN?; check the connection and try again")
        << "result: FAILED \u2014 instrument did not identify itself" << false;
    tableRow("module-open-failed")
        << pmapOnly << QStringList{"--serial", "/nonexistent/quellix-tty"}
        << lit("cannot open Quellix on /nonexistent/quellix-tty: No such file or directory")
        << "result: FAILED \u2014 Quellix open failed" << true;
    tableRow("bad-point-count")
        << (pmapOnly + QStringList{"--config", "@points1"}) << QStringList{}
        << lit("instrument reports 1 sweep points") << "result: FAILED \u2014 bad point count" << true;
    // Counts come in the instrument's exponent form as well; a fraction is no count.
    tableRow("points-in-exponent-form")
        << (pmapOnly + QStringList{"--fault", "reply=SWE:POIN?=>+2.01000000000E+02"})
        << QStringList{"--no-verify", "--ports", "1"} << QString()
        << "result: OK \u2014 1-port calibration over 201 points (verification skipped)" << false;
    // +2.015E+02 is 201.5 and must be refused, while the +2.01000000000E+02 of the row above is
    // exactly 201 and is accepted.
    tableRow("points-not-whole")
        << (pmapOnly + QStringList{"--fault", "reply=SWE:POIN?=>+2.015E+02"}) << QStringList{}
        << lit("instrument reports '+2.015E+02' sweep points, which is not a whole number")
        << "result: FAILED \u2014 bad point count" << true;
    tableRow("bad-axis")
        << (pmapOnly + QStringList{"--fault", "error=XAXIS"}) << QStringList{}
        << lit("axis has 1 points, sweep has 201") << "result: FAILED \u2014 bad frequency axis"
        << true;
    // The instrument has two ports: port 3 is refused before anything is changed.
    tableRow("port-not-on-instrument")
        << pmapOnly << QStringList{"--ports", "1,3"}
        << lit("port(s) 3 not on this instrument (ports 1-2); nothing was changed")
        << "result: FAILED \u2014 bad ports" << true;
    tableRow("sweep-outside-factory-range")
        << (pmapOnly + QStringList{"--fault", "out-of-range"}) << QStringList{}
        << lit("the sweep 0.010-12.000 GHz is outside the Quellix coefficient range 0.000-9.000 "
               "GHz; narrow the sweep or choose a channel that stays inside it")
        << "result: FAILED \u2014 sweep outside the Quellix coefficient range" << true;
    // The repeated value is measured and not known beforehand, so the message is matched as a
    // pattern of digits with six decimals.
    tableRow("data-not-updating")
        << (pmapOnly + QStringList{"--fault", "frozen"}) << QStringList{}
        << "channel 1 data is not updating \\(the same value \\d+\\.\\d{6} twice\\); show a trace "
           "for this channel or start its sweep, then recalibrate"
        << "result: PARTIAL \u2014 channel 1 skipped: data not updating" << true;
    // Port 1 could use S11, but port 2 has neither S22 nor S12 in this config. The whole run is
    // expected to fail instead of going on with port 1 alone.
    tableRow("no-usable-s-parameter")
        << (pmapOnly + QStringList{"--config", "@s11only"}) << QStringList{"--ports", "2,1"}
        << lit("port 2: the channel measures neither S22 nor S12, so nothing can be calibrated here")
        << "result: FAILED \u2014 channel measures no usable S-parameter" << true;
    tableRow("response-reference-missing")
        << (pmapOnly
            + QStringList{"--preset", "siglent-2port-s21only", "--fault",
                          "module-error=:COEFF:GET? FACTORY P12_THROUGH"})
        << QStringList{} << lit("cannot read THROUGH 1-2: P12_THROUGH: the module answered ERROR")
        << "result: FAILED \u2014 coefficient read failed" << true;
    tableRow("factory-table-missing")
        << (pmapOnly + QStringList{"--fault", "module-error=:COEFF:GET? FACTORY P2_LOAD"})
        << QStringList{} << lit("cannot read FACTORY coefficients for port 2: P2_LOAD: the module answered ERROR")
        << "result: FAILED \u2014 coefficient read failed" << true;
    // The stuck port is the only one asked for, so skipping it leaves nothing and the result is
    // FAILED with exit code 1. In the next row port 2 is stuck but port 1 still calibrates, which
    // makes it PARTIAL with exit code 3.
    tableRow("no-port-switches")
        << (pmapOnly + QStringList{"--fault", "module-stuck=1"}) << QStringList{"--ports", "1"}
        << lit("no port responded to the calibration standards; nothing was calibrated")
        << "result: FAILED \u2014 no usable port on this channel" << true;
    tableRow("port-skipped-is-partial")
        << (pmapOnly + QStringList{"--fault", "module-stuck=2"}) << QStringList{"--no-verify"}
        << "port 2: OPEN, SHORT and LOAD all read \\d+\\.\\d{4} -- the Quellix is not switching this "
           "port, so it is skipped\\. Check that the module is connected to it and that the port is "
           "enabled on the instrument\\."
        << "result: PARTIAL \u2014 1-port calibration over 201 points (verification skipped)" << false;
    tableRow("one-port-without-verification")
        << pmapOnly << QStringList{"--no-verify", "--ports", "1"} << QString()
        << "result: OK \u2014 1-port calibration over 201 points (verification skipped)" << false;
    // The quoted command and the reason for the failure are left open in the pattern. Restoring is
    // not checked, as the link needed for it is gone.
    tableRow("link-drops-mid-run")
        << (pmapOnly + QStringList{"--fault", "drop-on=PAR1:DEF S21"}) << QStringList{}
        << "the VNA link failed while THRU 1-2 \\('[^']+': .+\\); the run ends here"
        << "result: FAILED \u2014 VNA link failed" << false;
}

void TestE2eOutcomes::runEnds()
{
    QFETCH(QStringList, benchArgs);
    QFETCH(QStringList, programArgs);
    QFETCH(QString, error);
    QFETCH(QString, result);
    QFETCH(bool, restored);

    // The address follows from the row's place in the table, counted up from 40; 39 is taken by
    // noModulePortFound.
    const QString address = testAddress(30, 40 + tableRowPlace());
    benchArgs.replaceInStrings(QStringLiteral("@points1"), badPointsConfig);
    benchArgs.replaceInStrings(QStringLiteral("@s11only"), s11OnlyConfig);
    BenchProcess bench;
    QString why;
    if (!bench.start(address, benchArgs + QStringList{"--module-pty"}, &why))
        QSKIP(qPrintable(why));
    if (bench.pty.isEmpty())
        QSKIP("this bench has no module pseudo-terminal");
    // Puts the module in a known state before the snapshot below, so the later comparison shows
    // whether the run gave SHORT back.
    QVERIFY(bench.control(QStringLiteral("MODULE SET 4 SHORT")).isEmpty());
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();
    // Cleared after the setup and the snapshots, so the log holds only what the program sends. The
    // no-identity row depends on this, as it expects *IDN? and nothing else.
    bench.control(QStringLiteral("LOG CLEAR"));

    // The row's arguments come last. In module-open-failed that gives a second --serial, and the
    // expected message names that later path.
    QStringList args{"--selftest", address, "--calibrate", "--serial", bench.pty};
    const ProcessRun run = runHeadlessHere(args + programArgs);
    QVERIFY2(run.finished, qPrintable(run.lines().join('\n')));
    // Settings, module states and the command log are read only after this wait, so that they show
    // the end of the run.
    bench.waitQuiet();

    const QString out = run.lines().join(QLatin1Char('\n'));
    // The result must be the last line printed, with a blank line before it; the final empty entry
    // comes from the closing line break.
    QCOMPARE(run.lines().mid(run.lines().size() - 3), (QStringList{QString(), result, QString()}));
    // Everything done 0, done in part 3, failed 1.
    const int status = result.startsWith(QLatin1String("result: OK")) ? 0
        : result.startsWith(QLatin1String("result: PARTIAL"))          ? 3
                                                                       : 1;
    QCOMPARE(run.exitCode, status);
    QStringList errors = run.lines().filter(QRegularExpression(QStringLiteral("^ERROR: ")));
    if (error.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(out));
    } else {
        // Also guards errors.last() below, which must not be called on an empty list; a failed
        // check returns from the function here.
        QVERIFY2(!errors.isEmpty(), qPrintable(out));
        QVERIFY2(QRegularExpression(QStringLiteral("^ERROR: %1$").arg(error)).match(errors.last()).hasMatch(),
                 qPrintable(errors.last()));
    }
    QCOMPARE(run.lines().first(), QStringLiteral("Starting electronic calibration ..."));

    const QStringList commands = bench.commandTexts();
    if (QTest::currentDataTag() == QLatin1String("vna-connection-failed"))
        QVERIFY2(commands.isEmpty(), qPrintable(commands.join('\n')));
    if (QTest::currentDataTag() == QLatin1String("no-identity"))
        QCOMPARE(commands, QStringList{"*IDN?"});
    if (restored) {
        // Compares the end state with the snapshots taken before the run.
        QCOMPARE(bench.settings(), before);
        QCOMPARE(bench.moduleStates(), moduleBefore);
        // Correction goes off before anything is measured and is only put back by the restore.
        const int off = commands.indexOf(QStringLiteral(":SENS1:CORR:STAT 0"));
        // Catches what the end state cannot show: STAT 0, STAT 1, STAT 0 would leave the settings
        // as found but fails here. A run refused before it switched correction off gives -1 and
        // passes.
        QVERIFY(off < 0 || !commands.mid(off).contains(QStringLiteral(":SENS1:CORR:STAT 1")));
    }
}

void TestE2eOutcomes::noModulePortFound()
{
    BenchProcess bench;
    QString why;
    // Started without --module-pty, so the bench offers no module port either.
    if (!bench.start(testAddress(30, 39), {"--portmapper"}, &why))
        QSKIP(qPrintable(why));
    // No --serial and no module on this machine's USB ports.
    const ProcessRun run = runHeadless({"--selftest", bench.address, "--calibrate"}, 30000);
    QVERIFY(run.finished);
    // The reason, what to do about it, and the result line an unattended caller looks for.
    QCOMPARE(run.lines(), (QStringList{"no Quellix serial port found",
                                       "check that the Quellix module is plugged in (USB), or name its serial port with --serial PORT",
                                       QString(), "result: FAILED \u2014 no Quellix serial port found", QString()}));
    QCOMPARE(run.exitCode, 1);
    // The bench was up and reachable, yet the run must end before sending the instrument a single
    // command.
    QVERIFY(bench.commandTexts().isEmpty());
}

QTEST_GUILESS_MAIN(TestE2eOutcomes)
#include "tst_e2e_outcomes.moc"
