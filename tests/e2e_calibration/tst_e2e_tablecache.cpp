// Headless calibrations that keep the module's factory tables between runs, against the bench:
// a repeat downloads only the check table of each port, a module re-characterised under the same
// identity (whole, or one repaired port) gets its new tables, and the cache can be switched off
// or be unusable. Those runs are the program's headless run in this process at scaled waits
// (what the cache does is the same at the real ones); the progress shown on a terminal and not
// into a pipe is the program's own, at its real profile.
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/retiredbenches.h"
#include "tests/support/testnet.h"
#include "e2echecks.h"

#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A one-port run of the program at its real profile over a slow module: a few seconds alone,
// with room for a crowded machine.
constexpr qint64 kTerminalRunLimitMs = 120000;

const QStringList kTwoPortKeys{"ED,1,1", "ES,1,1", "ER,1,1", "ED,2,2", "ES,2,2", "ER,2,2",
                               "EL,1,2", "ET,1,2", "EX,1,2", "EL,2,1", "ET,2,1", "EX,2,1"};

QStringList tableRequests(BenchProcess &bench)
{
    QStringList requests;
    for (const QString &line : bench.control(QStringLiteral("MODULE LOG?")))
        if (line.startsWith(QLatin1String(":COEFF:GET? ")))
            requests << line.mid(12);
    return requests;
}

// A terminal's line after its carriage returns: each part overwrites the start of the line.
QString rendered(const QString &raw)
{
    QString line;
    for (const QString &part : raw.split(QLatin1Char('\r'))) {
        if (part.size() >= line.size())
            line = part;
        else
            line.replace(0, part.size(), part);
    }
    while (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return line;
}

} // namespace

class TestE2eTableCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void repeatAndRecharacterised();
    void cacheOffOrUnusable_data();
    void cacheOffOrUnusable();
    void progressOnlyOnATerminal();

private:
    bool startBench(BenchProcess &bench, const QString &address);
    ProcessRun calibrate(BenchProcess &bench, const QString &cacheHome, const QStringList &options);

    QTemporaryDir dir;
    RetiredBenches retired;
};

void TestE2eTableCache::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
}

