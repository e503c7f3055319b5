// Calibration runs with the bench's module paced at its real line rate (115200 baud), against
// what such a run cannot avoid: the mandated waits plus the line time of the factory tables it
// must download (every distinct table on a first run and on a module re-characterised under
// the same identity, whole or one port of it; on a repeat the check table of every port). The
// cache lives in a folder of this program's own. Usage: calrun_realrate [--skip-4port]
#include "benchsupport.h"
#include "engine/calworker.h"
#include "module/serialcal.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"
#include "tests/support/testnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString kAddress = testAddress(170, 90);
constexpr int kBaud = 115200;
constexpr int kSeed = 1; // the bench's default, so the stream sizes below are the bench's

// Seconds the module needs to send the table stream of `name` at the line rate (8N1).
double lineSeconds(const sim::ModuleModel &model, const QString &name)
{
    std::size_t bytes = 0;
    sim::ModuleModel copy(kSeed);
    copy.setFaults(model.faults());
    for (const std::string &line : sim::ModuleServer::respond(copy, ":COEFF:GET? FACTORY " + name.toStdString()))
        bytes += line.size() + 2;
    return bytes * 10.0 / kBaud;
}

// What a repeat run must download: the first table of every port, its check against the cache.
QStringList checkTables(const QVector<int> &ports)
{
    QStringList names;
    for (int p : ports)
        names << SerialCal::coefficientName(QLatin1String(ModuleStandard::kOpen), p);
    return names;
}

double streamSeconds(const sim::ModuleModel &model, const QStringList &names)
{
    double s = 0;
    for (const QString &t : names)
        s += lineSeconds(model, t);
    return s;
}

QStringList distinctTables(const QVector<int> &ports)
{
    QStringList names;
    for (int p : ports)
        for (const char *s : {ModuleStandard::kOpen, ModuleStandard::kShort, ModuleStandard::kLoad})
            names << SerialCal::coefficientName(QLatin1String(s), p);
    for (int i = 0; i < ports.size(); ++i)
        for (int j = i + 1; j < ports.size(); ++j)
            names << SerialCal::coefficientName(QLatin1String(ModuleStandard::kThrough), ports[i], ports[j]);
    return names;
}

struct RunFigures
{
    bool ok = false;
    qint64 wallMs = 0;
    int waitsMs = 0;
    QString tablesLine;
};

RunFigures calibrate(benchsupport::Bench &bench, const QString &ports, bool tableCache)
{
    bench.ask(QStringLiteral("LOG CLEAR"));
    const benchsupport::WorkerRun run = benchsupport::runWorker(bench, kAddress, ports, tableCache);
    RunFigures f;
    f.ok = run.ok;
    f.wallMs = run.wallMs;
    f.waitsMs = benchsupport::mandatedWaitMs(run.log, benchsupport::commandTexts(bench));
    f.tablesLine = run.log.filter(QStringLiteral("factory tables: ")).value(0);
    return f;
}

bool report(const char *name, const RunFigures &f, double unavoidableLineS, double goal)
{
    const double limit = f.waitsMs / 1000.0 + unavoidableLineS;
    const double ratio = f.wallMs / 1000.0 / limit;
    std::printf("%-22s %8.2f %8.2f %8.2f %8.3f %6.2f  %s\n", name, f.wallMs / 1000.0, f.waitsMs / 1000.0,
                unavoidableLineS, ratio, goal, qPrintable(f.tablesLine));
    return f.ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool fourPort = !app.arguments().contains(QStringLiteral("--skip-4port"));
    QTemporaryDir cacheHome;
    qputenv("XDG_CACHE_HOME", cacheHome.path().toLocal8Bit());

    benchsupport::Bench bench;
    if (!bench.start(kAddress,
                     {"--sweep-time", "0", "--preset", "generic-4port", "--module-pty", "--portmapper", "--vxi11",
                      "--fault", QStringLiteral("module-baud=%1").arg(kBaud)})) {
        std::fprintf(stderr, "calrun_realrate: the bench did not start on %s (port 111 needs root)\n", qPrintable(kAddress));
        return 1;
    }
    sim::ModuleModel model(kSeed);
    const QStringList two = distinctTables({1, 2});
    const double allTwo = streamSeconds(model, two);
    const double checkTwo = streamSeconds(model, checkTables({1, 2}));

    std::printf("calibration runs, module at %d baud, VXI-11, zero sweep time; seconds\n", kBaud);
    std::printf("%-22s %8s %8s %8s %8s %6s\n", "run", "wall", "waits", "tables", "ratio", "goal");
    bool ok = true;
    ok &= report("2-port, cache off", calibrate(bench, QStringLiteral("1,2"), false), allTwo, 1.05);
    ok &= report("2-port first", calibrate(bench, QStringLiteral("1,2"), true), allTwo, 1.05);
    ok &= report("2-port repeat", calibrate(bench, QStringLiteral("1,2"), true), checkTwo, 1.15);
    bench.ask(QStringLiteral("MODULE FAULT recharacterised-port=2"));
    model.applyFault("recharacterised-port", "2");
    ok &= report("2-port port 2 repaired", calibrate(bench, QStringLiteral("1,2"), true), streamSeconds(model, two),
                 1.05);
    bench.ask(QStringLiteral("MODULE FAULT recharacterised-port=0"));
    bench.ask(QStringLiteral("MODULE FAULT recharacterised"));
    model.applyFault("recharacterised-port", "0");
    model.applyFault("recharacterised", "");
    ok &= report("2-port recharacterised", calibrate(bench, QStringLiteral("1,2"), true), streamSeconds(model, two),
                 1.05);
    bench.ask(QStringLiteral("MODULE FAULT recharacterised=off"));

    if (fourPort) {
        sim::ModuleModel first(kSeed);
        const double allFour = streamSeconds(first, distinctTables({1, 2, 3, 4}));
        const double checkFour = streamSeconds(first, checkTables({1, 2, 3, 4}));
        // The 2-port runs left the first characterisation's P1_OPEN cached under another
        // characterisation: this run is a first run for the four ports.
        const RunFigures f1 = calibrate(bench, QStringLiteral("1,2,3,4"), true);
        const RunFigures f2 = calibrate(bench, QStringLiteral("1,2,3,4"), true);
        ok &= report("4-port first", f1, allFour, 1.05);
        ok &= report("4-port repeat", f2, checkFour, 1.15);
        std::printf("4-port repeat / 4-port first: %.3f\n", double(f2.wallMs) / f1.wallMs);
    }
    if (!ok)
        std::fprintf(stderr, "calrun_realrate: a run failed\n");
    return ok ? 0 : 1;
}
