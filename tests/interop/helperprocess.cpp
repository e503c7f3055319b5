/*
 * Starts helper programs for tests and keeps each wait on them bounded. A long-running helper
 * counts as ready once it prints a line with the agreed prefix, and that line goes back to the
 * caller; the bench starter reads its port numbers out of it. Short programs are instead run to
 * their end for their output.
 */
#include "helperprocess.h"

#include <QElapsedTimer>
#include <QRegularExpression>

QString HelperProcess::start(const QString &program, const QStringList &arguments,
                             const QString &readyPrefix, int timeoutMs)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return QString();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Buffered lines are read before the state is looked at, so a ready line from a process
        // that has just exited still counts. Lines before the ready line are dropped.
        while (process.canReadLine()) {
            const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
            if (line.startsWith(readyPrefix))
                return line;
        }
        if (process.state() != QProcess::Running)
            break;
        process.waitForReadyRead(200);
    }
    stop();
    return QString();
}

void HelperProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // A polite request comes first and a kill after 5 s, so this blocks for about 7 s at most.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

QString HelperProcess::errorOutput()
{
    return QString::fromLocal8Bit(process.readAllStandardError());
}

QString runToEnd(const QString &program, const QStringList &arguments, int timeoutMs,
                 int *exitCode)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForStarted(5000))
        return QString();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    // A killed or crashed program gives -1. When the program never started, exitCode is left
    // untouched.
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

bool BenchProcess::start(const QString &addr, const QStringList &extra, QString *why)
{
    const QString bin = qEnvironmentVariable("QUELLIX_SIM_BIN");
    if (bin.isEmpty()) {
        *why = "QUELLIX_SIM_BIN is not set";
        return false;
    }
    address = addr;
    const QString ready = process.start(
        bin, QStringList{"--addr", addr, "--scpi-port", "0", "--vxi11", "--portmapper"} + extra,
        "QUELLIX-SIM READY");
    if (ready.isEmpty()) {
        *why = "the bench did not start: " + process.errorOutput();
        return false;
    }
    // A field that the ready line lacks comes out as 0, because an empty capture converts to 0.
    const auto field = [&ready](const char *name) {
        const QRegularExpression re(QStringLiteral("\\b%1=(\\d+)").arg(name));
        return quint16(re.match(ready).captured(1).toUInt());
    };
    scpi = field("scpi");
    control = field("control");
    vxi11 = field("vxi11");
    pmap = field("pmap");
    return true;
}
