#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A helper process a test starts, waits for and stops by its own PID, every wait bounded.
class HelperProcess
{
public:
    HelperProcess() = default;
    ~HelperProcess() { stop(); }
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // Starts `program` and waits up to `timeoutMs` for a stdout line starting with `readyPrefix`;
    // returns that line, or an empty text (the process then stopped) when none came.
    QString start(const QString &program, const QStringList &arguments, const QString &readyPrefix,
                  int timeoutMs = 10000);
    void stop();
    qint64 pid() const { return process.processId(); }
    QString errorOutput();

private:
    QProcess process;
};

// Runs a program to its end (killed after `timeoutMs`); stdout, or "" when it did not start.
QString runToEnd(const QString &program, const QStringList &arguments, int timeoutMs = 30000,
                 int *exitCode = nullptr);

// The bench started with --portmapper and --vxi11, with its READY line's fields.
struct BenchProcess
{
    HelperProcess process;
    QString address;
    quint16 scpi = 0, control = 0, vxi11 = 0, pmap = 0;

    // False with the reason in `why` when the bench could not be started.
    bool start(const QString &address, const QStringList &extra, QString *why);
};
