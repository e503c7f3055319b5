/*
 * Runs the program as a separate process and compares its exit code, console text, log files and
 * stored host with expected values. Each case builds a fresh Session, whose temporary directory
 * holds the settings and logs, so nothing carries over between cases. Where an instrument is
 * needed, a bench must be up at the case's address before the program starts; two cases use an
 * address with no bench to cover the failed read. The table-driven case covers the plan text, the
 * others cover logging, the choice of host and the exit status.
 */
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// quellix-asst --dump-plan against the bench through the real link. The window reads port 5025,
// so every case has a bench of its own in address block 40, on port 5025.

namespace {

// Files under the temporary directory go away with the object, so logs and settings must be read
// while the Session is alive.
class Session
{
public:
    // Both members are already constructed when this body runs, so the inherited environment is
    // complete and only the settings location is replaced.
    Session() { env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path()); }

    ProcessRun run(const QStringList &args, const QString &locale = QStringLiteral("en_US.UTF-8"))
    {
        // A copy, so the locale of one run does not stick to the session, while variables a test
        // put into env reach all its later runs.
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("LC_ALL"), locale);
        e.insert(QStringLiteral("LANG"), locale);
        return finishedOnly(runProcess(toolPath("QUELLIX_ASST_BIN"), args, 60000, e));
    }

    QString path(const char *name) const { return QDir(config.path()).filePath(QString::fromLatin1(name)); }
    QString storedHost() const
    {
        // A new QSettings per call reads what the finished program left in the file. A missing
        // file or key gives an empty string.
        return QSettings(path("Quellix/Quellix-Asst.conf"), QSettings::IniFormat).value(QStringLiteral("vna/host")).toString();
    }
    void storeHost(const QString &host) const
    {
        // The temporary QSettings writes the file when it is destroyed at the end of this
        // statement, so a program started next finds the host.
        QSettings(path("Quellix/Quellix-Asst.conf"), QSettings::IniFormat).setValue(QStringLiteral("vna/host"), host);
    }

    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one, and shows up in the
    // failure message of a comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

const char kHintEn[] = "Read the instrument settings to list them";

} // namespace

class TestDumpPlan : public QObject
{
    Q_OBJECT

private slots:
    void plans_data();
    void plans();
    void noInstrument();
    void logFileAndRunLog();
    void hostFromSettingsWhenOptionIsEmpty();
    void unattendedRunWithoutItemsQuits();
};

void TestDumpPlan::plans_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QByteArray>("expected");

    // Seven items for two ports: three standards on each port and one through, 2 * 3 + 1.
    QTest::newRow("generic-english") << "generic-2port" << "en_US.UTF-8" << QStringList()
        << QByteArray("Read the instrument settings to list them\nitems=7 channels=1\n"
                      "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n");
    // CH2 starts at step 7 because CH1 takes steps 0 to 6; its single port adds three, giving ten
    // items. Only the hint line is translated, the plan lines stay the same.
    QTest::newRow("generic-two-channels-chinese") << "generic-2ch" << "zh_CN.UTF-8" << QStringList()
        << QByteArray("读取仪器设置后显示\nitems=10 channels=2\n"
                      "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n"
                      "  CH2 ports=2 stepBase=7 level=1 pts=101 ifbw=100\n");
    // A German locale gets the English hint. Both channels are full two-port ones, so 7 + 7 = 14
    // items.
    QTest::newRow("siglent-two-channels") << "siglent-2ch" << "de_DE.UTF-8" << QStringList()
        << QByteArray("Read the instrument settings to list them\nitems=14 channels=2\n"
                      "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n"
                      "  CH2 ports=1,2 stepBase=7 level=2 pts=101 ifbw=1000\n");
    // With --run-plan given as well, the output must still be just the plan and the exit code 0.
    // Level 3 on one port has four items, one more than the level 1 plan of a single port.
    QTest::newRow("siglent-enhanced-with-run-plan") << "siglent-1port" << "en_US.UTF-8"
        << QStringList{"--run-plan"}
        << QByteArray("Read the instrument settings to list them\nitems=4 channels=1\n"
                      "  CH1 ports=1 stepBase=0 level=3 pts=201 ifbw=1000\n");
    // Level 0 does not shorten the plan: it lists the same seven items as level 2 on two ports.
    QTest::newRow("siglent-thru-only") << "siglent-2port-s21only" << "en_US.UTF-8" << QStringList()
        << QByteArray("Read the instrument settings to list them\nitems=7 channels=1\n"
                      "  CH1 ports=1,2 stepBase=0 level=0 pts=201 ifbw=1000\n");
}

void TestDumpPlan::plans()
{
    QFETCH(QString, preset);
    QFETCH(QString, locale);
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, expected);

    // Static, so it goes on counting across the rows: five rows take 60 to 64. The cases below use
    // 70 and 71, which leaves room for ten rows.
    static int next = 60;
    const QString address = testAddress(40, next++);
    BenchProcess bench(address, {QStringLiteral("--preset"), preset});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));

    Session session;
    const ProcessRun r = session.run(QStringList{"--dump-plan", "--host", address} + extra, locale);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, expected);
    QCOMPARE(session.storedHost(), address);
}

