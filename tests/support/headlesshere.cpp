/*
 * Runs the program's calibration and its unattended plan inside the calling process and hands back
 * a ProcessRun filled as if a child had run. Both entry points pass through one runner, which
 * parses the command line, sets the cache folder, buffers the output and diverts Qt's messages,
 * then lets a callback do the work. The messages travel through one file-wide pointer, because a
 * Qt message handler is a plain function without a context argument. Runs must therefore neither
 * nest nor overlap.
 */
#include "headlesshere.h"

#include "app/commandline.h"
#include "app/consolemain.h"
#include "app/headlesscalibration.h"
#include "app/windowstartups.h"
#include "cachehome.h"
#include "environmentvalue.h"
#include "engine/caljob.h"
#include "module/serialcal.h"
#include "ui/mainwindow.h"
#include "ui/utf8stream.h"

#include <QBuffer>
#include <QMutex>
#include <QTextStream>

#include <functional>
#include <memory>

namespace {

QMutex messagesLock;
QByteArray *messages = nullptr; // the run's stderr while one runs

// Qt calls the handler on whichever thread logs, hence the lock. A message that comes while the
// pointer is null is dropped.
void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QMutexLocker lock(&messagesLock);
    if (messages)
        *messages += (qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit();
}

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
        // Installed only once the pointer is set, so the handler's first message already has
        // somewhere to go.
        previous = qInstallMessageHandler(keepMessage);
    }
    ~KeptMessages()
    {
        // The old handler comes back first. A thread still inside keepMessage() then either
        // finishes its append before the lock is free or finds null, so it cannot write to a
        // buffer that is gone.
        qInstallMessageHandler(previous);
        const QMutexLocker lock(&messagesLock);
        messages = nullptr;
    }
    KeptMessages(const KeptMessages &) = delete;
    KeptMessages &operator=(const KeptMessages &) = delete;

private:
    QtMessageHandler previous = nullptr;
};

// A run in this process of `arguments` when they ask for `startUp` (and no log file, when
// `logRefused`): the cache folder as asked, the output in `run.out`, the Qt messages in
// `run.err`; `body` gives the exit status.
ProcessRun runHere(const QStringList &arguments, CommandLine::StartUp startUp, bool logRefused,
                   const QString &cacheHome, const std::function<int(CommandLine &, QTextStream &)> &body)
{
    ProcessRun run;
    CommandLine options = parseCommandLine(QStringList{QStringLiteral("quellix-asst")} + arguments);
    // A line that does not fit returns the untouched ProcessRun: not started, not finished, exit
    // code -1.
    if (options.outcome != CommandLine::Run || options.startUp != startUp
        || (logRefused && !options.logPath.isNull()))
        return run;
    const PrivateCacheHome cache(cacheHome);
    QBuffer out(&run.out);
    out.open(QIODevice::WriteOnly);
    QTextStream stream(&out);
    {
        const KeptMessages kept(run.err);
        run.started = true;
        run.exitCode = body(options, stream);
        // The stream holds text back, and its destructor runs only after the return value has been
        // formed; without this flush `run.out` could lack the end of the output.
        stream.flush();
    }
    run.finished = true;
    return run;
}

} // namespace

ProcessRun runHeadlessHere(const QStringList &arguments, double waitScale, double timeoutScale,
                           const QString &cacheHome)
{
    return runHere(arguments, CommandLine::StartUp::Calibrate, true, cacheHome,
                   [&](CommandLine &options, QTextStream &out) {
                       if (options.host.isNull())
                           options.host = defaultInstrumentHost();
                       // The null text removes the variable until the callback returns, so the job
                       // is both set up and run without it.
                       const EnvironmentValue noExtraPorts("QUELLIX_EXTRA_PORTS", QString());
                       CalJob job = headlessJobFor(options);
                       job.waitScale = waitScale;
                       job.timeoutScale = timeoutScale;
                       return runHeadlessJob(job, out);
                   });
}

ProcessRun runPlanHere(const QStringList &arguments, double waitScale, double timeoutScale,
                       const QString &cacheHome)
{
    return runHere(arguments, CommandLine::StartUp::RunPlan, false, cacheHome,
                   [&](const CommandLine &options, QTextStream &out) {
                       useUtf8(out);
                       // This flag outlives the run, so its value is kept here and put back for
                       // the next run in the same process.
                       const bool wasScripted = scriptedStart;
                       auto window = startupWindow(options);
                       window->setRunTimingScale(waitScale, timeoutScale);
                       window->setItemPauseMs(scaledMs(RunSequence::kPauseMs, waitScale));
                       const int status = runUnattended(*window, out, [] { return false; });
                       // Destroyed before the flag is restored and while messages are still kept,
                       // so what the window logs on its way out lands in `run.err`.
                       window.reset();
                       scriptedStart = wasScripted;
                       return status;
                   });
}