bool TestE2eTableCache::startBench(BenchProcess &bench, const QString &address)
{
    QString why;
    if (!bench.start(address, {"--vxi11", "--portmapper", "--module-pty", "--sweep-time", "0"}, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    return !bench.pty.isEmpty();
}

ProcessRun TestE2eTableCache::calibrate(BenchProcess &bench, const QString &cacheHome, const QStringList &options)
{
    bench.control(QStringLiteral("MODULE CLEARLOG"));
    return runHeadlessHere(QStringList{"--selftest", bench.address, "inst0", "--calibrate", "--serial", bench.pty}
                               + options,
                           kHereWaitScale, kHereTimeoutScale, cacheHome);
}

void TestE2eTableCache::repeatAndRecharacterised()
{
    auto owned = std::make_unique<BenchProcess>();
    BenchProcess &bench = *owned;
    if (!startBench(bench, testAddress(170, 10)))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QString cacheHome = dir.filePath(QStringLiteral("repeat"));
    const QStringList allTables{"FACTORY P1_OPEN", "FACTORY P1_SHORT", "FACTORY P1_LOAD", "FACTORY P2_OPEN",
                                "FACTORY P2_SHORT", "FACTORY P2_LOAD", "FACTORY P12_THROUGH"};
    // After the coverage check and the other port's check, the rest in the order of use.
    const QStringList secondPortFirst{"FACTORY P1_OPEN", "FACTORY P2_OPEN", "FACTORY P1_SHORT", "FACTORY P1_LOAD",
                                      "FACTORY P2_SHORT", "FACTORY P2_LOAD", "FACTORY P12_THROUGH"};
    struct Phase
    {
        const char *name;
        const char *fault; // switched on the module before the run
        QStringList requests;
        QString summary;
        QString differing; // the table named as differing from its cached copy
    };
    const Phase phases[] = {
        {"first", "", allTables, "factory tables: 7 downloaded, 0 from the cache", QString()},
        {"repeat", "", {"FACTORY P1_OPEN", "FACTORY P2_OPEN"}, "factory tables: 2 downloaded, 5 from the cache",
         QString()},
        // A repaired port 2: its tables and the through are new, port 1's are as cached.
        {"port-2-recharacterised", "recharacterised-port=2", secondPortFirst,
         "factory tables: 7 downloaded, 0 from the cache", "P2_OPEN"},
        {"recharacterised", "recharacterised", allTables, "factory tables: 7 downloaded, 0 from the cache",
         "P1_OPEN"},
    };
    for (const Phase &phase : phases) {
        if (*phase.fault)
            QVERIFY(bench.control(QStringLiteral("MODULE FAULT ") + QLatin1String(phase.fault)).isEmpty());
        const ProcessRun run = calibrate(bench, cacheHome, {});
        const QString out = run.lines().join('\n');
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(phase.name + out + run.errText()));
        QCOMPARE(run.lines().value(run.lines().size() - 2),
                 QStringLiteral("result: OK \u2014 2-port calibration over 201 points, worst error 0.00000"));
        // Each table once, every port's check table before any other.
        QCOMPARE(tableRequests(bench), phase.requests);
        QCOMPARE(run.lines().filter(QStringLiteral("factory tables: ")), QStringList{phase.summary});
        const QStringList differs = run.lines().filter(QStringLiteral("differs"));
        QCOMPARE(differs, phase.differing.isEmpty()
                              ? QStringList()
                              : QStringList{"  " + phase.differing
                                            + " differs from its cached copy: every cached table of this module is "
                                              "dropped and downloaded again"});
        // Not a terminal: no progress line to take back.
        QVERIFY(!run.out.contains('\r'));

        QString detail;
        const double worst = bench.worstRelativeError(1, kTwoPortKeys, &detail);
        QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(QString::fromLatin1(phase.name) + ": " + detail));
    }
    retired.retire(std::move(owned));
}

void TestE2eTableCache::cacheOffOrUnusable_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("blocked");   // a file stands where the cache folder belongs
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("warnings");

    QTest::newRow("switched-off") << QStringList{"--no-table-cache"} << false
                                  << "factory tables: 3 downloaded (table cache off)" << 0;
    QTest::newRow("folder-not-writable") << QStringList{} << true
                                         << "factory tables: 3 downloaded, 0 from the cache" << 1;
}

void TestE2eTableCache::cacheOffOrUnusable()
{
    QFETCH(QStringList, options);
    QFETCH(bool, blocked);
    QFETCH(QString, summary);
    QFETCH(int, warnings);

    static int row = 0;
    auto owned = std::make_unique<BenchProcess>();
    BenchProcess &bench = *owned;
    if (!startBench(bench, testAddress(170, 20 + row++)))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    const QString cacheHome = dir.filePath(QStringLiteral("off-%1").arg(row));
    const QStringList onePort{"--ports", "1", "--no-verify"};
    if (blocked) {
        QFile blocker(cacheHome);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        // A filled cache that the switched-off run must not take tables from.
        const ProcessRun fill = calibrate(bench, cacheHome, onePort);
        QVERIFY2(fill.exitCode == 0, qPrintable(fill.outText()));
    }

    const ProcessRun run = calibrate(bench, cacheHome, onePort + options);
    const QString out = run.lines().join('\n');
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));
    QCOMPARE(run.lines().value(run.lines().size() - 2),
             QStringLiteral("result: OK \u2014 1-port calibration over 201 points (verification skipped)"));
    QCOMPARE(tableRequests(bench), (QStringList{"FACTORY P1_OPEN", "FACTORY P1_SHORT", "FACTORY P1_LOAD"}));
    QCOMPARE(run.lines().filter(QStringLiteral("factory tables: ")), QStringList{summary});
    const QStringList warningLines = run.lines().filter(QStringLiteral("WARNING"));
    QCOMPARE(warningLines.size(), warnings);
    if (warnings)
        QVERIFY2(warningLines.first().startsWith(QStringLiteral("WARNING: factory table cache not used (cannot create ")),
                 qPrintable(warningLines.first()));
    QVERIFY2(!out.contains(QStringLiteral("ERROR")), qPrintable(out));

    QString detail;
    const double worst = bench.worstRelativeError(1, {"ED,1,1", "ES,1,1", "ER,1,1"}, &detail);
    QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(detail));
    retired.retire(std::move(owned));
}

