/*
 * Drives one child process: start() launches it and reads stdout until the ready line shows,
 * stop() asks it to end and falls back to kill(). Calling stop() again on an ended child only
 * reports its exit status.
 */
#include "helperprocess.h"

#include <QElapsedTimer>

QString HelperProcess::start(const QString &program, const QStringList &arguments,
                             const QString &readyPrefix, int timeoutMs)
{
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(program, arguments);
    if (!proc.waitForStarted(timeoutMs))
        return QString();
    // The clock starts after the launch, so both waits together can take twice `timeoutMs`.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (proc.canReadLine()) {
            const QString line = QString::fromLocal8Bit(proc.readLine()).trimmed();
            if (line.startsWith(readyPrefix))
                return line;
        }
        // Checked after the buffered lines, so a child that prints its ready line and exits still
        // counts.
        if (proc.state() != QProcess::Running)
            break;
        // With 5000 ms left this waits 200, with 50 left 50. The floor of 1 matters because a
        // negative time would wait for ever.
        proc.waitForReadyRead(static_cast<int>(qBound(qint64(1), timeoutMs - timer.elapsed(), qint64(200))));
    }
    stop();
    return QString();
}

int HelperProcess::stop(int timeoutMs)
{
    if (proc.state() != QProcess::NotRunning) {
        proc.terminate();
        if (!proc.waitForFinished(timeoutMs)) {
            kill();
            return -1;
        }
    }
    return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
}

void HelperProcess::kill()
{
    if (proc.state() == QProcess::NotRunning)
        return;
    proc.kill();
    proc.waitForFinished(2000);
}

QString HelperProcess::errorOutput()
{
    return QString::fromLocal8Bit(proc.readAllStandardError());
}
