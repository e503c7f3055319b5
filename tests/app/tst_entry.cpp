/*
 * Runs the built program against network addresses where no instrument answers, and against a
 * simulated one started by the test, and compares what it prints, leaves on disk and returns as
 * exit status. The failing runs cover the connection attempts and their wording, the pruning of
 * old calibration records and the handling of the log file. The bench runs cover the self-test's
 * queries in two dialects. Tests that write files use a temporary folder of their own, so they do
 * not depend on one another.
 */
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The default limit is longer than the 20 seconds given to other runs because a self-test without
// a forced transport may wait out several attempts.
ProcessRun runAsst(const QStringList &args, int timeoutMs = 60000)
{
    return finishedOnly(runProcess(toolPath("QUELLIX_ASST_BIN"), args, timeoutMs));
}

// A single arg() call fills both places of %1. The constant is built before main(), so
// testAddress() is called before an application object exists.
const QByteArray kFailedAt = QStringLiteral("VNA: connecting %1 ... FAILED: cannot connect %1 by "
                                             "SICL-LAN, VXI-11 or socket:5025\n")
                                  .arg(testAddress(50, 20))
                                  .toLatin1();

} // namespace

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nothingConnects();
    void connectionTriesAreNamed_data();
    void connectionTriesAreNamed();
    void oldRecordsArePruned_data();
    void oldRecordsArePruned();
    void logOption_data();
    void logOption();
    void logWriteErrorIsReported();
    void consoleIgnoresWindowOptions();
    void selfTestAgainstBench_data();
    void selfTestAgainstBench();
};

// Qt Test runs this first and skips the other tests when it fails, so an unset variable or a path
// without a file is reported once. The message is the same for both cases.
void TestEntry::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("QUELLIX_ASST_BIN")), "QUELLIX_ASST_BIN not set");
}

void TestEntry::nothingConnects()
{
    // An empty device name skips SICL-LAN, so only the VXI-11 and socket attempts wait.
    const ProcessRun r = runAsst({"--selftest", testAddress(50, 20), ""});
    QCOMPARE(r.exitCode, 1);
    // Nothing may follow the failure line: the self-test stops there and does not go on to the
    // module.
    QCOMPARE(r.out, kFailedAt);
}

void TestEntry::connectionTriesAreNamed_data()
{
    // Nothing listens at the address: every try is refused at once. %1 stands for the address.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected"); // stdout, line by line
    // The serial port does not exist, yet the rows expect the VNA failure as the result, so the
    // instrument must be tried before the port matters.
    const QStringList calibrate{"--selftest", "%1", "9,17", "--calibrate", "--serial", "/nonexistent/tty"};
    const QString tail = "; check the address and the instrument's network connection";
    const QStringList result{"ERROR: cannot connect to VNA", "", "result: FAILED \u2014 VNA connection failed", ""};
    // Without --transport the order is SICL-LAN, VXI-11, socket. The first two must ask for their
    // port by GETPORT and fail at that step; the socket goes straight to port 5025.
    QTest::newRow("calibrate-every-transport") << calibrate
        << QStringList{"Starting electronic calibration ...",
                       "  trying SICL-LAN (device 9,17) at %1 ...", "  SICL-LAN (device 9,17): GETPORT (UDP) timed out",
                       "  trying VXI-11 (device inst0) at %1 ...", "  VXI-11 (device inst0): GETPORT (UDP) timed out",
                       "  trying socket (port 5025) at %1 ...", "  socket (port 5025): Connection refused",
                       "VNA %1 not reached by SICL-LAN (device 9,17), VXI-11 (device inst0) or socket (port 5025)" + tail}
            + result;
    // A forced transport is the only one tried and the only one named in the closing line.
    QTest::newRow("calibrate-socket-forced") << calibrate + QStringList{"--transport", "socket"}
        << QStringList{"Starting electronic calibration ...",
                       "  trying socket (port 5025) at %1 ...", "  socket (port 5025): Connection refused",
                       "VNA %1 not reached by socket (port 5025)" + tail}
            + result;
    QTest::newRow("calibrate-vxi11-forced") << calibrate + QStringList{"--transport", "VXI-11"}
        << QStringList{"Starting electronic calibration ...",
                       "  trying VXI-11 (device inst0) at %1 ...", "  VXI-11 (device inst0): GETPORT (UDP) timed out",
                       "VNA %1 not reached by VXI-11 (device inst0)" + tail}
            + result;
    // The self-test reports just one line, without the separate attempts. The last empty entry
    // stands for the final newline.
    QTest::newRow("selftest-socket-forced") << QStringList{"--selftest", "%1", "", "--transport", "socket"}
        << QStringList{"VNA: connecting %1 ... FAILED: cannot connect %1 by socket:5025", ""};
}

