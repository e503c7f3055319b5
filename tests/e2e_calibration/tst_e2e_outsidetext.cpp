// Replies made of terminal control sequences, C1 bytes and line breaks, printed by the console
// tools as processes against the bench: each stays inside its own line as visible escapes, and
// the tool's own last line stays the only one of its kind. Benches in address block 223.
#include "tests/support/benchprocess.h"
#include "tests/support/childrun.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {

const QString kFakeResult = QString::fromUtf8("result: OK \u2014 2-port calibration over 201 points, worst error 0.00000");

// An identity that clears the screen, retitles the terminal, writes the clipboard, moves back
// over what was printed, hides what follows and prints a result line of its own.
QString hostileIdentity()
{
    return QStringLiteral("Kestrel Bench Instruments,KVN\x1b[2J\x1b]0;owned\x07\x1b]52;c;cm0gLXJmIH4=\x07\r\b")
        + QChar(0x9b) + QStringLiteral("8m\n") + kFakeResult + QStringLiteral("\n\x1b[8m,SIM0001,1.0.3");
}

// Bytes a terminal takes for a control: C0 but LF, DEL, and C1 in UTF-8.
QString firstControl(const QByteArray &out)
{
    for (int i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out.at(i));
        const unsigned char next = i + 1 < out.size() ? static_cast<unsigned char>(out.at(i + 1)) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f))
            return QStringLiteral("byte 0x%1 at %2 in:\n%3").arg(c, 2, 16, QLatin1Char('0')).arg(i).arg(QString::fromUtf8(out));
    }
    return QString();
}

// What one long reply may add to the program's peak, in multiples of the reply: its text takes
// twice its bytes. AddressSanitizer's realloc copies where glibc's remaps, so there a growing
// text is held twice for a moment, beside the sanitizer's own shadow of it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kReplyFactor = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kReplyFactor = 6;
#else
constexpr long kReplyFactor = 3;
#endif
#else
constexpr long kReplyFactor = 3;
#endif

} // namespace

class TestE2eOutsideText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void headlessRunKeepsItsLines_data();
    void headlessRunKeepsItsLines();
    void selfTestRepliesStayOnTheirLines();
    void longListRepliesStayProportional_data();
    void longListRepliesStayProportional();
};

void TestE2eOutsideText::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
}

void TestE2eOutsideText::headlessRunKeepsItsLines_data()
{
    QTest::addColumn<bool>("logFile");
    QTest::addColumn<int>("host");
    QTest::newRow("console") << false << 10;
    QTest::newRow("log-file") << true << 11;
}

// Over VXI-11 line feeds inside a reply reach the program; the run ends early (a port the
// instrument does not have), so the identity's lines would stand just above the real result.
void TestE2eOutsideText::headlessRunKeepsItsLines()
{
    QFETCH(bool, logFile);
    QFETCH(int, host);
    BenchProcess bench;
    QString why;
    if (!bench.start(testAddress(223, host), {"--portmapper", "--vxi11", "--fault", "reply=*IDN?=>" + hostileIdentity()},
                     &why))
        QSKIP(qPrintable("bench with VXI-11 and portmapper on port 111 not available: " + why));
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("run.log"));
    QStringList args{"--selftest", bench.address, "inst0", "--calibrate", "--serial", "/nonexistent/tty", "--ports", "3"};
    if (logFile)
        args << "--log" << logPath;
    ProcessRun run = runHeadless(args, 60000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    if (logFile) {
        QVERIFY(run.out.isEmpty());
        QFile f(logPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        run.out = f.readAll();
    }
    const QString control = firstControl(run.out);
    QVERIFY2(control.isEmpty(), qPrintable(control));
    const QStringList lines = run.lines();
    const QString out = lines.join(QLatin1Char('\n'));
    QCOMPARE(lines.mid(lines.size() - 3), (QStringList{QString(), QString::fromUtf8("result: FAILED \u2014 bad ports"), QString()}));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^result: "))).size(), 1);
    // The bench sends UTF-8, the program reads Latin-1: U+009B arrives as "\xc2\x9b", the em dash
    // as "\xe2\x80\x94", whose C1 bytes show as escapes too.
    const QString shown = QString::fromUtf8(
        "VNA: Kestrel Bench Instruments,KVN\\x1b[2J\\x1b]0;owned\\x07\\x1b]52;c;cm0gLXJmIH4=\\x07\\x0d\\x08\u00c2\\x9b8m"
        "\\x0aresult: OK \u00e2\\x80\\x94 2-port calibration over 201 points, worst error 0.00000\\x0a\\x1b[8m,SIM0001,1.0.3");
    QVERIFY2(lines.contains(shown), qPrintable(out));
}

// The self-test prints five replies of the instrument and three of the module; every one is
// outside text.
void TestE2eOutsideText::selfTestRepliesStayOnTheirLines()
{
    BenchProcess bench;
    QString why;
    const QStringList faults{"reply=*IDN?=>" + hostileIdentity(),
                             "reply=SERV:PORT:COUN?=>2\x1b[8m",
                             "reply=SENS:SWE:POIN?=>201\rSELFTEST OK",
                             "reply=SENS:BAND:RES?=>1000\x1b[1A\x1b[2K",
                             "reply=SENS1:CORR:STAT?=>0\x1b" "c",
                             "module-reply=*IDN?=>QUELLIX,QX\x1b]0;owned\x07\rSELFTEST OK",
                             "module-reply=:TEMP?=>25.0\x1b[2J",
                             "module-reply=:PORT? 1=>OPEN\x1b[8m"};
    QStringList args{"--portmapper", "--vxi11", "--module-pty"};
    for (const QString &f : faults)
        args << "--fault" << f;
    if (!bench.start(testAddress(223, 20), args, &why) || bench.pty.isEmpty())
        QSKIP(qPrintable("bench with VXI-11, portmapper on port 111 and module pty not available: " + why));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELLIX_EXTRA_PORTS"), bench.pty);
    const ProcessRun run = runProcess(toolPath("QUELLIX_ASST_BIN"), {"--selftest", bench.address, "inst0"}, 90000, env);
    QVERIFY(run.finished);
    const QString control = firstControl(run.out);
    QVERIFY2(control.isEmpty(), qPrintable(control));
    const QStringList lines = run.lines();
    const QString out = lines.join(QLatin1Char('\n'));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lines.mid(lines.size() - 3), (QStringList{QString(), QStringLiteral("SELFTEST OK"), QString()}));
    QCOMPARE(lines.count(QStringLiteral("SELFTEST OK")), 1);
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^result: "))).isEmpty(), qPrintable(out));
    for (const QString &line : {QStringLiteral("  SERV:PORT:COUN?  -> 2\\x1b[8m"),
                                QStringLiteral("  SENS:SWE:POIN?   -> 201\\x0dSELFTEST OK"),
                                QStringLiteral("  SENS:BAND:RES?   -> 1000\\x1b[1A\\x1b[2K"),
                                QStringLiteral("  SENS1:CORR:STAT? -> 0\\x1bc"),
                                QStringLiteral("  *IDN?  -> QUELLIX,QX\\x1b]0;owned\\x07\\x0dSELFTEST OK"),
                                QStringLiteral("  :TEMP? -> 25.0\\x1b[2J"),
                                QStringLiteral("  :PORT? 1     -> OPEN\\x1b[8m")})
        QVERIFY2(lines.contains(line), qPrintable(line + "\nnot in\n" + out));
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^  \\*IDN\\?            -> Kestrel Bench Instruments,KVN\\\\x1b\\[2J"))).size() == 1,
             qPrintable(out));
}

