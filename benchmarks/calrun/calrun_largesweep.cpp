// A 2-port headless calibration of a 100001-point channel (a common maximum of a VNA; a trace
// reply is then about 4.7 MB) over VXI-11 and over the raw socket: whether it succeeds, how far
// the written arrays are from the bench's true terms, the wall time and the program's peak
// resident memory (its own child, wait4). Usage: calrun_largesweep [POINTS]
#include "benchsupport.h"
#include "tests/support/childrun.h"
#include "tests/support/testnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const QString kAddress = testAddress(170, 95);
constexpr int kDefaultPoints = 100001;
constexpr int kRunTimeoutMs = 30 * 60 * 1000; // a bound only: the run takes well under a minute

// Largest relative difference of the stored arrays from the true terms; -1 on a missing or
// short array. EX is compared with 0 and reports 0.
double worstRelative(benchsupport::Bench &bench, QString *detail)
{
    double worst = 0;
    const QStringList lines = bench.ask(QStringLiteral("COMPARE 1"));
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (f.size() != 4)
            return -1;
        worst = std::max(worst, f.at(3).toDouble());
    }
    *detail = QString::number(lines.size()) + QStringLiteral(" arrays");
    return lines.size() == 12 ? worst : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int points = app.arguments().value(1).toInt() > 1 ? app.arguments().value(1).toInt() : kDefaultPoints;
    QTemporaryDir work;
    const QString config = work.filePath(QStringLiteral("bench.json"));
    QFile json(config);
    if (!json.open(QIODevice::WriteOnly)
        || json.write(QStringLiteral(R"({"preset": "generic-2port", "channels": [{"number": 1, "traces": ["S11", "S21"],
             "points": %1, "sweepTime": 0}]})").arg(points).toUtf8()) < 0)
        return 1;
    json.close();

    std::printf("2-port calibration over %d points; seconds, KiB\n", points);
    std::printf("%-10s %6s %8s %12s %14s  %s\n", "transport", "exit", "wall", "peak RSS", "worst rel err", "result");
    bool ok = true;
    for (const bool vxi11 : {true, false}) {
        benchsupport::Bench bench;
        // Without the core channel the portmapper answers port 0: SICL-LAN and VXI-11 end at
        // once and the run goes over the socket.
        QStringList args{"--config", config, "--module-pty", "--portmapper"};
        if (vxi11)
            args << "--vxi11";
        if (!bench.start(kAddress, args)) {
            std::fprintf(stderr, "calrun_largesweep: the bench did not start on %s (port 111 needs root)\n", qPrintable(kAddress));
            return 1;
        }
        QElapsedTimer timer;
        timer.start();
        const ChildRun run = runProgramInChild(
            QStringLiteral(QUELLIX_ASST_PATH),
            {"--selftest", kAddress, "inst0", "--calibrate", "--serial", bench.pty},
            kRunTimeoutMs, {QStringLiteral("XDG_CACHE_HOME=") + work.filePath(QStringLiteral("cache"))});
        const double wall = timer.elapsed() / 1000.0;
        const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
        const QString result = lines.size() >= 2 ? lines.at(lines.size() - 2) : QString();
        QString detail;
        const double worst = worstRelative(bench, &detail);
        std::printf("%-10s %6d %8.1f %12ld %14.3g  %s (%s)\n", vxi11 ? "VXI-11" : "socket", run.exitCode, wall,
                    run.peakRssKiB, worst, qPrintable(result), qPrintable(detail));
        ok = ok && run.exitCode == 0 && worst >= 0 && worst < 1e-6;
        if (run.exitCode != 0)
            std::fprintf(stderr, "%s\n", run.out.right(2000).constData());
    }
    return ok ? 0 : 1;
}
