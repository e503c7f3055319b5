#pragma once
// What the calibration-run benchmarks share: the bench as a child process with its control
// channel, and the waits a run is bound to make, counted from its log and the bench's log.

#include "engine/calworker.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpSocket>

namespace benchsupport {

struct Bench
{
    QProcess process;
    QTcpSocket control;
    QString pty;

    // "--addr address" and `args`; true once the READY line came and the control channel is up.
    bool start(const QString &address, const QStringList &args)
    {
        process.start(QStringLiteral(QUELLIX_SIM_PATH), QStringList{"--addr", address} + args);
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
        control.connectToHost(QHostAddress(address), m.captured(1).toUShort());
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
inline int mandatedWaitMs(const QStringList &log, const QStringList &commands)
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

// Texts of the commands the VNA received since the last LOG CLEAR.
inline QStringList commandTexts(Bench &bench)
{
    QStringList commands;
    for (const QString &line : bench.ask(QStringLiteral("LOG")))
        commands << line.section(QLatin1Char(' '), 3);
    return commands;
}

// One calibration of `ports` on the bench's channel 1 over VXI-11, in this thread.
struct WorkerRun
{
    bool ok = false;
    QString message;
    qint64 wallMs = 0;
    QStringList log;
};

inline WorkerRun runWorker(const Bench &bench, const QString &address, const QString &ports,
                           bool tableCache = true)
{
    CalJob job;
    job.host = address;
    job.vxiName = QStringLiteral("inst0");
    job.serialPort = bench.pty;
    job.coefSet = QStringLiteral("FACTORY");
    job.ports = ports;
    job.tableCache = tableCache;
    CalWorker worker(job);
    WorkerRun run;
    QObject::connect(&worker, &CalWorker::log, &worker, [&run](const QString &l) { run.log << l; },
                     Qt::DirectConnection);
    QObject::connect(&worker, &CalWorker::finished, &worker,
                     [&run](CalOutcome outcome, const QString &m) {
                         run.ok = outcomeRow(outcome).endedWell;
                         run.message = m;
                     },
                     Qt::DirectConnection);
    QElapsedTimer timer;
    timer.start();
    worker.run();
    run.wallMs = timer.elapsed();
    return run;
}

} // namespace benchsupport
