// Wall time of whole calibration runs on the bench with zero sweep time, against the sum of
// the waits such a run must make (settles, sleeps, the module's open settle), as a ratio.
// The waits are counted from the run's own log and the bench's command log, so retries or a
// different path are accounted for. Usage: calrun_overhead [runs] [--ports LIST] [--socket]
#include "benchsupport.h"
#include "engine/calworker.h"
#include "tests/support/testnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>

namespace {

const QString kAddress = testAddress(30, 70);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int runs = 3;
    QString ports = QStringLiteral("1,2");
    bool vxi11 = !args.contains(QStringLiteral("--socket"));
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--ports") && i + 1 < args.size())
            ports = args.at(++i);
        else if (args.at(i).toInt() > 0)
            runs = args.at(i).toInt();
    }

    benchsupport::Bench bench;
    QStringList benchArgs{"--sweep-time", "0", "--preset", "generic-4port", "--module-pty", "--portmapper"};
    if (vxi11)
        benchArgs << "--vxi11";
    if (!bench.start(kAddress, benchArgs)) {
        std::fprintf(stderr, "calrun_overhead: the bench did not start on %s (port 111 needs root)\n", qPrintable(kAddress));
        return 1;
    }

    std::printf("calibration run overhead: ports %s, %s, zero sweep time, %d runs\n",
                qPrintable(ports), vxi11 ? "VXI-11" : "socket", runs);
    std::printf("%8s %10s %10s %10s %8s\n", "run", "wall ms", "waits ms", "own ms", "ratio");
    QVector<double> ratios;
    for (int r = 1; r <= runs; ++r) {
        bench.ask(QStringLiteral("LOG CLEAR"));
        const benchsupport::WorkerRun run = benchsupport::runWorker(bench, kAddress, ports);
        const qint64 wall = run.wallMs;
        if (!run.ok) {
            std::fprintf(stderr, "run %d failed: %s\n", r, qPrintable(run.message));
            return 1;
        }
        const int waits = benchsupport::mandatedWaitMs(run.log, benchsupport::commandTexts(bench));
        const double ratio = double(wall) / waits;
        ratios << ratio;
        std::printf("%8d %10lld %10d %10lld %8.3f\n", r, static_cast<long long>(wall), waits,
                    static_cast<long long>(wall - waits), ratio);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median wall/waits ratio %.3f (the run's own cost is %.1f%% of the mandated waits)\n",
                ratios.at(ratios.size() / 2), (ratios.at(ratios.size() / 2) - 1.0) * 100.0);
    return 0;
}
