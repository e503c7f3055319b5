#include "app/headlesscalibration.h"

#include "app/commandline.h"
#include "app/exitstatus.h"
#include "app/interruptstop.h"
#include "engine/caljob.h"
#include "engine/calrecordwriter.h"
#include "engine/calworker.h"
#include "link/reply.h"
#include "module/serialcal.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

namespace {

// The console calibrates one channel without following steps: the instrument's active
// channel (0), the full calibration (2: a channel without a reflection trace still falls back
// to the response path), and steps numbered from 0.
constexpr int kActiveChannel = 0;
constexpr int kFullCalibration = 2;
constexpr int kFirstStep = 0;

} // namespace

CalJob headlessJobFor(const CommandLine &options)
{
    CalJob job;
    job.host = options.host;
    job.siclName = options.deviceName;
    job.vxiName = QStringLiteral("inst0");
    job.transport = options.transport;
    job.serialPort = options.serialPort.isNull() ? SerialCal::findPorts().value(0) : options.serialPort;
    job.coefSet = QStringLiteral("FACTORY");
    job.ports = options.ports;
    job.pts = options.points;
    job.ifbw = options.ifbw;
    job.verify = options.verify;
    job.tableCache = options.tableCache;
    job.channel = kActiveChannel;
    job.level = kFullCalibration;
    job.stepBase = kFirstStep;
    job.recordRoot = options.recordRoot.isNull() ? defaultRecordRoot() : options.recordRoot;
    job.waitStableSeconds = options.waitStableSeconds;
    job.modulePorts = options.modulePorts;
    return job;
}

namespace {

void writeResultLine(QTextStream &out, CalOutcome outcome, const QString &message)
{
    out << "\nresult: " << resultWordFor(outcome) << QStringLiteral(" \u2014 ") << printableText(message) << "\n";
    out.flush();
}

// Progress is shown only where it can be taken back: on a terminal, as one line rewritten in
// place and blanked before the next log line. A file or a pipe gets the log lines alone.
class TerminalProgress
{
public:
    explicit TerminalProgress(QTextStream &out) : out(out)
    {
        auto *file = qobject_cast<QFile *>(out.device());
        enabled = file && file->handle() >= 0 && isatty(file->handle());
    }

    void show(const QString &what, int done, int total)
    {
        if (!enabled)
            return;
        if (done < 0) {
            clear();
            return;
        }
        const QString text = total > 0
            ? QStringLiteral("    %1: %2/%3 rows").arg(what, QString::number(done), QString::number(total))
            : QStringLiteral("    %1: %2 rows").arg(what, QString::number(done));
        out << '\r' << text.leftJustified(shown);
        out.flush();
        shown = text.size();
    }

    void clear()
    {
        if (shown == 0)
            return;
        out << '\r' << QString(shown, QLatin1Char(' ')) << '\r';
        shown = 0;
    }

private:
    QTextStream &out;
    bool enabled = false;
    int shown = 0; // characters of the progress line now on the terminal
};

} // namespace

int runHeadlessCalibration(const CommandLine &options, QTextStream &out)
{
    return runHeadlessJob(headlessJobFor(options), out);
}

int runHeadlessJob(const CalJob &job, QTextStream &out)
{
    if (job.serialPort.isEmpty()) {
        out << "no Quellix serial port found\n"
               "check that the Quellix module is plugged in (USB), or name its serial port with "
               "--serial PORT\n";
        writeResultLine(out, CalOutcome::Failed, QStringLiteral("no Quellix serial port found"));
        return kExitFailed;
    }

    QString message;
    QString recordFolder;
    CalOutcome outcome = CalOutcome::Failed;
    {
        CalWorker worker(job);
        TerminalProgress progress(out);
        QObject::connect(&worker, &CalWorker::progress, &worker,
                         [&progress](const QString &what, int done, int total) {
                             progress.show(what, done, total);
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::log, &worker,
                         [&out, &progress](const QString &line) {
                             static const QString found = QStringLiteral("Quellix port states: ");
                             if (line.startsWith(found))
                                 InterruptStop::setLeftChanged(calibrationLeftChanged(line.mid(found.size()).toStdString()));
                             progress.clear();
                             out << printableText(line) << "\n";
                             out.flush();
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::error, &worker,
                         [&out, &progress](const QString &msg) {
                             progress.clear();
                             out << "ERROR: " << printableText(msg) << "\n";
                             out.flush();
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::recorded, &worker,
                         [&recordFolder](const CalRecord &record) { recordFolder = record.folder; },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::finished, &worker,
                         [&message](CalOutcome, const QString &text) { message = text; },
                         Qt::DirectConnection);
        {
            // An interrupt is a stop: the run still releases the module and the settings.
            InterruptStop::setLeftChanged(calibrationLeftChanged());
            const InterruptStop interrupts([&worker] { worker.stop(); });
            // Asked directly as well: the thread that calls stop() may come late on a busy
            // machine, after the run's last check, and a stop seen there would be lost.
            worker.setStopSource([&interrupts] { return interrupts.requested(); });
            worker.run();
        }
        outcome = worker.outcome();
        if (!recordFolder.isEmpty())
            out << "calibration record: " << printableText(QDir::toNativeSeparators(recordFolder)) << "\n";
        writeResultLine(out, outcome, message);
    }
    return exitStatusFor(outcome);
}