void TestE2eTableCache::progressOnlyOnATerminal()
{
    // The same run twice at once, on a bench each: its output on a terminal, and into a pipe.
    auto owned = std::make_unique<BenchProcess>();
    auto pipeOwned = std::make_unique<BenchProcess>();
    BenchProcess &bench = *owned;
    BenchProcess &pipeBench = *pipeOwned;
    if (!startBench(bench, testAddress(170, 30)) || !startBench(pipeBench, testAddress(170, 31)))
        QSKIP("bench with VXI-11, portmapper on port 111 and module pty not available");
    // About 0.7 s a table: long enough for progress to be shown.
    QVERIFY(bench.control(QStringLiteral("MODULE FAULT baud=1000000")).isEmpty());
    QVERIFY(pipeBench.control(QStringLiteral("MODULE FAULT baud=1000000")).isEmpty());

    int master = -1, slave = -1;
    char name[256] = {};
    QVERIFY(openpty(&master, &slave, name, nullptr, nullptr) == 0);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio); // the bytes as written, no LF to CR LF
    tcsetattr(slave, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("terminal")));
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QString::fromLatin1(name));
    p.start(toolPath("QUELLIX_ASST_BIN"), {"--selftest", bench.address, "inst0", "--calibrate", "--serial",
                                           bench.pty, "--ports", "1", "--no-verify"});
    QProcess piped;
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("pipe")));
    piped.setProcessEnvironment(env);
    piped.start(toolPath("QUELLIX_ASST_BIN"), {"--selftest", pipeBench.address, "inst0", "--calibrate", "--serial",
                                               pipeBench.pty, "--ports", "1", "--no-verify"});
    QByteArray raw;
    auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            raw.append(buf, int(n));
    };
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(100) && clock.elapsed() < kTerminalRunLimitMs)
        drain();
    drain();
    ::close(slave);
    ::close(master);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(piped.waitForFinished(int(std::max<qint64>(kTerminalRunLimitMs - clock.elapsed(), 1000))));
    QCOMPARE(piped.exitCode(), 0);
    // Into a pipe: the tables came as slowly, and no progress line was written to take back.
    const QByteArray pipedOut = piped.readAllStandardOutput();
    QVERIFY2(!pipedOut.contains('\r'), pipedOut.constData());
    QVERIFY2(pipedOut.contains("\nfactory tables: 3 downloaded, 0 from the cache\n"), pipedOut.constData());
    retired.retire(std::move(owned));
    retired.retire(std::move(pipeOwned));

    const QString text = QString::fromUtf8(raw);
    QVERIFY2(QRegularExpression(QStringLiteral("\r    P1_SHORT: [1-9]\\d*/1202 rows")).match(text).hasMatch(),
             qPrintable(text));
    // What the terminal shows is the plain log: no progress text is left on any line.
    QStringList lines;
    for (const QString &l : text.split(QLatin1Char('\n')))
        lines << rendered(l);
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^    P1_\\w+: \\d+(/\\d+)? rows$"))).isEmpty(),
             qPrintable(lines.join('\n')));
    const QString missing = firstMissingInOrder(lines, {
        lit("Quellix coefficients cover 0.000-9.000 GHz"),
        "    P1_SHORT: 1202 rows downloaded in \\d+\\.\\d\\d s", "    P1_LOAD: 1202 rows downloaded in .*",
        lit("  P1 solved: ") + ".*", lit("factory tables: 3 downloaded, 0 from the cache"), QString(),
        lit("result: OK \u2014 1-port calibration over 201 points (verification skipped)"), QString()});
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + lines.join('\n')));
}

QTEST_GUILESS_MAIN(TestE2eTableCache)
#include "tst_e2e_tablecache.moc"