void TestEntry::connectionTriesAreNamed()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    const QString address = testAddress(50, 22);
    QTemporaryDir records;
    args.replaceInStrings(QStringLiteral("%1"), address);
    // Only calibration runs leave a record; it is directed to the temporary folder and so stays
    // out of the user's own.
    if (args.contains(QStringLiteral("--calibrate")))
        args << QStringLiteral("--record") << records.path();
    expected.replaceInStrings(QStringLiteral("%1"), address);
    const ProcessRun r = finishedOnly(runHeadless(args, 20000));
    QCOMPARE(r.exitCode, 1);
    QStringList lines = r.lines();
    // The record line is fourth from the end, before the blank line, the result and the empty
    // entry after the last newline. For "calibrate-every-transport" the output has 13 lines, so
    // the index is 13 - 4 = 9, right after the ERROR line.
    if (args.contains(QStringLiteral("--calibrate"))) {
        // Before the result: where the failed run's record went.
        const int at = lines.size() - 4;
        // value() returns an empty text when the index is out of range, so output that is too
        // short fails with a message instead of an assertion.
        QVERIFY2(lines.value(at).startsWith("calibration record: " + QDir::toNativeSeparators(records.path())),
                 qPrintable(lines.join('\n')));
        // The folder's name changes with each run, so its line is checked by prefix and taken out
        // before the exact comparison.
        lines.removeAt(at);
    }
    QCOMPARE(lines, expected);
}

void TestEntry::oldRecordsArePruned_data()
{
    // A run that cannot connect still leaves its record (instrument unknown, channel 0); the
    // records of a year ago are then pruned, save the only one of another instrument.
    QTest::addColumn<QString>("settings"); // the settings file's [record] group
    QTest::addColumn<QStringList>("left");  // the old folders that stay
    QTest::addColumn<QString>("logLine");
    // The folders are created during the test, so their age can be seen only in the time at the
    // start of the name.
    const QStringList old{"20251201T100000Z_unknown_CH0", "20251201T100000Z_unknown_CH0_2", "20251201T100000Z_SIM0009_CH1"};
    QTest::newRow("default-rule") << QString() << QStringList{old.at(2)}
        << "removed 2 calibration record(s) older than 31 days or beyond the newest 500 (settings record/keepDays, record/keepRuns)";
    // The longer limit keeps all three folders, and then no log line about pruning may appear.
    QTest::newRow("kept-longer-by-setting") << "keepDays=800\n" << old << QString();
}

void TestEntry::oldRecordsArePruned()
{
    QFETCH(QString, settings);
    QFETCH(QStringList, left);
    QFETCH(QString, logLine);
    QTemporaryDir dir;
    const QDir root(dir.filePath(QStringLiteral("records")));
    for (const char *name : {"20251201T100000Z_unknown_CH0", "20251201T100000Z_unknown_CH0_2", "20251201T100000Z_SIM0009_CH1"}) {
        QVERIFY(root.mkpath(QLatin1String(name)));
        QFile json(root.filePath(QLatin1String(name) + QStringLiteral("/calibration.json")));
        QVERIFY(json.open(QIODevice::WriteOnly) && json.write("{}\n") == 3);
    }
    // Below the configuration folder Qt keeps native settings on Linux as
    // organization/application.conf, so this path has to match the program's names exactly.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("config/Quellix")));
    QFile conf(dir.filePath(QStringLiteral("config/Quellix/Quellix-Asst.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly) && conf.write(("[record]\n" + settings).toUtf8()) >= 0);
    // Closing writes the buffered text out before the program starts and reads it. The JSON files
    // above are closed by their destructor on each pass.
    conf.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS"));
    // Makes the program read the file written above, so the settings of the user running the test
    // have no influence.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    const ProcessRun r = finishedOnly(runProcess(toolPath("QUELLIX_ASST_BIN"),
        {"--selftest", testAddress(50, 22), "", "--calibrate", "--serial", "/nonexistent/tty", "--transport",
         "socket", "--record", root.path()}, 20000, env));
    QCOMPARE(r.exitCode, 1);
    // entryList() sorts by name, and names begin with the time, so the record of this run comes
    // last.
    QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // The count includes the new record; checking it first also guarantees that takeLast() below
    // has an entry to take.
    QCOMPARE(folders.size(), left.size() + 1);
    QVERIFY2(QRegularExpression("^\\d{8}T\\d{6}Z_unknown_CH0$").match(folders.takeLast()).hasMatch(), qPrintable(folders.join(' ')));
    // The list has to be in the order of the folder listing: "..._SIM0009_CH1" is last in the row
    // but sorts before "..._unknown_CH0".
    left.sort();
    QCOMPARE(folders, left);
    QCOMPARE(r.lines().filter(QStringLiteral("calibration record(s)")), logLine.isEmpty() ? QStringList() : QStringList{logLine});
}

void TestEntry::logOption_data()
{
    // The headless calibration without a module answers at once, so every row is quick.
    QTest::addColumn<QString>("logArg");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QString>("warning"); // %1: the path as given
    QTest::newRow("file") << "out.txt" << true << QString();
    QTest::newRow("missing-directory-falls-back") << "no/such/dir/out.txt" << false
        << "quellix-asst: cannot write log file '%1': No such file or directory; writing to standard output\n";
    // "." resolves to the temporary folder itself, which exists but cannot be opened as a file.
    QTest::newRow("directory-falls-back") << "." << false
        << "quellix-asst: cannot write log file '%1': Is a directory; writing to standard output\n";
}

void TestEntry::logOption()
{
    QFETCH(QString, logArg);
    QFETCH(bool, toFile);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    const QString path = dir.filePath(logArg);
    const ProcessRun r = finishedOnly(runHeadless({"--selftest", testAddress(50, 20), "", "--calibrate", "--log", path}, 20000));
    // The bytes are the UTF-8 form of the dash in the result line, as output is compared byte by
    // byte.
    const QByteArray output("no Quellix serial port found\n"
                            "check that the Quellix module is plugged in (USB), or name its serial port with --serial PORT\n"
                            "\nresult: FAILED \xe2\x80\x94 no Quellix serial port found\n");
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.errText(), warning.isEmpty() ? QString() : warning.arg(path));
    // The report goes to one place only: stdout stays empty when the file takes it and carries all
    // of it after a fallback.
    QCOMPARE(r.out, toFile ? QByteArray() : output);
    if (toFile) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), output);
    }
}

