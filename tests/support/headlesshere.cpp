#include "headlesshere.h"

#include "app/commandline.h"
#include "app/consolemain.h"
#include "app/headlesscalibration.h"
#include "app/windowstartups.h"
#include "cachehome.h"
#include "engine/caljob.h"
#include "ui/mainwindow.h"
#include "ui/utf8stream.h"

#include <QBuffer>
#include <QMutex>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <memory>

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

// The Qt messages of the run given to it go to `err` while this object lives.
class KeptMessages
{
public:
    explicit KeptMessages(QByteArray &err)
    {
        {
            const QMutexLocker lock(&messagesLock);
            messages = &err;
        }
        previous = qInstallMessageHandler(keepMessage);
    }
    ~KeptMessages()
    {
        qInstallMessageHandler(previous);
        const QMutexLocker lock(&messagesLock);
        messages = nullptr;
    }
    KeptMessages(const KeptMessages &) = delete;
    KeptMessages &operator=(const KeptMessages &) = delete;

private:
    QtMessageHandler previous = nullptr;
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
        const KeptMessages kept(run.err);
        run.started = true;
        run.exitCode = runHeadlessJob(job, stream);
        stream.flush();
    }
    run.finished = true;
    return run;
}

ProcessRun runPlanHere(const QStringList &arguments, double waitScale, double timeoutScale,
                       const QString &cacheHome)
{
    ProcessRun run;
    const CommandLine options = parseCommandLine(QStringList{QStringLiteral("quellix-asst")} + arguments);
    if (options.outcome != CommandLine::Run || options.startUp != CommandLine::StartUp::RunPlan)
        return run;

    QTemporaryDir ownCache;
    const EnvironmentValue cache(PrivateCacheHome::kVariable, cacheHome.isNull() ? ownCache.path() : cacheHome);
    QBuffer out(&run.out);
    out.open(QIODevice::WriteOnly);
    QTextStream stream(&out);
    useUtf8(stream);
    {
        const KeptMessages kept(run.err);
        // As the program's window start-up makes it.
        const bool wasScripted = scriptedStart;
        scriptedStart = options.isScripted();
        auto window = std::make_unique<MainWindow>();
        window->setHostText(options.host);
        window->setWaitStableSeconds(options.waitStableSeconds);
        window->setRunTimingScale(waitScale, timeoutScale);
        window->setItemPauseMs(std::max(1, int(std::lround(RunSequence::kPauseMs * waitScale))));
        run.started = true;
        run.exitCode = runUnattended(*window, stream, [] { return false; });
        stream.flush();
        window.reset();
        scriptedStart = wasScripted;
    }
    run.finished = true;
    return run;
}
