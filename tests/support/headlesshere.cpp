#include "headlesshere.h"

#include "app/commandline.h"
#include "app/consolemain.h"
#include "app/headlesscalibration.h"
#include "cachehome.h"
#include "engine/caljob.h"

#include <QBuffer>
#include <QMutex>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

QMutex messagesLock;
QByteArray *messages = nullptr; // the run's stderr while one runs

void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QMutexLocker lock(&messagesLock);
    if (messages)
        *messages += (qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit();
}

// An environment variable set (or removed, for a null value) for as long as this object lives.
class EnvironmentValue
{
public:
    EnvironmentValue(const char *name, const QString &value)
        : name(name), wasSet(qEnvironmentVariableIsSet(name)), previous(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    }
    ~EnvironmentValue()
    {
        if (wasSet)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }
    EnvironmentValue(const EnvironmentValue &) = delete;
    EnvironmentValue &operator=(const EnvironmentValue &) = delete;

private:
    const char *name;
    bool wasSet;
    QByteArray previous;
};

} // namespace

ProcessRun runHeadlessHere(const QStringList &arguments, double waitScale, double timeoutScale,
                           const QString &cacheHome)
{
    ProcessRun run;
    CommandLine options = parseCommandLine(QStringList{QStringLiteral("quellix-asst")} + arguments);
    if (options.outcome != CommandLine::Run || options.startUp != CommandLine::StartUp::Calibrate
        || !options.logPath.isNull())
        return run;
    if (options.host.isNull())
        options.host = defaultInstrumentHost();

    QTemporaryDir ownCache;
    const EnvironmentValue cache(PrivateCacheHome::kVariable, cacheHome.isNull() ? ownCache.path() : cacheHome);
    const EnvironmentValue noExtraPorts("QUELLIX_EXTRA_PORTS", QString());
    CalJob job = headlessJobFor(options);
    job.waitScale = waitScale;
    job.timeoutScale = timeoutScale;

    QBuffer out(&run.out);
    out.open(QIODevice::WriteOnly);
    QTextStream stream(&out);
    {
        const QMutexLocker lock(&messagesLock);
        messages = &run.err;
    }
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    run.started = true;
    run.exitCode = runHeadlessJob(job, stream);
    stream.flush();
    qInstallMessageHandler(previous);
    {
        const QMutexLocker lock(&messagesLock);
        messages = nullptr;
    }
    run.finished = true;
    return run;
}