void TestEntry::logWriteErrorIsReported()
{
    // On Linux /dev/full opens normally and refuses each write for lack of space. The error thus
    // appears after the file was accepted, when there is no fallback to stdout.
    const ProcessRun r = finishedOnly(runHeadless({"--selftest", testAddress(50, 20), "", "--calibrate", "--log", "/dev/full"}, 20000));
    QVERIFY(r.exitCode != 0 && r.finished);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray("quellix-asst: error writing log file '/dev/full': No space left on device\n"));
}

void TestEntry::consoleIgnoresWindowOptions()
{
    const ProcessRun r = runAsst({"--selftest", testAddress(50, 20), "", "--dump-plan", "--run-plan", "--host", testAddress(50, 21)});
    QCOMPARE(r.exitCode, 1);
    // The failure names the host from the second argument, ending in testAddress(50, 20), which
    // proves that --host was not used.
    QCOMPARE(r.out, kFailedAt);
}

void TestEntry::selfTestAgainstBench_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("dialect");
    QTest::newRow("generic") << testAddress(50, 30) << "generic";
    QTest::newRow("siglent") << testAddress(50, 31) << "siglent";
}

void TestEntry::selfTestAgainstBench()
{
    QFETCH(QString, address);
    QFETCH(QString, dialect);
    // The bench has to be up before the program starts and must live until its run is over.
    BenchProcess bench(address, {"--scpi-port", "5025", "--dialect", dialect});
    QVERIFY2(bench.scpiPort == 5025, "bench did not become ready");
    // Changes the test process's own environment, which lasts for anything it starts later.
    qunsetenv("QUELLIX_EXTRA_PORTS");
    const ProcessRun r = runAsst({"--selftest", address, ""});
    const QList<QByteArray> lines = r.out.split('\n');
    // Guards the fixed indexes 0 to 6 used below.
    QVERIFY2(lines.size() >= 7, r.out.constData());
    QCOMPARE(lines.at(0), QByteArray("VNA: connecting " + address.toLatin1() + " ... ok via telnet/5025"));
    // An identity has four parts separated by commas; the third may be empty, the others not.
    const QRegularExpression idn(QStringLiteral("^  \\*IDN\\?            -> [^,]+,[^,]+,[^,]*,.+$"));
    QVERIFY2(idn.match(QString::fromLatin1(lines.at(1))).hasMatch(), lines.at(1).constData());
    if (dialect == "siglent")
        QVERIFY(lines.at(1).toLower().contains("siglent"));
    QVERIFY(lines.at(2).startsWith("  SERV:PORT:COUN?  -> "));
    QVERIFY(lines.at(3).startsWith("  SENS:SWE:POIN?   -> "));
    QVERIFY(lines.at(4).startsWith("  SENS:BAND:RES?   -> "));
    QVERIFY(lines.at(5).startsWith("  SENS1:CORR:STAT? -> "));
    for (int i = 2; i <= 4; ++i) {
        bool ok = false;
        lines.at(i).mid(22).toDouble(&ok);
        QVERIFY2(ok, lines.at(i).constData());
    }
    // No module is attached here, so the module half ends the test.
    QCOMPARE(lines.mid(6).join('\n'), QByteArray("\nQuellix ports: \nNO QUELLIX FOUND\n"));
    // The status is 1 although the instrument answered, since a self-test without a module counts
    // as failed.
    QCOMPARE(r.exitCode, 1);
}

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
