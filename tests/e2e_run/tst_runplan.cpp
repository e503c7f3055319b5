// The unattended run end to end: quellix-asst --run-plan calibrates every channel of the bench
// through the real links, with the run log in the QUELLIX_LOG file. The run that succeeds is the
// program's own at its real waits; the runs that end otherwise are the same run in this process
// at scaled waits (what they say and leave is the point, not how long they take).
#include "tests/support/benchconfigs.h"
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QApplication>
#include <QtTest>

#include <unistd.h>

namespace {

// Index of the first line that starts with prefix, or -1.
int indexStarting(const QStringList &lines, const QString &prefix)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(prefix))
            return i;
    return -1;
}

struct PlanRun
{
    int exitCode = -1;
    bool finished = false;
    QStringList log;
    QStringList out; // stdout, line by line
    QString stderrText;
};

// The console shows what the log gets, as it comes, and then the result line.
void checkConsole(const PlanRun &run, const QString &result)
{
    const QString all = run.out.join(QLatin1Char('\n'));
    QVERIFY2(run.out.size() >= 3, qPrintable(all));
    // The log, then where each item's record went, then the result.
    const int items = run.log.filter(QRegularExpression(QStringLiteral("^---- calibrating CH"))).size();
    const int end = run.out.size() - 3 - items;
    QVERIFY2(items > 0 && end >= 0, qPrintable(all));
    for (const QString &line : run.out.mid(end, items)) {
        QVERIFY2(line.startsWith(QLatin1String("calibration record: ")), qPrintable(all));
        QVERIFY2(QFileInfo(line.mid(20) + QStringLiteral("/calibration.json")).isFile(), qPrintable(line));
    }
    QCOMPARE(run.out.mid(0, end) + QStringList{QString()}, run.log);
    QCOMPARE(run.out.at(run.out.size() - 3), QString());
    QVERIFY2(run.out.at(run.out.size() - 2).startsWith(result), qPrintable(all));
    QCOMPARE(run.out.last(), QString());
}


} // namespace

class TestRunPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoChannelsWithWarmingModule();
    void secondOfThreeFails();
    void skippedChannelIsPartial();

private:
    bool startBench(BenchProcess &bench, const QString &address, const QStringList &args,
                    const QString &json = QString());
    enum class Where { Program, HereScaled };
    PlanRun runPlan(const BenchProcess &bench, Where where);

    QTemporaryDir dir;
};

void TestRunPlan::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
}

