// Successful headless calibrations through the real links against the bench, as the program's
// own process at its real waits; the four-port run is the program's headless run in this process
// at scaled waits (what it sends and leaves is the same at the real ones).
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"
#include "e2echecks.h"

#include <QtTest>

namespace {

// Gives three keys for each port, with the port number twice: port 2 gives "ED,2,2", "ES,2,2" and
// "ER,2,2". fullUpload() keeps this order, so it is also the order the tests demand of the upload.
QStringList onePortKeys(const QVector<int> &ports)
{
    QStringList keys;
    for (int p : ports)
        for (const char *t : {"ED", "ES", "ER"})
            keys << QStringLiteral("%1,%2,%2").arg(QLatin1String(t)).arg(p);
    return keys;
}

// Pairs are ordered, so 1,2 and 2,1 both appear, with three terms each. For n ports that is
// 3n(n-1) keys; with the 3n of onePortKeys() it makes 3n², which is 12 for two ports and 48 for
// four, the numbers of arrays the runs must log as written.
QStringList pairKeys(const QVector<int> &ports)
{
    QStringList keys;
    for (int i : ports)
        for (int j : ports)
            if (i != j)
                for (const char *t : {"EL", "ET", "EX"})
                    keys << QStringLiteral("%1,%2,%3").arg(QLatin1String(t)).arg(i).arg(j);
    return keys;
}

// The upload of a full calibration of `ports` on channel 1, as the instrument must see it.
QStringList fullUpload(const QVector<int> &ports)
{
    QStringList method;
    for (int p : ports)
        method << QString::number(p);
    // For ports 1 and 2 the method command ends in "SOLT2 1,2". Correction goes off before the
    // arrays are written and comes on again only after the save has been confirmed with *OPC?.
    QStringList heads{":SENS1:CORR:STAT 0",
                      QStringLiteral(":SENS1:CORR:COEF:METH:SOLT%1 %2").arg(ports.size()).arg(method.join(','))};
    // Holds only the head of each coefficient command, such as ":SENS1:CORR:COEF ED,1,1", because
    // commandHeads() cuts the received commands down to the same length.
    for (const QString &k : onePortKeys(ports) + pairKeys(ports))
        heads << QStringLiteral(":SENS1:CORR:COEF ") + k;
    heads << ":SENS1:CORR:COEF:SAVE" << "*OPC?" << ":SENS1:CORR:STAT 1" << ":SENS1:CORR:STAT?";
    return heads;
}

// Everything a run of the other dialect sends on channel 1 before its first measurement.
const QStringList kGenericPreparation{
    "*IDN?", "SERV:PORT:COUN?", ":SERV:CHAN:ACTIVE?",
    ":SENS1:FREQ:STOP?", ":SENS1:FREQ:STAR?", ":SENS1:SWE:POIN?",
    ":SENS1:FREQ:STAR?", ":SENS1:FREQ:STOP?", ":SENS1:SWE:POIN?", ":SENS1:BAND:RES?",
    ":SENS1:CORR:STAT?", ":TRIG:SOUR?", ":INIT1:CONT?", ":TRIG:SCOP?", ":SERV:CHAN:ACTIVE?",
    ":CALC1:PAR:COUN?", ":CALC1:PAR1:DEF?", ":SENS1:CORR:TYPE1?",
    ":SENS1:SWE:POIN?", ":SENS1:SWE:TIME?", ":SENS1:BAND:RES?", ":SENS1:FREQ:STAR?",
    ":SENS1:FREQ:STOP?",
    ":SENS1:CORR:STAT 0", ":TRIG:SOUR MAN", ":DISP:WIND1:ACT", ":TRIG:SCOP ACT", ":INIT1:CONT 1",
    ":CALC1:PAR:COUN 1", ":CALC1:DATA:XAXIS?",
    ":CALC1:PAR1:DEF S11", "TRIG:SING", "*OPC?", ":SENS1:DATA:CORR? S11",
    ":CALC1:PAR1:DEF S11", "TRIG:SING", "*OPC?", ":SENS1:DATA:CORR? S11"};

} // namespace

// The tests share no state: each has a bench of its own, which ends with its BenchProcess. Each
// records settings and module states, calibrates, then checks the result, the log and the commands
// received, and that what it recorded is back in place. The two SOLT tests also compare the stored
// arrays with the bench's true terms.
class TestE2eCalibration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoPortOverVxi11();
    void fourPortOverSocket();
    void siglentResponseCalibration();

