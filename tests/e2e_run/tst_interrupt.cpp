// An interrupt during a calibration is a stop: the program still puts the instrument and the
// module back and then exits non-zero; a second interrupt ends it at once.
#include "tests/support/benchprocess.h"
#include "tests/support/boundsocket.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Reached once the settings are recorded, the module states read and the instrument changed.
const QString kMidRun = QStringLiteral("  P1 SHORT ...");
constexpr int kRunMs = 120000;

// Waits until `source` holds `marker`, the process still running; bounded by kRunMs.
template <typename Read>
bool waitFor(QProcess &p, const QString &marker, Read source)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kRunMs && p.state() == QProcess::Running) {
        if (source().contains(marker))
            return true;
        p.waitForReadyRead(100);
    }
    return false;
}

} // namespace

class TestInterrupt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void headlessStops_data();
    void headlessStops();
    void stopWhileConnecting();
    void runPlanStops();

private:
    bool startBench(BenchProcess &bench, const QString &address);
    QTemporaryDir dir;
};

void TestInterrupt::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
    QVERIFY(dir.isValid());
}

bool TestInterrupt::startBench(BenchProcess &bench, const QString &address)
{
    QString why;
    if (!bench.start(address, {"--portmapper", "--module-pty"}, &why) || bench.pty.isEmpty()) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    // A state the run changes and must put back.
    bench.control(QStringLiteral("MODULE SET 4 SHORT"));
    return true;
}

void TestInterrupt::headlessStops_data()
{
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("twice");
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("second SIGINT") << int(SIGINT) << true;
}

void TestInterrupt::headlessStops()
{
    QFETCH(int, sig);
    QFETCH(bool, twice);
    static int row = 0;
    BenchProcess bench;
    if (!startBench(bench, testAddress(120, 10 + row++)))
        QSKIP("bench with portmapper and module pty not available");
    const QStringList before = bench.settings();
    const QString moduleBefore = bench.moduleStates();

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS"));
    p.setProcessEnvironment(env);
    p.start(toolPath("QUELLIX_ASST_BIN"),
            {"--selftest", bench.address, "--calibrate", "--serial", bench.pty});
    QVERIFY(p.waitForStarted(5000));
    QByteArray out;
    QVERIFY2(waitFor(p, kMidRun, [&] { return QString::fromUtf8(out += p.readAllStandardOutput()); }),
             out.constData());
    if (twice) {
        // The run's next command waits at the bench, so both signals come while the run is
        // still changing the instrument: a stop alone would end it within milliseconds.
        bench.control(QStringLiteral("FAULT SET hold-at=1"));
        QElapsedTimer held;
        held.start();
        while (bench.control(QStringLiteral("HOLD?")) != QStringList{QStringLiteral("1")} && held.elapsed() < 5000)
            QThread::msleep(10);
    }
    ::kill(static_cast<pid_t>(p.processId()), sig);
    if (twice) {
        QThread::msleep(300); // two signals sent at once may arrive as one
        ::kill(static_cast<pid_t>(p.processId()), sig);
    }
    QVERIFY(p.waitForFinished(kRunMs));
    if (twice)
        bench.control(QStringLiteral("RELEASE"));
    out += p.readAllStandardOutput();
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    bench.waitQuiet();

    if (twice) {
        // Ended by the signal itself, before the run could print its result.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QVERIFY2(lines.filter(QStringLiteral("result: ")).isEmpty(), out.constData());
        // ... but not before saying what the operator has to check.
        const QString err = QString::fromUtf8(p.readAllStandardError());
        const QString found = lines.filter(QStringLiteral("Quellix port states: ")).value(0).mid(21);
        QVERIFY2(!found.isEmpty() && err.contains(QStringLiteral("Quellix port states may be left changed"))
                     && err.contains(QStringLiteral("(the Quellix ports were found at %1)").arg(found)),
                 qPrintable(err));
        return;
    }
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(lines.mid(lines.size() - 3), (QStringList{QString(), "result: FAILED \u2014 stopped", QString()}));
    // Before it, where the record of the stopped run went.
    QVERIFY2(lines.value(lines.size() - 4).startsWith(QLatin1String("calibration record: ")), out.constData());
    QCOMPARE(lines.value(lines.size() - 5), QStringLiteral("Calibration stopped by user."));
    QCOMPARE(bench.settings(), before);
    QCOMPARE(bench.moduleStates(), moduleBefore);
}

// While the link is being opened (a portmapper that never answers: each attempt would wait its
// 15 s): the signal ends the run at once, stopped, with nothing said of the instrument.
void TestInterrupt::stopWhileConnecting()
{
    const QString host = testAddress(120, 40);
    const int mute = boundSocket(host.toStdString(), 111, SOCK_DGRAM);
    if (mute < 0)
        QSKIP("binding UDP port 111 needs root");
    QProcess p;
    p.start(toolPath("QUELLIX_ASST_BIN"), {"--selftest", host, "--calibrate", "--serial", "/nonexistent"});
    QVERIFY(p.waitForStarted(5000));
    QByteArray out;
    QVERIFY2(waitFor(p, QStringLiteral("  trying "), [&] { return QString::fromUtf8(out += p.readAllStandardOutput()); }),
             out.constData());
    QElapsedTimer stopping;
    stopping.start();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    const bool ended = p.waitForFinished(kRunMs);
    const qint64 took = stopping.elapsed();
    ::close(mute);
    QVERIFY(ended);
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    out += p.readAllStandardOutput();
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(lines.mid(lines.size() - 3), (QStringList{QString(), "result: FAILED \u2014 stopped", QString()}));
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^ERROR: |not reached"))).isEmpty(), out.constData());
    QVERIFY2(lines.contains(QStringLiteral("Calibration stopped by user.")), out.constData());
}

void TestInterrupt::runPlanStops()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(120, 20)))
        QSKIP("bench with portmapper and module pty not available");
    const QStringList before = bench.settings();

    const QString logPath = dir.filePath(QStringLiteral("runplan.log"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELLIX_LOG"), logPath);
    env.insert(QStringLiteral("QUELLIX_EXTRA_PORTS"), bench.pty);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(toolPath("QUELLIX_ASST_BIN"), {"--run-plan", "--host", bench.address});
    QVERIFY(p.waitForStarted(5000));
    auto log = [&] {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    QVERIFY2(waitFor(p, kMidRun, log), qPrintable(log()));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(kRunMs));
    bench.waitQuiet();

    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QStringList lines = log().split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(QStringLiteral("Calibration stopped")), qPrintable(log()));
    QCOMPARE(bench.settings(), before);
    // The window's module poll releases every port whenever no item runs, so the states may
    // not stay as found; the run's own write-back is what must have happened.
    QVERIFY2(bench.control(QStringLiteral("MODULE LOG?")).contains(QStringLiteral(":PORT 4 SHORT")),
             qPrintable(bench.control(QStringLiteral("MODULE LOG?")).join('\n')));
}

QTEST_GUILESS_MAIN(TestInterrupt)
#include "tst_interrupt.moc"