void TestDumpPlan::noInstrument()
{
    Session session;
    const ProcessRun r = session.run({"--dump-plan", "--host", testAddress(40, 59)});
    QCOMPARE(r.exitCode, 0);
    // A failed read is still a valid, empty plan: exit code 0 and the hint with zero counts.
    QCOMPARE(r.out, QByteArray(kHintEn) + "\nitems=0 channels=0\n");
    QVERIFY(session.storedHost().isEmpty()); // only a successful read stores it
}

void TestDumpPlan::logFileAndRunLog()
{
    BenchProcess bench(testAddress(40, 70), {QStringLiteral("--preset"), QStringLiteral("generic-2port")});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));
    Session session;
    const QString out = session.path("out.txt");
    const QString runLog = session.path("run.log");
    // Two separate files: --log receives the plan, QUELLIX_LOG the progress of the read. The
    // variable stays set for the later runs of this session, so the run log is checked right after
    // the first one.
    session.env.insert(QStringLiteral("QUELLIX_LOG"), runLog);

    const ProcessRun r = session.run({"--dump-plan", "--log", out, "--host", testAddress(40, 70)});
    const QByteArray plan("Read the instrument settings to list them\nitems=7 channels=1\n"
                          "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, plan);
    QCOMPARE(fileBytes(out), plan);
    // The read says what it tries while it waits: without a portmapper the VXI-11 links are refused.
    QCOMPARE(fileBytes(runLog), QStringLiteral("  trying SICL-LAN (device 9,17) at %1 ...\n"
                                               "  SICL-LAN (device 9,17): GETPORT (UDP) timed out\n"
                                               "  trying VXI-11 (device inst0) at %1 ...\n"
                                               "  VXI-11 (device inst0): GETPORT (UDP) timed out\n"
                                               "  trying socket (port 5025) at %1 ...\n")
                                    .arg(testAddress(40, 70)).toUtf8()
                                    + "Instrument settings read: 1 channel(s), 7 calibration item(s)\n"
                                      "  CH1 · full calibration\n"
                                      "    ports 1,2 · 201 pts · IFBW 1000 Hz · 0.010-6.000 GHz\n");

    // A --log file that cannot be opened is skipped with a warning; the console still gets the plan.
    const QString missing = session.path("no/such/dir/out.txt");
    const ProcessRun unwritable = session.run({"--dump-plan", "--host", testAddress(40, 70), "--log", missing});
    QCOMPARE(unwritable.exitCode, 0);
    QCOMPARE(unwritable.out, plan);
    QVERIFY2(unwritable.errText().contains(QStringLiteral("quellix-asst: cannot write log file '%1': No such file or "
                                                          "directory; writing to standard output\n").arg(missing)),
             unwritable.err.constData());

    // A file that opens but cannot take the text: the plan still reaches the console, the
    // status says the log is incomplete.
    const ProcessRun full = session.run({"--dump-plan", "--host", testAddress(40, 70), "--log", "/dev/full"});
    // Unlike the file that could not be opened, which leaves the status at 0, a write that fails
    // midway makes the run fail.
    QCOMPARE(full.exitCode, 1);
    QCOMPARE(full.out, plan);
    QVERIFY2(full.err.contains("quellix-asst: error writing log file '/dev/full': No space left on device\n"),
             full.err.constData());
}

void TestDumpPlan::hostFromSettingsWhenOptionIsEmpty()
{
    BenchProcess bench(testAddress(40, 71), {QStringLiteral("--preset"), QStringLiteral("generic-1port")});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));
    Session session;
    // The address is given only through the settings file, so a plan with three items shows that
    // the host came from there.
    session.storeHost(testAddress(40, 71));
    const QByteArray plan("Read the instrument settings to list them\nitems=3 channels=1\n"
                          "  CH1 ports=1 stepBase=0 level=1 pts=201 ifbw=1000\n");
    QCOMPARE(session.run({"--host", "", "--dump-plan"}).out, plan);
}

void TestDumpPlan::unattendedRunWithoutItemsQuits()
{
    Session session;
    const QString runLog = session.path("run.log");
    session.env.insert(QStringLiteral("QUELLIX_LOG"), runLog);
    const ProcessRun r = session.run({"--run-plan", "--host", testAddress(40, 58)});
    QCOMPARE(r.exitCode, 1); // nothing was calibrated: the caller must be able to tell
    const QStringList log = QString::fromUtf8(fileBytes(runLog)).split(QLatin1Char('\n'));
    QCOMPARE(log.value(5), QStringLiteral("  socket (port 5025): Connection refused"));
    QVERIFY2(log.value(6).startsWith("ERROR: cannot connect " + testAddress(40, 58)), qPrintable(log.join('\n')));
    // The console shows the log as well, and says that nothing was calibrated.
    QCOMPARE(r.out, fileBytes(runLog) + "\nresult: FAILED \xe2\x80\x94 nothing was calibrated\n");
}

QTEST_GUILESS_MAIN(TestDumpPlan)
#include "tst_dumpplan.moc"