private:
    bool startBench(BenchProcess &bench, const QString &address, const QStringList &args);
    ProcessRun calibrate(BenchProcess &bench, const QStringList &options, bool here = false);
};

// A skip in initTestCase() skips the tests of the whole class, so a run without the two variables
// is reported as skipped and not as failed.
void TestE2eCalibration::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
}

// Returns false both when the bench did not start and when it has no module pty; callers then skip
// their test. The module states are set here, before callers record them, so that the later
// compare is made against known states.
bool TestE2eCalibration::startBench(BenchProcess &bench, const QString &address,
                                    const QStringList &args)
{
    QString why;
    if (!bench.start(address, args + QStringList{"--portmapper", "--module-pty"}, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    // Module states the run must put back: one standard and one through.
    bench.control(QStringLiteral("MODULE SET 1 LOAD"));
    // The partner port follows: with 3 set to THROUGH 4, port 4 reads THROUGH 3, which is what the
    // log line of port states in twoPortOverVxi11() expects.
    bench.control(QStringLiteral("MODULE SET 3 THROUGH 4"));
    return !bench.pty.isEmpty();
}

// `here`: the program's headless run in this process at scaled waits, not the program.
ProcessRun TestE2eCalibration::calibrate(BenchProcess &bench, const QStringList &options, bool here)
{
    // The set-up and the snapshots use the bench too, so the log is cleared right before the run.
    // twoPortOverVxi11() compares it from its very first entry.
    bench.control(QStringLiteral("LOG CLEAR"));
    const QStringList arguments = QStringList{"--selftest", bench.address, "inst0", "--calibrate",
                                              "--serial", bench.pty} + options;
    return here ? runHeadlessHere(arguments) : runHeadless(arguments, 240000);
}

void TestE2eCalibration::twoPortOverVxi11()
{
    BenchProcess bench;
    // The tests pass different numbers here, 20, 21 and 22, because each bench listens on SCPI
    // port 5025 and two of them cannot share an address.
    if (!startBench(bench, testAddress(30, 20), {"--vxi11"}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    // Two snapshots are needed because the run leaves correction on: the full one shows that it
    // was off before, the one without the correction lines can be compared for equality
    // afterwards.
    const QStringList before = bench.settings();
    const QStringList withoutCorrection = bench.settings(true);
    const QString moduleBefore = bench.moduleStates();

    const ProcessRun run = calibrate(bench, {});
    const QString out = run.lines().join('\n');
    // Commands may still reach the log late, and the compare of its last entries below needs it
    // complete.
    bench.waitQuiet();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));
    const QRegularExpression result(QStringLiteral(
        "^result: OK \u2014 2-port calibration over 201 points, worst error (\\d+\\.\\d{5})$"));
    // Text that ends in a newline splits into a list with an empty last entry, so the result line
    // is looked for in the last entry but one.
    const QRegularExpressionMatch m = result.match(run.lines().value(run.lines().size() - 2));
    QVERIFY2(m.hasMatch(), qPrintable(out));
    // With five decimals printed, the smallest value above zero is 0.00001, so this limit accepts
    // 0.00000 only.
    QVERIFY(m.captured(1).toDouble() < 1e-6);

    // Fixed text goes through lit(), while measured values are patterns of digits. Other lines may
    // stand in between, but a line that comes too early counts as missing.
    const QString missing = firstMissingInOrder(run.lines(), {
        lit("Starting electronic calibration ..."), lit("VNA via SICL-LAN"),
        lit("VNA: Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3"),
        lit("instrument dialect: generic SCPI (trace 1 redefined and a single sweep triggered for each reading)"),
        lit("VNA channel 1: 201 points, 0.010-6.000 GHz"), "Quellix: .+",
        lit("Quellix port states: LOAD / NONE / THROUGH 4 / THROUGH 3"),
        lit("using instrument sweep: 201 points, 10.000 MHz - 6000.000 MHz, IFBW 1000 Hz, 0.020 s/sweep"),
        lit("Quellix coefficients cover 0.000-9.000 GHz"),
        lit("  P1 OPEN ..."), "    \\|S\\| = \\d\\.\\d{4}", lit("  P1 SHORT ..."), lit("  P1 LOAD ..."),
        "  P1 solved: ED=-?\\d\\.\\d{4} ES=-?\\d\\.\\d{4} ER=-?\\d\\.\\d{4}",
        "  P1 magnitudes at 10\\.000 MHz: \\|ED\\|=0\\.\\d{4} \\|ES\\|=0\\.\\d{4} \\|ER\\|=\\d\\.\\d{4}",
        lit("  P2 OPEN ..."), lit("  P2 SHORT ..."), lit("  P2 LOAD ..."), "  P2 solved: .*",
        lit("  THRU 1-2 ..."), "    ET 1->2 = -?\\d\\.\\d{4}", "    \\|ET 1->2\\| = \\d\\.\\d{4} at 10\\.000 MHz",
        lit("writing coefficients ..."),
        lit("  12 coefficient arrays written"), lit("verifying ..."),
        lit("  THRU 1-2 worst |dS21| = 0.00000"), QString()});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + out));
    // A run that recovered from an error could still end with a good result line, so the whole log
    // is searched as well.
    QVERIFY2(!out.contains("ERROR") && !out.contains("retry"), qPrintable(out));

    const QStringList commands = bench.commandTexts();
    // This compares from the first command with no gaps, so one additional query during the
    // preparation shifts the list and fails the test.
    QCOMPARE(commands.mid(0, kGenericPreparation.size()), kGenericPreparation);
    const QStringList heads = commandHeads(commands);
    // Correction is switched off once in the preparation and again before the upload; searching
    // from the end finds the second place.
    const int upload = heads.lastIndexOf(QStringLiteral(":SENS1:CORR:STAT 0"));
    const QStringList expectedUpload = fullUpload({1, 2});
    QCOMPARE(heads.mid(upload, expectedUpload.size()), expectedUpload);
    // Verification through the corrected channel, then the restore of what the run changed.
    const QStringList tail{":CALC1:PAR1:DEF S21", "TRIG:SING", "*OPC?", ":SENS1:DATA:CORR? S21",
                           ":SENS1:FREQ:STAR?", ":SENS1:FREQ:STOP?", ":SENS1:SWE:POIN?",
                           ":SENS1:BAND:RES?", ":INIT1:CONT?", ":TRIG:SOUR?", ":TRIG:SOUR INT",
                           ":TRIG:SCOP?", ":TRIG:SCOP ALL", ":CALC1:PAR:COUN?", ":CALC1:PAR:COUN 2",
                           ":CALC1:PAR1:DEF?", ":CALC1:PAR1:DEF S11", ":SERV:CHAN:ACTIVE?"};
    // Counted from the end, so the commands in between do not matter. A setting asked for without
    // a write after it, such as :INIT1:CONT?, must not be written, while :TRIG:SOUR? must be
    // followed by its old value.
    QCOMPARE(commands.mid(commands.size() - tail.size()), tail);

    QString detail;
    const double worst = bench.worstRelativeError(1, onePortKeys({1, 2}) + pairKeys({1, 2}), &detail);
    qInfo("two-port: worst relative error against the true terms %.3g (%s)", worst, qPrintable(detail));
    // The lower bound matters: worstRelativeError() returns -1 for a missing or short array, which
    // would pass the upper limit alone.
    QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(detail));
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0),
             QStringLiteral("METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1"));

    // Left as found, except that the new correction stays on.
    QVERIFY(bench.settings().contains(QStringLiteral("CH1 CORR:STAT 1")));
    // Without this the check above would prove little, since correction could have been on before
    // the run.
    QVERIFY(before.contains(QStringLiteral("CH1 CORR:STAT 0")));
    QCOMPARE(bench.settings(true), withoutCorrection);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

