#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Bounds that only end a child that never gets ready or never ends: on a loaded CI machine under
// the sanitizer a bench took 9 s to its ready line (0.4 s alone), and its exit is as slow.
inline constexpr int kChildReadyTimeoutMs = 60000;
inline constexpr int kChildStopTimeoutMs = 30000;

// A child process a test starts, waits for and stops by its own PID, every wait bounded.
class HelperProcess
{
public:
    HelperProcess() = default;
    ~HelperProcess() { stop(); }
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // Starts `program` and waits up to `timeoutMs` for a stdout line starting with `readyPrefix`
    // (an empty prefix takes the first line as it is); returns that line, or an empty text (the
    // process then stopped) when none came.
    QString start(const QString &program, const QStringList &arguments, const QString &readyPrefix,
                  int timeoutMs = kChildReadyTimeoutMs);
    // SIGTERM, then up to `timeoutMs` before SIGKILL: the exit code, or -1 when the process
    // crashed or had to be killed.
    int stop(int timeoutMs = kChildStopTimeoutMs);
    void kill();
    qint64 pid() const { return proc.processId(); }
    QString errorOutput();
    QProcess &process() { return proc; }

private:
    QProcess proc;
};