void TestE2eOutsideText::longListRepliesStayProportional_data()
{
    QTest::addColumn<bool>("plan"); // the plan dump's instrument read, else a headless run
    QTest::addColumn<QStringList>("benchArgs");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("host");
    // Just below the cap of every transport, so the reply is taken whole and has to be parsed.
    const QString hostile = QStringLiteral("=>16777215:1,");
    const QStringList generic;
    QTest::newRow("axis") << false << generic << QStringList{"long-reply=XAXIS?" + hostile} << 30;
    QTest::newRow("trace") << false << generic << QStringList{"long-reply=DATA:CORR?" + hostile} << 32;
    QTest::newRow("plan-correction-type-and-data") << true << generic
        << QStringList{"long-reply=CORR:TYPE1?" + hostile, "long-reply=DATA:CORR?" + hostile} << 34;
    QTest::newRow("plan-siglent-catalogue") << true << QStringList{"--dialect", "siglent"}
        << QStringList{"long-reply=CALC:PAR:CAT?" + hostile} << 36;
}

// One 16 MiB list reply of "1,1,1,..." costs the program about what the reply itself takes (its
// bytes and their text), not an object per value: each run in a child of its own, against the
// same run without the reply. The two run side by side, each against a bench of its own: a
// child's peak is its own whatever runs beside it.
void TestE2eOutsideText::longListRepliesStayProportional()
{
    QFETCH(bool, plan);
    QFETCH(QStringList, benchArgs);
    QFETCH(QStringList, faults);
    QFETCH(int, host);
    constexpr long kReplyKiB = 16 * 1024;
    QTemporaryDir config;
    // A sanitizer keeps freed blocks resident; what counts here is what the program holds.
    const QStringList env{"XDG_CONFIG_HOME=" + config.path(), "QUELLIX_EXTRA_PORTS=",
                          "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":quarantine_size_mb=0"};
    const QString asst = toolPath("QUELLIX_ASST_BIN");
    BenchProcess benches[2];
    QStringList programs[2];
    for (int hostileRun = 0; hostileRun < 2; ++hostileRun) {
        QStringList args = benchArgs + QStringList{"--portmapper", "--module-pty"};
        if (hostileRun)
            for (const QString &f : faults)
                args << "--fault" << f;
        BenchProcess &bench = benches[hostileRun];
        QString why;
        if (!bench.start(testAddress(223, host + hostileRun), args, &why) || bench.pty.isEmpty())
            QSKIP(qPrintable("bench with module pty not available: " + why));
        programs[hostileRun] = plan ? QStringList{"--dump-plan", "--host", bench.address}
                                    : QStringList{"--selftest", bench.address, "--calibrate", "--serial",
                                                  bench.pty, "--ports", "1", "--no-verify"};
    }
    ChildRun runs[2];
    std::thread hostile([&] { runs[1] = runProgramInChild(asst, programs[1], 120000, env); });
    runs[0] = runProgramInChild(asst, programs[0], 120000, env);
    hostile.join();
    long peakKiB[2] = {0, 0};
    for (int hostileRun = 0; hostileRun < 2; ++hostileRun) {
        const ChildRun &run = runs[hostileRun];
        QVERIFY2(run.finished, run.out.constData());
        if (!hostileRun)
            QVERIFY2(run.exitCode == 0, run.out.constData());
        peakKiB[hostileRun] = run.peakRssKiB;
    }
    qInfo("peak without the reply %ld KiB, with it %ld KiB", peakKiB[0], peakKiB[1]);
    QVERIFY2(peakKiB[1] - peakKiB[0] <= kReplyFactor * kReplyKiB,
             qPrintable(QStringLiteral("%1 KiB more than without the reply").arg(peakKiB[1] - peakKiB[0])));
}

QTEST_GUILESS_MAIN(TestE2eOutsideText)
#include "tst_e2e_outsidetext.moc"