void TestE2eCalibration::fourPortOverSocket()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 21), {"--preset", "generic-4port"}))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    const QStringList before = bench.settings(true);
    const QString moduleBefore = bench.moduleStates();

    // The run asks for 401 points, yet the result must speak of 201: the instrument's own sweep
    // decides, not the option.
    const ProcessRun run = calibrate(bench, {"--ports", "1,2,3,4", "--points", "401"}, true);
    const QString out = run.lines().join('\n');
    bench.waitQuiet();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));
    QVERIFY2(QRegularExpression(QStringLiteral(
                 "^result: OK \u2014 4-port calibration over 201 points, worst error 0\\.00000$"))
                 .match(run.lines().value(run.lines().size() - 2))
                 .hasMatch(),
             qPrintable(out));
    const QString missing = firstMissingInOrder(run.lines(), {
        lit("VNA via telnet/5025"), lit("  P4 solved:") + ".*",
        lit("  THRU 1-2 ..."), lit("  THRU 1-3 ..."), lit("  THRU 1-4 ..."),
        lit("  THRU 2-3 ..."), lit("  THRU 2-4 ..."), lit("  THRU 3-4 ..."),
        lit("  48 coefficient arrays written"), lit("verifying ..."),
        lit("  THRU 1-2 worst |dS21| = 0.00000"), lit("  THRU 3-4 worst |dS21| = 0.00000")});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + out));

    const QStringList heads = commandHeads(bench.commandTexts());
    const int upload = heads.lastIndexOf(QStringLiteral(":SENS1:CORR:STAT 0"));
    const QStringList expectedUpload = fullUpload({1, 2, 3, 4});
    QCOMPARE(heads.mid(upload, expectedUpload.size()), expectedUpload);
    // A through pair: all ports released, one through, then four sweeps in a fixed order.
    const int thru = heads.indexOf(QStringLiteral(":CALC1:PAR1:DEF S31"));
    QVERIFY(thru > 0);
    // A reading takes four commands: define the trace, trigger, *OPC?, read. Steps of four
    // therefore lead to the neighbouring readings, and the through between 1 and 3 must give S11,
    // S31, S13, S33.
    QCOMPARE(heads.mid(thru - 4, 1), QStringList{":CALC1:PAR1:DEF S11"});
    QCOMPARE(heads.mid(thru + 4, 1), QStringList{":CALC1:PAR1:DEF S13"});
    QCOMPARE(heads.mid(thru + 8, 1), QStringList{":CALC1:PAR1:DEF S33"});

    QString detail;
    const double worst = bench.worstRelativeError(1, onePortKeys({1, 2, 3, 4}) + pairKeys({1, 2, 3, 4}), &detail);
    qInfo("four-port: worst relative error against the true terms %.3g (%s)", worst, qPrintable(detail));
    QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(detail));
    QCOMPARE(bench.settings(true), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

// The channel of this preset covers only the path from port 1 to port 2, so the run stores a
// single ET array instead of a full set of terms.
void TestE2eCalibration::siglentResponseCalibration()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(30, 22),
                    {"--vxi11", "--preset", "siglent-2port-s21only"}))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QStringList before = bench.settings(true);
    const QString moduleBefore = bench.moduleStates();

    // The operator's --no-verify does not apply to a response calibration.
    const ProcessRun run = calibrate(bench, {"--no-verify"});
    const QString out = run.lines().join('\n');
    bench.waitQuiet();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));
    QVERIFY2(QRegularExpression(QStringLiteral("^result: OK \u2014 response \\(thru\\) calibration "
                                               "1->2 over 201 points, worst error 0\\.00000$"))
                 .match(run.lines().value(run.lines().size() - 2))
                 .hasMatch(),
             qPrintable(out));
    const QString missing = firstMissingInOrder(run.lines(), {
        lit("instrument dialect: Siglent SNA (reads address the S-parameter directly)"),
        lit("SNA channel 1: 201 points, 0.010-6.000 GHz"),
        lit("running a response (thru) calibration from port 1 to port 2 (this channel covers the "
            "transmission path)"),
        "  ET 1->2 = -?\\d\\.\\d{6} \\(201 points\\)", "  response calibration worst \\|dS21\\| = 0\\.00000"});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + out));
    // A response calibration measures no one-port standards, so not even the first of them may
    // appear in the log.
    QVERIFY(!out.contains(QLatin1String("  P1 OPEN")));

    const QStringList heads = commandHeads(bench.commandTexts());
    const int upload = heads.lastIndexOf(QStringLiteral(":SENS1:CORR:STAT 0"));
    // The receiving port comes first in the commands, as in S21: what the log calls "ET 1->2" is
    // stored as "ET,2,1", and the bench reports the ports as 2,1.
    QCOMPARE(heads.mid(upload, 6),
             (QStringList{":SENS1:CORR:STAT 0", ":SENS1:CORR:COEF:METH:THRU 2,1",
                          ":SENS1:CORR:COEF ET,2,1", ":SENS1:CORR:COEF:SAVE", "*OPC?",
                          ":SENS1:CORR:STAT 1"}));
    // The other dialect takes over the trigger, as kGenericPreparation shows. This one reads the
    // S-parameter directly and must leave the trigger source alone.
    QVERIFY(!heads.contains(QStringLiteral(":TRIG:SOUR MAN")));
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0),
             QStringLiteral("METHOD THRU PORTS 2,1 SAVED 1 ENABLED 1"));
    // The correction lines are left out on both sides, because the run ends with its new
    // calibration switched on.
    QCOMPARE(bench.settings(true), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

// Creates a QCoreApplication, so the tests also run on a machine without a display.
QTEST_GUILESS_MAIN(TestE2eCalibration)
#include "tst_e2e_calibration.moc"
