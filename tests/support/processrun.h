#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// One program run to its end, killed when it outlasts its time.
struct ProcessRun
{
    bool started = false;
    bool finished = false; // ended by itself within the time
    int exitCode = -1;     // -1 unless it exited normally within the time
    QByteArray out;
    QByteArray err;

    // stdout as UTF-8 text, split at every LF (a last empty entry after a final LF).
    QStringList lines() const { return QString::fromUtf8(out).split(QLatin1Char('\n')); }
    QString outText() const { return QString::fromLocal8Bit(out); }
    QString errText() const { return QString::fromLocal8Bit(err); }
};

// A run as tests compare it: one that outlasted its time counts as no output at all.
inline ProcessRun finishedOnly(const ProcessRun &run)
{
    return run.finished ? run : ProcessRun();
}

ProcessRun runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// The program under test with its module ports from its options only (QUELLIX_EXTRA_PORTS
// removed from the environment).
ProcessRun runHeadless(const QStringList &arguments, int timeoutMs);

// A path the test run hands over in the environment (QUELLIX_SIM_BIN, QUELLIX_ASST_BIN, ...).
QString toolPath(const char *variable);