bool TestRunPlan::startBench(BenchProcess &bench, const QString &address, const QStringList &args,
                             const QString &json)
{
    QStringList all{QStringLiteral("--module-pty")};
    // The window's address field is all --run-plan sets, so SICL-LAN is tried first: with the
    // portmapper it answers, without it every connection waits out the VXI-11 attempts.
    if (geteuid() == 0)
        all << QStringLiteral("--vxi11") << QStringLiteral("--portmapper");
    all << args;
    if (!json.isEmpty()) {
        QFile file(dir.filePath(address + QStringLiteral(".json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(json.toUtf8()) < 0)
            return false;
        file.close();
        all << QStringLiteral("--config") << file.fileName();
    }
    QString why;
    if (!bench.start(address, all, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    return !bench.pty.isEmpty();
}

PlanRun TestRunPlan::runPlan(const BenchProcess &bench, Where where)
{
    const QString logPath = dir.filePath(bench.address + QStringLiteral(".log"));
    const QStringList arguments{QStringLiteral("--run-plan"), QStringLiteral("--host"), bench.address};
    PlanRun run;
    if (where == Where::HereScaled) {
        qputenv("QUELLIX_LOG", logPath.toLocal8Bit());
        qputenv("QUELLIX_EXTRA_PORTS", bench.pty.toLocal8Bit());
        const ProcessRun here = runPlanHere(arguments);
        qunsetenv("QUELLIX_LOG");
        qunsetenv("QUELLIX_EXTRA_PORTS");
        run.finished = here.started && here.finished;
        run.exitCode = here.exitCode;
        run.stderrText = QString::fromLocal8Bit(here.err);
        run.out = QString::fromUtf8(here.out).split(QLatin1Char('\n'));
    } else {
        const QString config = dir.filePath(bench.address + QStringLiteral(".config"));
        QDir().mkpath(config);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELLIX_LOG"), logPath);
        env.insert(QStringLiteral("QUELLIX_EXTRA_PORTS"), bench.pty);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(bench.address + QStringLiteral(".cache")));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));

        QProcess p;
        p.setProcessEnvironment(env);
        p.start(toolPath("QUELLIX_ASST_BIN"), arguments);
        run.finished = p.waitForFinished(600000);
        if (!run.finished) {
            p.kill();
            p.waitForFinished(2000);
        }
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
        run.out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    }
    QFile file(logPath);
    if (file.open(QIODevice::ReadOnly))
        run.log = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return run;
}

void TestRunPlan::twoChannelsWithWarmingModule()
{
    // A module far from stable: the unattended run allows that, and each item says so.
    BenchProcess bench;
    QVERIFY(startBench(bench, testAddress(61, 20),
                       {QStringLiteral("--preset"), QStringLiteral("generic-2ch"), QStringLiteral("--fault"),
                        QStringLiteral("warming=600")}));
    const PlanRun run = runPlan(bench, Where::Program);
    QVERIFY2(run.finished, "the unattended run did not end");
    QCOMPARE(run.exitCode, 0);

    const QStringList &log = run.log;
    const QString all = log.join(QLatin1Char('\n'));
    QCOMPARE(log.last(), QString()); // every line ends in a line feed
    // The read first says which transports it tries (as root SICL-LAN links at once).
    QCOMPARE(log.value(0), "  trying SICL-LAN (device 9,17) at " + bench.address + " ...");
    const int read = indexStarting(log, QStringLiteral("Instrument settings read: "));
    QVERIFY2(read > 0 && log.mid(0, read).filter(QRegularExpression("^  (trying|\\S+ \\(\\S+ \\S+\\): )")).size() == read,
             qPrintable(all));
    QCOMPARE(log.mid(read, 6), (QStringList{
        "Instrument settings read: 2 channel(s), 10 calibration item(s)",
        QString::fromUtf8("  CH1 · full calibration"),
        QString::fromUtf8("    ports 1,2 · 201 pts · IFBW 1000 Hz · 0.010-6.000 GHz"),
        QString::fromUtf8("  CH2 · single-port calibration only"),
        QString::fromUtf8("    ports 2 · 101 pts · IFBW 100 Hz · 1.000-3.000 GHz"),
        "Starting calibration of 2 channel(s)"}));
    QCOMPARE(log.at(read + 6), QStringLiteral("---- calibrating CH1 (ports 1,2) ----"));
    const int ch1Done = indexStarting(log, QStringLiteral("CH1 done: 2-port calibration"));
    QVERIFY2(ch1Done > 6, qPrintable(all));
    QCOMPARE(log.value(ch1Done + 1), QStringLiteral("---- calibrating CH2 (ports 2) ----"));
    // The second item checks port 2's OPEN against the copy the first item kept, then uses the rest.
    QCOMPARE(log.mid(0, ch1Done).filter(QStringLiteral("factory tables: ")),
             QStringList{"factory tables: 7 downloaded, 0 from the cache"});
    QCOMPARE(log.mid(ch1Done).filter(QStringLiteral("factory tables: ")),
             QStringList{"factory tables: 1 downloaded, 2 from the cache"});
    QVERIFY2(log.at(log.size() - 2).startsWith(QStringLiteral("Calibration complete: 1-port calibration over 101 points")),
             qPrintable(all));
    QVERIFY2(!all.contains(QStringLiteral("ERROR")), qPrintable(all));
    const QStringList warnings = log.filter(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 2);
    for (const QString &w : warnings)
        QVERIFY2(w.startsWith(QStringLiteral("WARNING: the Quellix temperature is not stable yet (")), qPrintable(w));
    checkConsole(run, QStringLiteral("result: OK \u2014 1-port calibration over 101 points"));

    bool ok = false;
    QVERIFY(bench.control(QStringLiteral("CAL 1"), &ok).value(0).startsWith(
        QStringLiteral("METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1")));
    QVERIFY(ok);
    QVERIFY(bench.control(QStringLiteral("CAL 2")).value(0).contains(QStringLiteral("ENABLED 1")));
    QVERIFY(bench.moduleStates().contains(QStringLiteral("1:NONE 2:NONE 3:NONE 4:NONE")));
}

void TestRunPlan::secondOfThreeFails()
{
    BenchProcess bench;
    // The first channel's data is frozen: that item is skipped, which does not end the run;
    // the second sweeps past the module's data and fails, which does.
    QVERIFY(startBench(bench, testAddress(61, 21), {QStringLiteral("--fault"), QStringLiteral("frozen=1")},
                       threeSinglePortChannels(2)));
    const PlanRun run = runPlan(bench, Where::HereScaled);
    QVERIFY2(run.finished, "the unattended run did not end");
    QCOMPARE(run.exitCode, 1); // an unattended caller learns that the plan was not done

    const QString all = run.log.join(QLatin1Char('\n'));
    QVERIFY2(indexStarting(run.log, QStringLiteral("CH1 done: channel 1 skipped")) > 0, qPrintable(all));
    QVERIFY(run.log.contains(QStringLiteral("---- calibrating CH2 (ports 1) ----")));
    QVERIFY(!run.log.contains(QStringLiteral("---- calibrating CH3 (ports 1) ----")));
    QVERIFY(indexStarting(run.log, QStringLiteral("ERROR: ")) > 0);
    QVERIFY2(run.log.at(run.log.size() - 2).startsWith(QStringLiteral("Calibration failed: ")), qPrintable(all));
    QCOMPARE(bench.control(QStringLiteral("CAL 3")).value(0), QStringLiteral("METHOD NONE"));
    checkConsole(run, QStringLiteral("result: FAILED \u2014 "));
}

void TestRunPlan::skippedChannelIsPartial()
{
    // Every item ends well, but the first only because its frozen channel was skipped.
    BenchProcess bench;
    QVERIFY(startBench(bench, testAddress(120, 21), {QStringLiteral("--fault"), QStringLiteral("frozen=1")},
                       threeSinglePortChannels()));
    const PlanRun run = runPlan(bench, Where::HereScaled);
    QVERIFY2(run.finished, "the unattended run did not end");
    const QString all = run.log.join(QLatin1Char('\n'));
    QVERIFY2(run.log.at(run.log.size() - 2).startsWith(QStringLiteral("Calibration partly done: ")), qPrintable(all));
    QCOMPARE(run.exitCode, 3);
    checkConsole(run, QStringLiteral("result: PARTIAL \u2014 "));
    QCOMPARE(bench.control(QStringLiteral("CAL 1")).value(0), QStringLiteral("METHOD NONE"));
    QVERIFY(bench.control(QStringLiteral("CAL 3")).value(0).contains(QStringLiteral("ENABLED 1")));
}

int main(int argc, char *argv[])
{
    // The window's settings of the runs in this process stay the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quellix"));
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
    TestRunPlan test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runplan.moc"
