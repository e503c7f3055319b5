/*
 * Runs a program to its end in a child process and gathers its exit code and both output streams,
 * with a time limit on each wait.
 */
#include "processrun.h"

#include "cachehome.h"

#include <QProcess>
#include <QTemporaryDir>

ProcessRun runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                      const QProcessEnvironment &environment)
{
    ProcessRun run;
    QProcess p;
    // A run keeps its factory tables to itself unless the caller chose a cache folder.
    QTemporaryDir cacheHome;
    QProcessEnvironment env = environment;
    const QString variable = QString::fromLatin1(PrivateCacheHome::kVariable);
    // An unchanged value, or one unset on both sides, means the caller chose nothing. The
    // temporary folder lives until this function returns, after the waits for the child.
    if (env.value(variable) == QProcessEnvironment::systemEnvironment().value(variable))
        env.insert(variable, cacheHome.path());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, arguments);
    run.started = p.waitForStarted(5000);
    if (!run.started)
        return run;
    run.finished = p.waitForFinished(timeoutMs);
    if (!run.finished) {
        p.kill();
        // Reaps the killed child. What it wrote before is still read below, while `finished` stays
        // false and the exit code -1.
        p.waitForFinished(2000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        run.exitCode = p.exitCode();
    }
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

ProcessRun runHeadless(const QStringList &arguments, int timeoutMs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS"));
    return runProcess(toolPath("QUELLIX_ASST_BIN"), arguments, timeoutMs, env);
}

QString toolPath(const char *variable)
{
    // Gives an empty text when the variable is not set.
    return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(variable));
}
