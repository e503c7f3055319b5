// Wall time of whole calibration runs on the bench with zero sweep time, against the sum of
// the waits such a run must make (settles, sleeps, the module's open settle), as a ratio.
// The waits are counted from the run's own log and the bench's command log, so retries or a
// different path are accounted for. Usage: calrun_overhead [runs] [--ports LIST] [--socket]
#include "engine/calworker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>

namespace {

const char kAddress[] = "127.0.30.70";

struct Bench
{
    QProcess process;
    QTcpSocket control;
    QString pty;

    bool start(bool vxi11)
    {
        QStringList args{"--addr", kAddress, "--sweep-time", "0", "--preset", "generic-4port",
                         "--module-pty", "--portmapper"};
        if (vxi11)
            args << "--vxi11";
        process.start(QStringLiteral(QUELLIX_SIM_PATH), args);
        if (!process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 50 && !process.canReadLine(); ++i)
            process.waitForReadyRead(200);
        const QString ready = QString::fromLatin1(process.readLine());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("control=(\\d+) .*pty=(\\S+)")).match(ready);
        if (!m.hasMatch())
            return false;
        pty = m.captured(2);
        control.connectToHost(QHostAddress(QString::fromLatin1(kAddress)), m.captured(1).toUShort());
        return control.waitForConnected(3000);
    }

    QStringList ask(const QString &command)
    {
        QStringList lines;
        control.write(command.toLatin1() + '\n');
        control.waitForBytesWritten(3000);
        for (;;) {
            while (!control.canReadLine())
                if (!control.waitForReadyRead(10000))
                    return lines;
            const QString line = QString::fromLatin1(control.readLine()).trimmed();
            if (line == QLatin1String("OK") || line.startsWith(QLatin1String("ERR")))
                return lines;
            lines << line;
        }
    }

    ~Bench()
    {
        control.abort();
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
};

// Milliseconds the run had to wait, from what it logged and what the instrument received.
int mandatedWaitMs(const QStringList &log, const QStringList &commands)
{
    int ms = 200 + 300 + 250; // module open settle, trigger set-up, data-updating pause
    for (const QString &line : log) {
        if (QRegularExpression(QStringLiteral("^  P\\d (OPEN|SHORT|LOAD) \\.\\.\\.$")).match(line).hasMatch())
            ms += 300; // module settle per standard
        else if (line.contains(QLatin1String(", retry ")))
            ms += 1500;
        else if (QRegularExpression(QStringLiteral("^  THRU \\d-\\d( \\(for the enhanced-response term\\))? \\.\\.\\.$")).match(line).hasMatch())
            ms += 300; // through settle
        else if (line == QLatin1String("writing coefficients ..."))
            ms += 200 + 800; // method applied; calibration stored before *OPC?
        else if (line.contains(QLatin1String(" worst |dS")))
            ms += 800; // verification settle
    }
    ms += 120 * commands.count(QStringLiteral("TRIG:SING")); // after each sweep
    return ms;
}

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

    Bench bench;
    if (!bench.start(vxi11)) {
        std::fprintf(stderr, "calrun_overhead: the bench did not start on %s (port 111 needs root)\n", kAddress);
        return 1;
    }

    std::printf("calibration run overhead: ports %s, %s, zero sweep time, %d runs\n",
                qPrintable(ports), vxi11 ? "VXI-11" : "socket", runs);
    std::printf("%8s %10s %10s %10s %8s\n", "run", "wall ms", "waits ms", "own ms", "ratio");
    QVector<double> ratios;
    for (int r = 1; r <= runs; ++r) {
        bench.ask(QStringLiteral("LOG CLEAR"));
        CalJob job;
        job.host = QString::fromLatin1(kAddress);
        job.vxiName = QStringLiteral("inst0");
        job.serialPort = bench.pty;
        job.coefSet = QStringLiteral("FACTORY");
        job.ports = ports;
        CalWorker worker(job);
        QStringList log;
        bool ok = false;
        QString message;
        QObject::connect(&worker, &CalWorker::log, &worker, [&log](const QString &l) { log << l; },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::finished, &worker,
                         [&](bool o, const QString &m) { ok = o; message = m; }, Qt::DirectConnection);
        QElapsedTimer timer;
        timer.start();
        worker.run();
        const qint64 wall = timer.elapsed();
        if (!ok) {
            std::fprintf(stderr, "run %d failed: %s\n", r, qPrintable(message));
            return 1;
        }
        QStringList commands;
        for (const QString &line : bench.ask(QStringLiteral("LOG")))
            commands << line.section(QLatin1Char(' '), 3);
        const int waits = mandatedWaitMs(log, commands);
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
