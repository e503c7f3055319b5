#include "engine/calrun.h"

#include "engine/calrules.h"
#include "engine/calworker.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "link/reply.h"
#include "link/scpi.h"
#include "module/factorytables.h"
#include "module/serialcal.h"
#include "plan/stepplan.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxRetries = 6;
constexpr int kLastAttempt = kMaxRetries + 1;
constexpr double kUnchangedLimit = 0.005; // |S| difference that means "same reading"
// Channel numbers beyond this are not an instrument's but a garbled reply.
constexpr int kMaxChannel = 160;
// While waiting for the module to settle: its stable flag is asked this often, a stop is
// seen within a slice, and a progress line keeps a long wait from looking like a hang.
constexpr int kStablePollMs = 2000;
constexpr int kStopSliceMs = 100;
constexpr int kStableProgressMs = 10000;
// A module that warms or cools by more than this while its standards are measured no longer
// matches its factory characterisation as closely as it did at the start.
constexpr double kTemperatureDriftLimitC = 1.0;
// A module port's SHORT moves the raw reflection of the instrument port on it by about |ER|
// times 2 (a tenth and more, even behind lossy cables) and that of any other by the
// instrument's repeatability (a thousandth): this lies clearly between.
constexpr double kMapChangeLimit = 0.05;
// A through between two instrument ports passes well over this; OPEN against OPEN leaks far
// less.
constexpr double kThroughSeenLimit = 0.05;

// The module's names of the plan's standards, in step order.
const char *const kStandards[kPortStandards] = {ModuleStandard::Open, ModuleStandard::Short,
                                                ModuleStandard::Load};

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString celsiusText(double celsius)
{
    return celsius < 0 ? QStringLiteral("temperature unknown")
                       : QString::fromUtf8("%1 \u00b0C").arg(fixed(celsius, 1));
}

QString sParameter(int receiver, int driver)
{
    return QStringLiteral("S%1%2").arg(receiver).arg(driver);
}

// The reflection moved clearly at the start, the middle and the end of the sweep.
bool clearlyChanged(const Trace &before, const Trace &after)
{
    if (before.isEmpty() || before.size() != after.size())
        return false;
    const int n = before.size();
    for (int k : {0, n / 2, n - 1})
        if (!(std::abs(after.at(k) - before.at(k)) > kMapChangeLimit))
            return false;
    return true;
}

// |t| above `limit` at the start, the middle and the end of the sweep.
bool passesEverywhere(const Trace &t, double limit)
{
    if (t.isEmpty())
        return false;
    const int n = t.size();
    for (int k : {0, n / 2, n - 1})
        if (!(std::abs(t.at(k)) > limit))
            return false;
    return true;
}

double firstMagnitude(const Trace &t)
{
    return t.isEmpty() ? 0.0 : std::abs(t.first());
}

Trace filled(int n, Complex value)
{
    return Trace(n, value);
}

} // namespace

CalRun::CalRun(CalWorker &worker, const CalJob &job, CalRecord &record,
               std::function<bool()> checkStop)
    : worker(worker), job(job), record(record), stopRequested(std::move(checkStop))
{
    useDialect(dialectFor(false));
    ioTimeout = timing.connectTimeoutMs;
}

void CalRun::useDialect(const Dialect &d)
{
    dialect = &d;
    timing = d.timing.scaled(job.waitScale, job.timeoutScale);
}

CalRun::~CalRun()
{
    const QStringList moduleLeft = releaseModule();
    if (!moduleLeft.isEmpty()) {
        emit worker.error(moduleGone ? QStringLiteral("the Quellix on %1 was disconnected; its port states were "
                                                      "not written back: %2")
                                           .arg(job.serialPort, moduleLeft.join(QStringLiteral("; ")))
                                     : QStringLiteral("Quellix did not take back its port states (asked twice): "
                                                      "%1; check the module")
                                           .arg(moduleLeft.join(QStringLiteral("; "))));
        // A calibration that ended well stays in use: say so, or the operator would take it for gone.
        worker.failEnding(!calibrationSaved ? QStringLiteral("Quellix port states not put back")
                              : verified    ? QStringLiteral("Quellix port states not put back; a new calibration "
                                                             "is stored and verified; correction is on")
                                            : QStringLiteral("Quellix port states not put back; a new calibration "
                                                             "is stored and not verified (verification skipped); "
                                                             "correction is on"));
    }
    if (guard)
        putSettingsBack();
    if (link)
        link->close();
    // The release goes on whatever: it is what a stop asks for. But a run stopped before its
    // result was out has not ended well.
    if (stopPending())
        worker.stopEnding(!calibrationSaved ? QStringLiteral("stopped")
                              : verified    ? QStringLiteral("stopped; a new calibration is stored and "
                                                             "verified; correction is on")
                                            : QStringLiteral("stopped; a new calibration is stored and "
                                                             "not verified (verification skipped); "
                                                             "correction is on"));
}

QStringList CalRun::releaseModule()
{
    if (!module)
        return {};
    QStringList left;
    // Sent once more when the module did not take every state: the commands are idempotent.
    if (moduleStatesRead && !module->setPortStates(moduleStates) && !module->setPortStates(moduleStates)) {
        const QStringList now = module->portStates();
        for (int n = 1; n <= moduleStates.size(); ++n) {
            const QString found = moduleStates.at(n - 1).trimmed();
            const QString state = now.value(n - 1).trimmed();
            if (state.isEmpty())
                left << QStringLiteral("port %1 not read back, found %2").arg(n).arg(found);
            else if (state.compare(found, Qt::CaseInsensitive) != 0)
                left << QStringLiteral("port %1 now %2, found %3").arg(n).arg(state, found);
        }
    }
    moduleGone = module->isDisconnected();
    module->close();
    module.reset();
    return left;
}

// After a failed call a late reply may still come; the guard reopens before it compares, so
// the restore reads this instrument's replies, not an earlier query's.
void CalRun::putSettingsBack()
{
    const RestoreReport r = guard->restore([this] { return reopenLink(ioTimeout); }, !linkFailed);
    guard.reset(); // closes the link
    // The result of a stop after the SAVE already says that correction is off; only why it is
    // not as found would be new.
    const bool stoppedSaysIt = saveSent && worker.ended && worker.outcome() == CalOutcome::Stopped;
    if (r.correctionOff && stoppedSaysIt && r.correctionWasOn) {
        emit worker.error(QStringLiteral("correction was on before the run; it is left off because the "
                                         "calibration it applied has been replaced by this one"));
    } else if (r.correctionOff && !stoppedSaysIt) {
        QString text = calibrationSaved
            ? QStringLiteral("the calibration was saved but did not verify; correction is off")
            : QStringLiteral("the calibration may have been saved and was not verified; correction is off");
        if (r.correctionWasOn)
            text += QStringLiteral(" (it was on before the run; it is left off because the calibration "
                                   "it applied has been replaced by this one)");
        emit worker.error(text);
    }
    if (r.left.isEmpty())
        return;
    emit worker.error(QStringLiteral("the instrument's settings could not all be put back (%1): %2")
                          .arg(r.why, r.left.join(QStringLiteral("; "))));
    worker.failEnding(QStringLiteral("settings not put back"));
}

void CalRun::log(const QString &line)
{
    emit worker.log(line);
}

// The ET lines give the real part only, which says little of a tracking term's size.
void CalRun::logTrackingMagnitude(const QString &indent, int from, int to, const Trace &et, int decimals)
{
    log(QStringLiteral("%1|ET %2->%3| = %4 at %5 MHz")
            .arg(indent)
            .arg(from)
            .arg(to)
            .arg(fixed(std::abs(et.value(0)), decimals), fixed(axis.value(0) / 1e6, 3)));
}

void CalRun::warn(const QString &text)
{
    record.warnings << text;
    log(QStringLiteral("WARNING: ") + text);
}

void CalRun::fail(const QString &error, const QString &reason)
{
    emit worker.error(error);
    worker.finish(CalOutcome::Failed, false, reason);
}

void CalRun::finish(CalOutcome outcome, const QString &message)
{
    worker.finish(outcome, true, message);
}

bool CalRun::stopPending() const
{
    return worker.stopRequested.load();
}

bool CalRun::stopNow()
{
    if (!saveSent)
        return stopRequested(); // nothing of the new calibration stored: a plain stop
    if (!stopPending())
        return false;
    log(QStringLiteral("Calibration stopped by user."));
    worker.finish(CalOutcome::Stopped, false, calibrationSaved
                             ? QStringLiteral("stopped; a new calibration is stored and not verified; "
                                              "correction is off")
                             : QStringLiteral("stopped; a new calibration may be stored and is not "
                                              "verified; correction is off"));
    return true;
}

bool CalRun::heldByStop()
{
    if (stopSeen)
        return true;
    if (!stopBetweenCommands || !stopPending())
        return false;
    stopSeen = true;
    return true;
}

bool CalRun::send(const QString &command)
{
    if (linkFailed || heldByStop())
        return false;
    if (guard)
        guard->setTouched();
    watch->reset();
    if (link->write(command) && !watch->failed())
        return true;
    linkFailed = true;
    failedCommand = command;
    failedWhy = watch->failure();
    return false;
}

QString CalRun::ask(const QString &command)
{
    if (linkFailed || heldByStop())
        return QString();
    watch->reset();
    const QString reply = link->query(command);
    if (!watch->failed())
        return reply;
    linkFailed = true;
    failedCommand = command;
    failedWhy = watch->failure();
    return QString();
}

QString CalRun::afterSave() const
{
    return calibrationSaved ? QStringLiteral("; the calibration was saved but did not verify")
                            : QString();
}

QString CalRun::askRequired(const QString &command)
{
    const QString reply = ask(command);
    if (!linkFailed && !stopSeen && reply.trimmed().isEmpty()) {
        linkFailed = true; // no reply where one is always given: a time-out or a lost link
        failedCommand = command;
        failedWhy = QStringLiteral("no reply");
    }
    return reply;
}

bool CalRun::reopenLink(int timeoutMs)
{
    link->close();
    const bool opened = link->open(job.host, job.siclName, job.vxiName, job.socketPort, timeoutMs);
    watch->reset();
    linkFailed = !opened;
    return opened;
}

bool CalRun::endIfFailed(const QString &step)
{
    if (stopSeen)
        return stopNow();
    if (linkFailed) {
        // Long data commands are named by their head only.
        const QString command = failedCommand.section(QLatin1Char(','), 0, 2);
        fail(QStringLiteral("the VNA link failed while %1 ('%2': %3); the run ends here")
                     .arg(step, command, failedWhy)
                 + afterSave(),
             QStringLiteral("VNA link failed"));
        return true;
    }
    if (!measureFault.isEmpty()) {
        fail(QStringLiteral("%1: the measurement failed (%2)").arg(step, measureFault) + afterSave(),
             calibrationSaved ? QStringLiteral("calibration saved but did not verify")
                              : QStringLiteral("measurement failed"));
        return true;
    }
    return false;
}

void CalRun::execute()
{
    if (!prepare())
        return;
    Trace first;
    if (!checkUpdating(first))
        return;
    const bool full = (first.size() == points && calKind(job.level) != CalKind::ThruOnly) || ports.size() < 2;
    if (!confirmTables(full))
        return;
    if (full)
        fullPath();
    else
        responsePath();
}

// ---- preparation ----------------------------------------------------------------------------

bool CalRun::prepare()
{
    log(QStringLiteral("Starting electronic calibration ..."));
    if (stopNow())
        return false;
    return connectAndIdentify() && checkPorts() && fixChannelAndCapture() && openModule() && readSweep()
        && prepareInstrument() && readAxisAndPorts() && checkCoverage();
}

bool CalRun::connectAndIdentify()
{
    link = std::make_unique<Scpi>();
    link->useOnly(job.transport);
    // Each attempt may wait out its time-out: say what is tried, and what each one met.
    QStringList tried;
    const QMetaObject::Connection attempts = QObject::connect(
        link.get(), &Scpi::attempting, link.get(), [this](const QString &what) {
            log(attemptLine(what, job.host));
        });
    const QMetaObject::Connection failures = QObject::connect(
        link.get(), &Scpi::attemptFailed, link.get(), [this, &tried](const QString &what, const QString &why) {
            tried << what;
            log(attemptFailedLine(what, why));
        });
    const bool opened = link->open(job.host, job.siclName, job.vxiName, job.socketPort, timing.connectTimeoutMs);
    QObject::disconnect(attempts);
    QObject::disconnect(failures);
    if (!opened && !tried.isEmpty()) {
        const QString last = tried.takeLast();
        const QString all = tried.isEmpty() ? last : tried.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
        log(QStringLiteral("VNA %1 not reached by %2; check the address and the instrument's network "
                           "connection")
                .arg(job.host, all));
    }
    if (!opened) {
        fail(QStringLiteral("cannot connect to VNA"), QStringLiteral("VNA connection failed"));
        return false;
    }
    record.transport = link->transportName();
    watch = std::make_unique<LinkWatch>(*link);
    log(QStringLiteral("VNA via %1").arg(link->transportName()));

    const QString idn = ask(QStringLiteral("*IDN?"));
    if (idn.trimmed().isEmpty()) {
        fail(QStringLiteral("the instrument did not answer *IDN?; check the connection and try "
                            "again"),
             QStringLiteral("instrument did not identify itself"));
        return false;
    }
    useDialect(dialectForIdentity(idn));
    record.instrumentIdentity = idn.trimmed();
    record.instrumentSerial = replyField(idn, 2).trimmed();
    log(QStringLiteral("VNA: %1").arg(idn));
    if (!dialect->announcement.isEmpty())
        log(dialect->announcement);
    return !stopNow();
}

// Before anything is changed: a port the instrument does not have would otherwise be left out
// without a word, and a calibration of the others would replace the instrument's own.
bool CalRun::checkPorts()
{
    const QString count = ask(QStringLiteral("SERV:PORT:COUN?"));
    if (endIfFailed(QStringLiteral("reading the port count")))
        return false;
    if (readReplyInteger(count, &portLimit) != ReplyInteger::Integer || portLimit < 1)
        portLimit = 0; // not told: the module's ports are the limit
    const QStringList unknown = portsNotOnInstrument(job.ports, portLimit);
    if (!unknown.isEmpty()) {
        fail(QStringLiteral("port(s) %1 not on this instrument (ports 1-%2); nothing was changed")
                 .arg(unknown.join(QLatin1Char(',')))
                 .arg(portLimit >= 1 ? std::min(portLimit, SerialCal::kPortCount) : SerialCal::kPortCount),
             QStringLiteral("bad ports"));
        return false;
    }
    ports = parsePortList(job.ports);
    if (ports.isEmpty()) {
        fail(QStringLiteral("no port selected"), QStringLiteral("bad ports"));
        return false;
    }
    return takeModulePorts();
}

bool CalRun::takeModulePorts()
{
    const QString given = job.modulePorts.trimmed();
    if (given.isEmpty() || given.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        for (int p : ports)
            record.modulePorts.append(qMakePair(p, p));
        return true;
    }
    const QVector<int> modulePorts = parsePortList(given);
    QVector<int> distinct = modulePorts;
    std::sort(distinct.begin(), distinct.end());
    if (modulePorts.size() != ports.size() || std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()
        || modulePorts.size() != given.split(QLatin1Char(','), Qt::SkipEmptyParts).size()) {
        fail(QStringLiteral("module ports '%1' do not name one module port (1-%2) for each of the ports %3; "
                            "nothing was changed")
                 .arg(given)
                 .arg(SerialCal::kPortCount)
                 .arg(portsText(ports)),
             QStringLiteral("bad module ports"));
        return false;
    }
    for (int k = 0; k < ports.size(); ++k)
        portMap.insert(ports.at(k), modulePorts.at(k));
    mapSearched = true;
    logModulePorts();
    return true;
}

void CalRun::logModulePorts()
{
    record.modulePorts.clear();
    for (int p : ports) {
        if (unmapped.contains(p))
            continue;
        record.modulePorts.append(qMakePair(p, moduleOf(p)));
        log(QString::fromUtf8("  instrument port %1 \u2194 module port %2").arg(p).arg(moduleOf(p)));
    }
}

QString CalRun::moduleTableName(const QString &standard, int port, int secondPort) const
{
    return SerialCal::coefficientName(standard, moduleOf(port), secondPort > 0 ? moduleOf(secondPort) : 0);
}

bool CalRun::fixChannelAndCapture()
{
    if (job.channel >= 1) {
        channel = job.channel;
    } else {
        const int active = replyIntegerOrZero(askRequired(QStringLiteral(":SERV:CHAN:ACTIVE?")));
        if (endIfFailed(QStringLiteral("reading the active channel")))
            return false;
        channel = active >= 1 && active <= kMaxChannel ? active : 1;
    }

    const double stopGHz = askRequired(QStringLiteral(":SENS%1:FREQ:STOP?").arg(channel)).toDouble() / 1e9;
    const double startGHz = askRequired(QStringLiteral(":SENS%1:FREQ:STAR?").arg(channel)).toDouble() / 1e9;
    const int logPoints = replyIntegerOrZero(askRequired(QStringLiteral(":SENS%1:SWE:POIN?").arg(channel)));
    // A connection gone is the link's failure; a query left unanswered, the channel's.
    if (linkFailed && watch->lost() && endIfFailed(QStringLiteral("reading the sweep of channel %1").arg(channel)))
        return false;
    if (linkFailed) {
        fail(QStringLiteral("channel %1 did not answer '%2' (%3); it is not a channel this "
                            "instrument shows")
                 .arg(channel)
                 .arg(failedCommand, failedWhy),
             QStringLiteral("bad channel"));
        return false;
    }
    log(QStringLiteral("%1 channel %2: %3 points, %4-%5 GHz")
            .arg(dialect->family)
            .arg(channel)
            .arg(logPoints)
            .arg(fixed(startGHz, 3), fixed(stopGHz, 3)));
    prefix = QStringLiteral(":SENS%1").arg(channel);
    record.channel = channel;

    snapshot = InstrumentSnapshot::capture(*link, channel, *dialect);
    guard = std::make_unique<SettingsRestoreGuard>(*link, snapshot, channel);
    if (!snapshot.unanswered.isEmpty() && snapshot.linkLost) {
        linkFailed = true;
        fail(QStringLiteral("the VNA link failed while recording the settings ('%1': %2); nothing was "
                            "changed")
                 .arg(snapshot.unanswered, snapshot.unansweredWhy),
             QStringLiteral("VNA link failed"));
        return false;
    }
    if (!snapshot.unanswered.isEmpty()) {
        linkFailed = true; // a late reply may still come
        fail(QStringLiteral("the instrument did not answer %1 while its settings were recorded; "
                            "nothing was changed")
                 .arg(snapshot.unanswered),
             QStringLiteral("settings not recorded"));
        return false;
    }
    // A trace of a port the instrument does not have is a garbled reply: it cannot be put back.
    const QString traceQuery = forChannel(dialect->traceDefQuery, channel);
    if (!snapshot.trace1Def.isEmpty()
        && !traceOnPorts(snapshot.trace1Def, portLimit >= 1 ? portLimit : SerialCal::kPortCount)) {
        snapshot.unrecorded.append(qMakePair(traceQuery, snapshot.trace1Def));
        snapshot.trace1Def.clear();
    }
    // What the run is about to change must be put back afterwards.
    QStringList changed = {prefix + QStringLiteral(":CORR:STAT?"), QStringLiteral(":TRIG:SOUR?")};
    QStringList touched = {dialect->initContQuery, dialect->trigScopeQuery,
                           dialect->activeChannelQuery, dialect->traceCountQuery};
    if (!dialect->readsDirectly) // every measurement redefines trace 1
        touched << dialect->traceDefQuery;
    for (const QString &query : touched)
        if (!query.isEmpty())
            changed << forChannel(query, channel);
    const QPair<QString, QString> missing = snapshot.firstUnrecorded(changed);
    if (!missing.first.isEmpty()) {
        fail(QStringLiteral("cannot record %1 (reply '%2'), which the run would change; nothing "
                            "was changed")
                 .arg(missing.first, missing.second),
             QStringLiteral("settings not recorded"));
        return false;
    }
    stopBetweenCommands = true; // from here on the restore puts back what the run changed
    return true;
}

bool CalRun::openModule()
{
    module = std::make_unique<SerialCal>();
    module->setTimeouts(timing.module);
    QString why;
    const QString opening = QStringLiteral("cannot open %1: ").arg(job.serialPort);
    const QMetaObject::Connection onOpen = QObject::connect(module.get(), &SerialCal::error, [&](const QString &m) {
        why = m.startsWith(opening) ? m.mid(opening.size()) : m;
    });
    const bool opened = module->open(job.serialPort);
    QObject::disconnect(onOpen);
    if (!opened) {
        module.reset();
        const QString remedy = SerialCal::openRemedy(job.serialPort);
        fail(QStringLiteral("cannot open Quellix on ") + job.serialPort
                 + (why.isEmpty() ? QString() : QStringLiteral(": ") + why)
                 + (remedy.isEmpty() ? QString() : QStringLiteral("; ") + remedy),
             QStringLiteral("Quellix open failed"));
        return false;
    }
    // The module's own account of its trouble, in the run's log as it happens.
    QObject::connect(module.get(), &SerialCal::error,
                     [this](const QString &m) { log(QStringLiteral("  module: %1").arg(m)); });
    module->setStopCheck([this] { return stopPending(); });
    record.moduleIdentity = module->identify();
    log(QStringLiteral("Quellix: %1").arg(record.moduleIdentity));
    if (endIfModuleLost(QStringLiteral("identifying it")) || stopNow())
        return false;
    moduleStates = module->portStates();
    if (endIfModuleLost(QStringLiteral("its port states were read")))
        return false;
    for (int n = 1; n <= moduleStates.size(); ++n)
        if (!moduleStateFits(moduleStates.at(n - 1)))
            moduleStates[n - 1] = module->portState(n); // asked once more
    log(QStringLiteral("Quellix port states: %1").arg(moduleStates.join(QStringLiteral(" / "))));
    // The run switches every port; one it cannot put back must not be switched.
    for (int n = 1; n <= moduleStates.size(); ++n) {
        if (!moduleStateFits(moduleStates.at(n - 1))) {
            fail(QStringLiteral("cannot record the Quellix state of port %1 (reply '%2'); nothing "
                                "was changed")
                     .arg(n)
                     .arg(moduleStates.at(n - 1)),
                 QStringLiteral("module states not recorded"));
            return false;
        }
    }
    moduleStatesRead = true;
    // After the exchange the run's opening has always had.
    record.temperatureC = module->temperature();
    record.temperatureStable = module->isTemperatureStable();
    return checkModuleWarm();
}

bool CalRun::checkModuleWarm()
{
    if (record.temperatureStable)
        return true;
    if (job.waitStableSeconds <= 0) {
        warn(QStringLiteral("the Quellix temperature is not stable yet (%1); the calibration may "
                            "drift while it settles")
                 .arg(celsiusText(record.temperatureC)));
        return true;
    }
    log(QStringLiteral("waiting up to %1 s for the Quellix temperature to settle (%2)")
            .arg(job.waitStableSeconds)
            .arg(celsiusText(record.temperatureC)));
    const qint64 limitMs = qint64(job.waitStableSeconds) * 1000;
    QElapsedTimer waited;
    waited.start();
    qint64 nextPoll = kStablePollMs;
    qint64 nextProgress = kStableProgressMs;
    while (waited.elapsed() < limitMs) {
        sleepMs(kStopSliceMs);
        if (stopNow())
            return false;
        if (waited.elapsed() < std::min(nextPoll, limitMs))
            continue;
        nextPoll += kStablePollMs;
        const double celsius = module->temperature();
        if (module->isTemperatureStable()) {
            record.temperatureC = celsius;
            record.temperatureStable = true;
            log(QStringLiteral("  Quellix temperature stable after %1 s (%2)")
                    .arg(waited.elapsed() / 1000)
                    .arg(celsiusText(celsius)));
            return true;
        }
        if (waited.elapsed() >= nextProgress) {
            nextProgress += kStableProgressMs;
            log(QStringLiteral("  still waiting for the Quellix temperature (%1, %2 of %3 s)")
                    .arg(celsiusText(celsius))
                    .arg(waited.elapsed() / 1000)
                    .arg(job.waitStableSeconds));
        }
    }
    fail(QStringLiteral("the Quellix temperature did not settle within %1 s; nothing was changed")
             .arg(job.waitStableSeconds),
         QStringLiteral("Quellix temperature not stable"));
    return false;
}

void CalRun::checkTemperatureDrift()
{
    record.temperatureEndC = module->temperature();
    if (record.temperatureC < 0 || record.temperatureEndC < 0)
        return;
    const double change = record.temperatureEndC - record.temperatureC;
    if (std::abs(change) > kTemperatureDriftLimitC)
        warn(QStringLiteral("the Quellix temperature changed by %1 while the standards were "
                            "measured (%2 to %3); the calibration may drift")
                 .arg(QString::fromUtf8("%1 \u00b0C").arg(fixed(std::abs(change), 1)),
                      celsiusText(record.temperatureC), celsiusText(record.temperatureEndC)));
}

bool CalRun::readSweep()
{
    const QString pointsReply = askRequired(prefix + QStringLiteral(":SWE:POIN?"));
    const ReplyInteger pointsForm = readReplyInteger(pointsReply, &points);
    const QString sweepReply = askRequired(prefix + QStringLiteral(":SWE:TIME?"));
    double sweepTime = 0.0;
    const bool waitable = plausibleSweepTime(sweepReply, &sweepTime);
    const double bandwidth = askRequired(prefix + QStringLiteral(":BAND:RES?")).toDouble();
    // A nonsense reply must not make the rounding undefined.
    const qint64 ifbw = std::isfinite(bandwidth) && std::abs(bandwidth) < 9.0e18 ? qRound64(bandwidth) : 0;
    const double startMHz = askRequired(prefix + QStringLiteral(":FREQ:STAR?")).toDouble() / 1e6;
    const double stopMHz = askRequired(prefix + QStringLiteral(":FREQ:STOP?")).toDouble() / 1e6;
    if (endIfFailed(QStringLiteral("reading the sweep")))
        return false;
    record.points = points;
    record.sweepTimeS = sweepTime;
    record.ifBandwidthHz = ifbw;
    record.startHz = startMHz * 1e6;
    record.stopHz = stopMHz * 1e6;
    log(QStringLiteral("using instrument sweep: %1 points, %2 MHz - %3 MHz, IFBW %4 Hz, %5 "
                       "s/sweep")
            .arg(points)
            .arg(fixed(startMHz, 3), fixed(stopMHz, 3))
            .arg(ifbw)
            .arg(fixed(sweepTime, 3)));
    if (!waitable) {
        fail(QStringLiteral("instrument reports a sweep time of '%1' s; a run waits for sweeps of "
                            "0 to %2 s only")
                 .arg(sweepReply.trimmed())
                 .arg(kMaxSweepSeconds),
             QStringLiteral("bad sweep time"));
        return false;
    }

    ioTimeout = ioTimeoutForSweep(sweepTime);
    if (ioTimeout > timing.connectTimeoutMs) {
        log(QStringLiteral("sweep %1 s: reopening the VNA link with a %2 s I/O timeout")
                .arg(fixed(sweepTime, 3), fixed(ioTimeout / 1000.0, 0)));
        if (!reopenLink(ioTimeout)) {
            fail(QStringLiteral("cannot reopen the VNA link with a longer timeout"),
                 QStringLiteral("reconnect failed"));
            return false;
        }
    }

    if (pointsForm == ReplyInteger::NotInteger) {
        fail(QStringLiteral("instrument reports '%1' sweep points, which is not a whole number")
                 .arg(pointsReply.trimmed()),
             QStringLiteral("bad point count"));
        return false;
    }
    if (points < 2) {
        fail(QStringLiteral("instrument reports %1 sweep points").arg(points),
             QStringLiteral("bad point count"));
        return false;
    }
    return true;
}

bool CalRun::prepareInstrument()
{
    send(prefix + QStringLiteral(":CORR:STAT 0"));
    for (const QString &command : dialect->prepareCommands)
        send(forChannel(command, channel));
    if (endIfFailed(QStringLiteral("preparing the instrument")))
        return false;
    sleepMs(timing.prepareSettleMs);
    return true;
}

bool CalRun::readAxisAndPorts()
{
    const QString reply = ask(forChannel(dialect->axisQuery, channel));
    if (endIfFailed(QStringLiteral("reading the frequency axis")))
        return false;
    axis = parseAxisList(reply, points);
    record.frequencyHz = axis;
    if (axis.size() != points) {
        fail(QStringLiteral("axis has %1 points, sweep has %2").arg(listValueCount(reply)).arg(points),
             QStringLiteral("bad frequency axis"));
        return false;
    }
    const int bad = firstBadAxisPoint(axis);
    if (bad >= 0) {
        fail(QStringLiteral("axis point %1 (%2 Hz) is not a finite, ascending frequency")
                 .arg(bad + 1)
                 .arg(QString::number(axis.at(bad), 'f', 0)),
             QStringLiteral("bad frequency axis"));
        return false;
    }

    if (ports.size() == 1)
        log(QStringLiteral("single-port calibration on port %1 (no through needed)")
                .arg(ports.first()));
    return true;
}

bool CalRun::checkCoverage()
{
    const CoefTable table = fetchTable(moduleTableName(QLatin1String(ModuleStandard::Open), ports.first()));
    if (endIfModuleLost(QStringLiteral("reading its factory tables")))
        return false;
    if (table.isEmpty())
        return !stopNow(); // the per-port reads report the missing data
    const double tmin = table.first().value(0);
    const double tmax = table.last().value(0);
    if (sweepOutsideTable(axis, tmin, tmax)) {
        // In GHz an end just past the table's can read the same as the table's own.
        const RangeTexts t = distinguishableRange(axis.first(), axis.last(), tmin, tmax);
        fail(QStringLiteral("the sweep %1-%2 %5 is outside the Quellix coefficient range %3-%4 "
                            "%5; narrow the sweep or choose a channel that stays inside it")
                 .arg(t.sweepFirst, t.sweepLast, t.tableMin, t.tableMax, t.unit),
             QStringLiteral("sweep outside the Quellix coefficient range"));
        return false;
    }
    log(QStringLiteral("Quellix coefficients cover %1-%2 GHz")
            .arg(fixed(tmin / 1e9, 3), fixed(tmax / 1e9, 3)));
    return true;
}

// ---- measurements ---------------------------------------------------------------------------

Trace CalRun::measure(const QString &parameter)
{
    measureFault.clear();
    if (dialect->readsDirectly) {
        sleepMs(timing.directReadSettleMs);
    } else {
        send(QStringLiteral(":CALC%1:PAR1:DEF %2").arg(channel).arg(parameter));
        send(QStringLiteral("TRIG:SING"));
        // Returns when the sweep is complete; anything but 1 means it may not be.
        const QString done = askRequired(QStringLiteral("*OPC?"));
        if (linkFailed || stopSeen)
            return Trace();
        if (done.trimmed().toInt() != 1) {
            measureFault = QStringLiteral("*OPC? answered '%1' after the sweep of %2")
                               .arg(done.trimmed(), parameter);
            return Trace();
        }
        sleepMs(timing.triggeredReadSettleMs);
    }
    const Trace trace =
        parseComplexList(ask(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, parameter)), points);
    if (!linkFailed && !allFinite(trace)) {
        measureFault = QStringLiteral("%1 holds values that are not finite numbers").arg(parameter);
        return Trace();
    }
    return trace;
}

CoefTable CalRun::fetchTable(const QString &name)
{
    const CoefTable table = tableSource().table(name);
    if (stopPending())
        return CoefTable(); // an abandoned download is no reference
    // Each table once, as the run got it; a repeated request is served from the run's own copy.
    const bool listed = std::any_of(record.tables.begin(), record.tables.end(),
                                    [&name](const CalTableUse &t) { return t.name == name; });
    if (!listed)
        record.addTable(name, table.size(), tables->cameFromCache(name));
    return table;
}

CoefTable CalRun::factoryTable(const QString &standard, int port, int secondPort)
{
    const QString name = moduleTableName(standard, port, secondPort);
    tableFault.clear();
    const CoefTable table = fetchTable(name);
    if (table.isEmpty()) {
        const QString problem = module->downloadProblem();
        tableFault = QStringLiteral("%1: %2").arg(name, problem.isEmpty() ? QStringLiteral("no rows") : problem);
        return table;
    }
    // Held at its edge, a table that ends inside the sweep would stand for frequencies it lacks.
    const double tmin = table.first().value(0);
    const double tmax = table.last().value(0);
    if (sweepOutsideTable(axis, tmin, tmax)) {
        const RangeTexts t = distinguishableRange(axis.first(), axis.last(), tmin, tmax);
        tableFault = QStringLiteral("%1 covers %2-%3 %6 only, not the sweep %4-%5 %6")
                         .arg(name, t.tableMin, t.tableMax, t.sweepFirst, t.sweepLast, t.unit);
        return CoefTable();
    }
    return table;
}

bool CalRun::endIfModuleLost(const QString &step)
{
    if (!module || !module->isDisconnected())
        return false;
    fail(QStringLiteral("the Quellix on %1 was disconnected while %2; the run ends here").arg(job.serialPort, step)
             + afterSave(),
         calibrationSaved ? QStringLiteral("calibration saved but did not verify")
                          : QStringLiteral("Quellix disconnected"));
    return true;
}

FactoryTables &CalRun::tableSource()
{
    if (!tables) {
        // Without an identity there is nothing to key cached tables by.
        std::unique_ptr<TableCache> cache;
        if (job.tableCache && !record.moduleIdentity.isEmpty())
            cache = std::make_unique<TableCache>(TableCache::defaultFolder());
        tables = std::make_unique<FactoryTables>(
            *module, record.moduleIdentity, job.coefSet, std::move(cache),
            [this](const QString &line) { log(line); },
            [this](const QString &name, int rows, int expected) {
                emit worker.progress(name, rows, expected);
            });
    }
    return *tables;
}

bool CalRun::confirmTables(bool fullPath)
{
    const QString through = QLatin1String(ModuleStandard::Through);
    QVector<int> sides = ports; // every port whose tables (or throughs) the run may use
    QStringList planned;
    if (fullPath) {
        for (int p : ports)
            for (const char *standard : kStandards)
                planned << moduleTableName(QLatin1String(standard), p);
        for (const auto &[a, b] : portPairs(ports))
            planned << moduleTableName(through, a, b);
        if (calKind(job.level) == CalKind::EnhancedResponse && ports.size() == 1) {
            sides << otherPort(ports.first());
            planned << moduleTableName(through, ports.first(), sides.last());
        }
    } else {
        sides = {ports.at(0), ports.at(1)};
        planned << moduleTableName(through, sides.at(0), sides.at(1));
    }
    QStringList firsts;
    for (int p : sides)
        firsts << moduleTableName(QLatin1String(ModuleStandard::Open), p);
    tableSource().confirm(firsts, planned);
    return !stopRequested();
}

void CalRun::logTableSummary()
{
    if (tables)
        log(tables->summary());
}

bool CalRun::switchPort(int port, const QString &standard, int partner)
{
    return switchModulePort(moduleOf(port), standard, partner > 0 ? moduleOf(partner) : 0);
}

bool CalRun::switchModulePort(int modulePort, const QString &standard, int modulePartner)
{
    if (heldByStop())
        return false; // the caller ends the run as stopped
    if (module->setPort(modulePort, standard, modulePartner) || module->setPort(modulePort, standard, modulePartner))
        return true;
    moduleFault = QStringLiteral(":PORT %1 %2").arg(modulePort).arg(standard);
    if (standard == QLatin1String(ModuleStandard::Through) && modulePartner > 0)
        moduleFault += QStringLiteral(" %1").arg(modulePartner);
    return false;
}

bool CalRun::releasePortsBut(int kept)
{
    const int keptModulePort = kept > 0 ? moduleOf(kept) : 0;
    for (int q = 1; q <= SerialCal::kPortCount; ++q)
        if (q != keptModulePort && !switchModulePort(q, QLatin1String(ModuleStandard::None), 0))
            return false;
    return true;
}

bool CalRun::presentAlone(int port, const QString &standard, int partner)
{
    return releasePortsBut(0) && switchPort(port, standard, partner);
}

bool CalRun::readThrough(int a, int b, Trace &measured, Trace &t21)
{
    settle();
    measured = measure(sParameter(b, a));
    if (endIfFailed(QStringLiteral("THRU %1-%2").arg(a).arg(b)))
        return false;
    t21 = interpolateCoefficients(factoryTable(QLatin1String(ModuleStandard::Through), a, b), axis, 1);
    return !(t21.isEmpty() && stopNow());
}

bool CalRun::presentThrough(int a, int b)
{
    if (presentAlone(a, QLatin1String(ModuleStandard::Through), b))
        return true;
    if (endIfModuleLost(QStringLiteral("presenting THRU %1-%2").arg(a).arg(b)) || stopNow())
        return false;
    fail(QStringLiteral("Quellix did not take '%1' (asked twice); THRU %2-%3 was not presented")
             .arg(moduleFault)
             .arg(a)
             .arg(b),
         QStringLiteral("through not presented"));
    return false;
}

void CalRun::settle()
{
    sleepMs(timing.switchSettleMs);
}

bool CalRun::checkUpdating(Trace &first)
{
    const int p = ports.first();
    const QString parameter = sParameter(p, p);
    first = measure(parameter);
    if (endIfFailed(QStringLiteral("checking that the data is updating")))
        return false;
    sleepMs(timing.updateCheckGapMs);
    const Trace second = measure(parameter);
    if (endIfFailed(QStringLiteral("checking that the data is updating")))
        return false;

    if (!dataFrozen(first, second))
        return true;

    emit worker.error(QStringLiteral("channel %1 data is not updating (the same value %2 twice); "
                                     "show a trace for this channel or start its sweep, then "
                                     "recalibrate")
                          .arg(channel)
                          .arg(fixed(firstMagnitude(first), 6)));
    const int n = ports.size();
    for (int i = 0; i < firstThroughStep(n); ++i)
        emit worker.stepDone(job.stepBase + i, false);
    const int pairs = portPairs(ports).size();
    for (int m = 0; m < pairs; ++m)
        emit worker.stepDone(job.stepBase + firstThroughStep(n) + m, false);
    finish(CalOutcome::Partial, QStringLiteral("channel %1 skipped: data not updating").arg(channel));
    return false;
}

CalRun::StandardResult CalRun::measureStandard(int port, int position, int index, Trace &accepted,
                                               const Trace *previous)
{
    const QString standard = QLatin1String(kStandards[index]);
    const int step = job.stepBase + standardStep(position, index);
    const int lastStep = job.stepBase + standardStep(position, kPortStandards - 1);
    if (stopNow())
        return StandardResult::Stopped;
    emit worker.stepStart(step);
    if (unmapped.contains(port)) { // named when the cabling was found
        skipPortSteps(port, step, lastStep);
        return StandardResult::Skipped;
    }
    log(QStringLiteral("  P%1 %2 ...").arg(port).arg(standard));

    const QString parameter = sParameter(port, port);
    const QString what = QStringLiteral("P%1 %2").arg(port).arg(standard);
    Trace trace;
    StandardResult r = presentAndRead(port, standard, step, lastStep, trace);
    if (r != StandardResult::Accepted)
        return r;

    const auto unchangedFromPrevious = [&](const Trace &t) {
        return index > 0 && previous && !previous->isEmpty()
            && std::abs(t.first() - previous->first()) < kUnchangedLimit;
    };
    // A port that does not follow its module port may be cabled to another: found once.
    if ((unchangedFromPrevious(trace) || !plausibleReading(standard, firstMagnitude(trace))) && !mapSearched) {
        const int before = moduleOf(port);
        r = findModulePorts();
        if (r != StandardResult::Accepted)
            return r;
        if (unmapped.contains(port)) {
            skipPortSteps(port, step, lastStep);
            return StandardResult::Skipped;
        }
        if (moduleOf(port) != before) {
            for (int j = standardStep(position, 0); j < standardStep(position, index); ++j)
                emit worker.stepStart(job.stepBase + j); // its accepted standards are read again
            return StandardResult::Remapped;
        }
        r = presentAndRead(port, standard, step, lastStep, trace);
        if (r != StandardResult::Accepted)
            return r;
    }

    for (int attempt = 1;;) {
        const double m = firstMagnitude(trace);
        if (plausibleReading(standard, m))
            break;
        if (unchangedFromPrevious(trace)) {
            log(QStringLiteral("    |S|=%1 is unchanged from %2, port %3 is not switching")
                    .arg(fixed(m, 4))
                    .arg(QLatin1String(kStandards[index - 1]))
                    .arg(port));
            break;
        }
        log(QStringLiteral("    |S|=%1 does not look like %2, retry %3")
                .arg(fixed(m, 4))
                .arg(standard)
                .arg(attempt));
        sleepMs(timing.retryGapMs);
        trace = measure(parameter);
        if (endIfFailed(what))
            return StandardResult::Ended;
        if (trace.size() != points) {
            skipPortSteps(port, step, lastStep);
            return StandardResult::Skipped;
        }
        if (++attempt == kLastAttempt)
            break; // the seventh reading is taken as it comes
    }

    log(QStringLiteral("    |S| = %1").arg(fixed(firstMagnitude(trace), 4)));
    emit worker.stepDone(step, true);
    accepted = trace;
    return StandardResult::Accepted;
}

CalRun::StandardResult CalRun::presentAndRead(int port, const QString &standard, int step, int lastStep,
                                              Trace &trace)
{
    // The port itself goes straight from one standard to the next.
    if (!releasePortsBut(port) || !switchPort(port, standard, 0)) {
        if (endIfModuleLost(QStringLiteral("presenting P%1 %2").arg(port).arg(standard)))
            return StandardResult::Ended;
        if (stopNow())
            return StandardResult::Stopped;
        // A reading of whatever the module stands on would be solved as this standard.
        emit worker.error(QStringLiteral("Quellix did not take '%1' (asked twice); P%2 %3 was not "
                                         "presented, so port %2 is skipped")
                              .arg(moduleFault)
                              .arg(port)
                              .arg(standard));
        skipPortSteps(port, step, lastStep);
        return StandardResult::Skipped;
    }
    settle();

    trace = measure(sParameter(port, port));
    if (endIfFailed(QStringLiteral("P%1 %2").arg(port).arg(standard)))
        return StandardResult::Ended;
    if (trace.size() != points) {
        emit worker.error(QStringLiteral("P%1 %2: got %3 points instead of %4; this channel does "
                                         "not measure S%1%1 -- skipping port %1")
                              .arg(port)
                              .arg(standard)
                              .arg(trace.size())
                              .arg(points));
        skipPortSteps(port, step, lastStep);
        return StandardResult::Skipped;
    }
    return StandardResult::Accepted;
}

CalRun::StandardResult CalRun::findModulePorts()
{
    mapSearched = true;
    log(QStringLiteral("  finding which module port each instrument port is on ..."));
    const QString open = QLatin1String(ModuleStandard::Open);
    const QString shortStandard = QLatin1String(ModuleStandard::Short);
    const auto switchFailed = [this] {
        if (endIfModuleLost(QStringLiteral("finding which module port each instrument port is on")))
            return StandardResult::Ended;
        if (stopNow()) // a stop holds the switching command: the run ends stopped, not failed
            return StandardResult::Stopped;
        fail(QStringLiteral("Quellix did not take '%1' (asked twice) while the run looked for which "
                            "module port each instrument port is on")
                 .arg(moduleFault),
             QStringLiteral("module ports not found"));
        return StandardResult::Ended;
    };
    const auto readAll = [this](QMap<int, Trace> &into) {
        settle();
        for (int p : ports) {
            into[p] = measure(sParameter(p, p));
            if (endIfFailed(QStringLiteral("finding which module port each instrument port is on")))
                return false;
        }
        return true;
    };

    for (int m = 1; m <= SerialCal::kPortCount; ++m)
        if (!switchModulePort(m, open))
            return switchFailed();
    QMap<int, Trace> allOpen;
    if (!readAll(allOpen))
        return StandardResult::Ended;
    QMap<int, QVector<int>> changedBy; // instrument port -> module ports whose SHORT moves it
    QVector<int> movesNothing;
    for (int m = 1; m <= SerialCal::kPortCount; ++m) {
        if (stopNow())
            return StandardResult::Stopped;
        if (!switchModulePort(m, shortStandard))
            return switchFailed();
        QMap<int, Trace> withShort;
        if (!readAll(withShort))
            return StandardResult::Ended;
        bool moved = false;
        for (int p : ports) {
            if (clearlyChanged(allOpen.value(p), withShort.value(p))) {
                changedBy[p].append(m);
                moved = true;
            }
        }
        if (!moved)
            movesNothing.append(m);
        if (!switchModulePort(m, open))
            return switchFailed();
    }

    // A port on no module port while every other is on its own number is cabled as assumed
    // and not switching (a stuck port, a cable off): the standards' checks name that.
    bool asAssumed = true;
    for (int p : ports) {
        const QVector<int> on = changedBy.value(p);
        asAssumed = asAssumed && (on.isEmpty() || on == QVector<int>{p});
    }
    if (asAssumed)
        return StandardResult::Accepted;

    portMap.clear();
    for (int p : ports) {
        const QVector<int> on = changedBy.value(p);
        QVector<int> sharing;
        for (int q : ports)
            if (on.size() == 1 && changedBy.value(q) == on)
                sharing.append(q);
        if (on.size() == 1 && sharing.size() == 1) {
            portMap.insert(p, on.first());
            continue;
        }
        // A port already calibrated on its module port keeps it; the one that shares it does not.
        if (on.size() == 1 && calibrated.contains(p)) {
            portMap.insert(p, on.first());
            continue;
        }
        unmapped.append(p);
        if (on.isEmpty())
            emit worker.error(QStringLiteral("instrument port %1 is on no module port: check the cable").arg(p));
        else if (on.size() > 1)
            emit worker.error(QStringLiteral("instrument port %1 follows module ports %2 at once: check the cables")
                                  .arg(p)
                                  .arg(portsText(on)));
        else
            emit worker.error(QStringLiteral("instrument ports %1 are all on module port %2: check the cables")
                                  .arg(portsText(sharing).replace(QLatin1Char(','), QStringLiteral(", ")))
                                  .arg(on.first()));
    }
    if (!unmapped.isEmpty() && !movesNothing.isEmpty())
        log(QStringLiteral("  module port(s) %1 change no instrument port").arg(portsText(movesNothing)));
    logModulePorts();
    return StandardResult::Accepted;
}

void CalRun::skipPortSteps(int port, int fromStep, int lastStep)
{
    for (int s = fromStep; s <= lastStep; ++s)
        emit worker.stepDone(s, false);
    log(QStringLiteral("  port %1 skipped").arg(port));
}

// ---- full path ------------------------------------------------------------------------------

bool CalRun::fullPath()
{
    if (!measurePorts())
        return false;
    if (calibrated.isEmpty()) {
        fail(QStringLiteral("no port responded to the calibration standards; nothing was "
                            "calibrated"),
             QStringLiteral("no usable port on this channel"));
        return false;
    }
    if (calibrated.size() < ports.size())
        log(QStringLiteral("  only port(s) %1 responded; the others are skipped")
                .arg(portsText(calibrated)));
    if (!measureThroughPairs())
        return false;
    if (!measureEnhancedResponse())
        return false;
    checkTemperatureDrift();
    logTableSummary();
    if (!uploadFull())
        return false;
    double worst = 0.0;
    if (!verifyFull(worst))
        return false;
    completeFull(worst);
    return true;
}

bool CalRun::measurePorts()
{
    for (int k = 0; k < ports.size(); ++k) {
        const int p = ports.at(k);
        QVector<Trace> measured(kPortStandards);
        bool skipped = false;
        for (int j = 0; j < kPortStandards && !skipped; ++j) {
            const StandardResult r =
                measureStandard(p, k, j, measured[j], j > 0 ? &measured[j - 1] : nullptr);
            if (r == StandardResult::Stopped || r == StandardResult::Ended)
                return false;
            if (r == StandardResult::Remapped)
                j = -1; // what was read came from another module port
            skipped = r == StandardResult::Skipped;
        }
        if (skipped)
            continue;

        const Complex o = measured[0].first();
        if (portNotSwitching(o, measured[1].first(), measured[2].first())) {
            emit worker.error(QStringLiteral("port %1: OPEN, SHORT and LOAD all read %2 -- the "
                                             "Quellix is not switching this port, so it is "
                                             "skipped. Check that the module is connected to it "
                                             "and that the port is enabled on the instrument.")
                                  .arg(p)
                                  .arg(fixed(std::abs(o), 4)));
            log(QStringLiteral("  port %1 skipped").arg(p));
            continue;
        }
        if (!solvePort(p, measured))
            return false;
    }
    return true;
}

bool CalRun::solvePort(int p, const QVector<Trace> &measured)
{
    QVector<Trace> reference;
    for (const char *standard : kStandards) {
        const CoefTable table = factoryTable(QLatin1String(standard), p);
        if (table.isEmpty()) {
            if (endIfModuleLost(QStringLiteral("reading the factory tables of port %1").arg(p)) || stopNow())
                return false;
            fail(QStringLiteral("cannot read FACTORY coefficients for port %1: %2").arg(p).arg(tableFault),
                 QStringLiteral("coefficient read failed"));
            return false;
        }
        reference.append(interpolateCoefficients(table, axis, 0));
    }
    for (int j = 0; j < kPortStandards; ++j)
        record.addStandard(SerialCal::coefficientName(QLatin1String(kStandards[j]), p), p, 0,
                           {measured[j]}, {reference[j]});
    if (!solveOnePort(measured[0], measured[1], measured[2], reference[0], reference[1],
                      reference[2], terms.ED[p], terms.ES[p], terms.ER[p])) {
        fail(QStringLiteral("port %1: solve failed").arg(p), QStringLiteral("solve failed"));
        return false;
    }
    record.addSolvedPort(p, terms.ED[p], terms.ES[p], terms.ER[p]);
    log(QStringLiteral("  P%1 solved: ED=%2 ES=%3 ER=%4")
            .arg(p)
            .arg(fixed(terms.ED[p].value(0).real(), 4), fixed(terms.ES[p].value(0).real(), 4),
                 fixed(terms.ER[p].value(0).real(), 4)));
    // The line above gives real parts only: |ER| of 0.94 can read as -0.46 there.
    log(QStringLiteral("  P%1 magnitudes at %2 MHz: |ED|=%3 |ES|=%4 |ER|=%5")
            .arg(p)
            .arg(fixed(axis.value(0) / 1e6, 3), fixed(std::abs(terms.ED[p].value(0)), 4),
                 fixed(std::abs(terms.ES[p].value(0)), 4), fixed(std::abs(terms.ER[p].value(0)), 4)));
    calibrated.append(p);
    return true;
}

bool CalRun::measureThroughPairs()
{
    int &s = nextStep;
    s = job.stepBase + firstThroughStep(ports.size());
    for (const auto &[a, b] : portPairs(calibrated)) {
        if (stopNow())
            return false;
        emit worker.stepStart(s);
        log(QStringLiteral("  THRU %1-%2 ...").arg(a).arg(b));
        if (!presentThrough(a, b))
            return false;
        settle();

        const QString what = QStringLiteral("THRU %1-%2").arg(a).arg(b);
        Trace traces[4];
        const QString parameters[4] = {sParameter(a, a), sParameter(b, a), sParameter(a, b),
                                       sParameter(b, b)};
        for (int t = 0; t < 4; ++t) {
            traces[t] = measure(parameters[t]);
            if (endIfFailed(what))
                return false;
        }
        const Trace &reflA = traces[0];
        const Trace &transAB = traces[1];
        const Trace &transBA = traces[2];
        const Trace &reflB = traces[3];
        if (reflA.size() != points || transAB.size() != points || transBA.size() != points
            || reflB.size() != points) {
            fail(QStringLiteral("THRU %1-%2: trace sizes %3/%4/%5/%6, expected %7")
                     .arg(a)
                     .arg(b)
                     .arg(reflA.size())
                     .arg(transAB.size())
                     .arg(transBA.size())
                     .arg(reflB.size())
                     .arg(points),
                 QStringLiteral("through trace incomplete"));
            return false;
        }

        // A cabling found or given by hand is confirmed by its throughs.
        if (mapSearched && !passesEverywhere(transAB, kThroughSeenLimit)) {
            fail(QStringLiteral("THRU %1-%2: no transmission between instrument ports %1 and %2 "
                                "(|S%2%1| = %3): the module's through is not between them; check the cables")
                     .arg(a)
                     .arg(b)
                     .arg(fixed(firstMagnitude(transAB), 4)),
                 QStringLiteral("through not seen"));
            return false;
        }
        const CoefTable table = factoryTable(QLatin1String(ModuleStandard::Through), a, b);
        if (table.isEmpty()) {
            if (endIfModuleLost(QStringLiteral("reading the THROUGH %1-%2 table").arg(a).arg(b)) || stopNow())
                return false;
            fail(QStringLiteral("cannot read THROUGH %1-%2: %3").arg(a).arg(b).arg(tableFault),
                 QStringLiteral("coefficient read failed"));
            return false;
        }
        const ThroughParameters t = throughParameters(table, axis, points);
        thruReferences.insert(qMakePair(a, b), t.t21);
        record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::Through), a, b), a, b,
                           {reflA, transAB, transBA, reflB}, {t.t11, t.t21, t.t12, t.t22});

        if (!solveThroughPair(a, b, {reflA, transAB, transBA, reflB}, t, terms)) {
            fail(QStringLiteral("THRU %1-%2: solve failed").arg(a).arg(b),
                 QStringLiteral("through solve failed"));
            return false;
        }
        log(QStringLiteral("    ET %1->%2 = %3")
                .arg(a)
                .arg(b)
                .arg(fixed(terms.ET[b][a].value(0).real(), 4)));
        logTrackingMagnitude(QStringLiteral("    "), a, b, terms.ET[b][a], 4);
        emit worker.stepDone(s, true);
        ++s;
    }
    return !stopNow();
}

bool CalRun::measureEnhancedResponse()
{
    if (calKind(job.level) != CalKind::EnhancedResponse || calibrated.size() != 1)
        return true;
    const int p = calibrated.first();
    const int o = otherPort(p);
    const QString probe = ask(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, sParameter(o, p)));
    if (endIfFailed(QStringLiteral("probing S%1%2").arg(o).arg(p)))
        return false;
    if (replyValueCount(probe) != 2 * points)
        return true;

    const int s = nextStep; // the step after the last pair step
    emit worker.stepStart(s);
    log(QStringLiteral("  THRU %1-%2 (for the enhanced-response term) ...").arg(p).arg(o));
    if (!presentAlone(p, QLatin1String(ModuleStandard::Through), o)) {
        if (endIfModuleLost(QStringLiteral("presenting THRU %1-%2").arg(p).arg(o)) || stopNow())
            return false;
        emit worker.error(QStringLiteral("Quellix did not take '%1' (asked twice); THRU %2-%3 was "
                                         "not presented, so the enhanced-response term is left out")
                              .arg(moduleFault)
                              .arg(p)
                              .arg(o));
        emit worker.stepDone(s, false);
        enhancedMissing = true;
        return true;
    }
    Trace measured;
    Trace t21;
    if (!readThrough(p, o, measured, t21))
        return false;
    if (t21.isEmpty() && !tableFault.isEmpty()) {
        if (endIfModuleLost(QStringLiteral("reading the THROUGH %1-%2 table").arg(p).arg(o)))
            return false;
        emit worker.error(QStringLiteral("cannot read THROUGH %1-%2: %3; the enhanced-response term is left out")
                              .arg(p)
                              .arg(o)
                              .arg(tableFault));
        emit worker.stepDone(s, false);
        enhancedMissing = true;
        return true;
    }
    if (measured.size() != points || t21.size() != points) {
        emit worker.stepDone(s, false);
        return true;
    }
    record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::Through), p, o), p, o,
                       {measured}, {t21});
    responseTracking(measured, t21, enhancedET);
    log(QStringLiteral("  ET %1->%2 = %3").arg(p).arg(o).arg(fixed(enhancedET.value(0).real(), 6)));
    logTrackingMagnitude(QStringLiteral("  "), p, o, enhancedET, 6);
    emit worker.stepDone(s, true);
    hasEnhanced = true;
    enhancedReceiver = o;
    enhancedDriver = p;
    return true;
}

// ---- upload and verification ----------------------------------------------------------------

bool CalRun::writeArray(const QString &term, int first, int second, const Trace &values)
{
    const QString command = coefficientCommand(channel, term, first, second, values);
    if (command.isNull()) { // termsFinite() refuses such terms before the first write
        measureFault = QStringLiteral("the %1 %2,%3 array is not finite").arg(term).arg(first).arg(second);
        return false;
    }
    if (!send(command))
        return false;
    record.addArray(term, first, second, values); // the record holds only arrays that went out
    return true;
}

// Checked before the first write: an overflowing solve must not replace a calibration.
bool CalRun::termsFinite()
{
    QStringList bad;
    for (int p : calibrated)
        if (!allFinite(terms.ED[p]) || !allFinite(terms.ES[p]) || !allFinite(terms.ER[p]))
            bad << QStringLiteral("port %1").arg(p);
    for (int i : calibrated)
        for (int j : calibrated)
            if (i != j && (!allFinite(terms.EL[i][j]) || !allFinite(terms.ET[i][j])))
                bad << QStringLiteral("pair %1,%2").arg(i).arg(j);
    if (hasEnhanced && !allFinite(enhancedET))
        bad << QStringLiteral("the enhanced-response term");
    if (bad.isEmpty())
        return true;
    fail(QStringLiteral("the solved terms of %1 are not finite numbers; nothing was written")
             .arg(bad.join(QStringLiteral(", "))),
         QStringLiteral("solve failed"));
    return false;
}

// SAVE, its *OPC?, correction on, and the instrument showing it on: only then is the new
// calibration in use.
bool CalRun::saveAndSwitchOn()
{
    if (heldByStop()) // the SAVE does not go out: the instrument keeps its own calibration
        return !stopNow();
    guard->setCalibrationReplaced(true); // from here on the instrument may hold the new one
    saveSent = send(prefix + QStringLiteral(":CORR:COEF:SAVE"));
    if (endIfFailed(QStringLiteral("writing coefficients")))
        return false;
    sleepMs(timing.saveSettleMs);
    const QString saved = askRequired(QStringLiteral("*OPC?")); // returns once the calibration is applied
    if (endIfFailed(QStringLiteral("saving the calibration")))
        return false;
    if (saved.trimmed().toInt() != 1) {
        fail(QStringLiteral("the instrument did not confirm the saved calibration (*OPC? answered "
                            "'%1')")
                 .arg(saved.trimmed()),
             QStringLiteral("calibration not saved"));
        return false;
    }
    calibrationSaved = true;
    send(prefix + QStringLiteral(":CORR:STAT 1"));
    const QString state = askRequired(prefix + QStringLiteral(":CORR:STAT?")).trimmed().toUpper();
    if (endIfFailed(QStringLiteral("switching correction on")))
        return false;
    if (state != QLatin1String("1") && state != QLatin1String("+1") && state != QLatin1String("ON")) {
        fail(QStringLiteral("correction is not on after the calibration was saved (%1:CORR:STAT? "
                            "answered '%2')")
                 .arg(prefix, state),
             QStringLiteral("correction not switched on"));
        return false;
    }
    return true;
}

bool CalRun::uploadFull()
{
    if (!termsFinite())
        return false;
    log(QStringLiteral("writing coefficients ..."));
    send(prefix + QStringLiteral(":CORR:STAT 0"));
    record.method = hasEnhanced ? QStringLiteral("ERES") : QStringLiteral("SOLT%1").arg(calibrated.size());
    record.methodPorts = hasEnhanced ? QVector<int>{enhancedReceiver, enhancedDriver} : calibrated;
    if (hasEnhanced)
        send(QStringLiteral("%1:CORR:COEF:METH:ERES %2,%3")
                 .arg(prefix)
                 .arg(enhancedReceiver)
                 .arg(enhancedDriver));
    else
        send(QStringLiteral("%1:CORR:COEF:METH:SOLT%2 %3")
                 .arg(prefix)
                 .arg(calibrated.size())
                 .arg(portsText(calibrated)));
    if (endIfFailed(QStringLiteral("writing coefficients")))
        return false;
    sleepMs(timing.methodApplyMs);

    for (int p : calibrated) {
        writeArray(QStringLiteral("ED"), p, p, terms.ED[p]);
        writeArray(QStringLiteral("ES"), p, p, terms.ES[p]);
        writeArray(QStringLiteral("ER"), p, p, terms.ER[p]);
    }
    if (hasEnhanced)
        writeArray(QStringLiteral("ET"), enhancedReceiver, enhancedDriver, enhancedET);
    for (int i : calibrated) {
        for (int j : calibrated) {
            if (j == i)
                continue;
            writeArray(QStringLiteral("EL"), i, j, terms.EL[i][j]);
            writeArray(QStringLiteral("ET"), i, j, terms.ET[i][j]);
            writeArray(QStringLiteral("EX"), i, j, terms.EX[i][j]);
        }
    }

    if (!saveAndSwitchOn())
        return false;

    const int m = calibrated.size();
    if (dialect->notesUncorrectedTransmission && m == 1) {
        const int p = calibrated.first();
        const int o = otherPort(p);
        const QString reply = ask(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, sParameter(o, p)));
        if (endIfFailed(QStringLiteral("probing S%1%2").arg(o).arg(p)))
            return false;
        if (replyValueCount(reply) == 2 * points)
            log(QStringLiteral("  note: this channel also measures S%1%2, which a 1-port "
                               "calibration cannot correct; give the transmission path its own "
                               "channel to have it calibrated (response/thru).")
                    .arg(o)
                    .arg(p));
    }
    log(QStringLiteral("  %1 coefficient arrays written").arg(3 * m + (hasEnhanced ? 1 : 0) + 3 * m * (m - 1)));
    return true;
}

bool CalRun::verifyFull(double &worst)
{
    worst = 0.0;
    if (!job.verify) {
        log(QStringLiteral("skipping verification (disabled by operator)"));
        return true;
    }
    log(QStringLiteral("verifying ..."));
    if (calibrated.size() == 1) {
        const int p = calibrated.first();
        for (const char *name : kStandards) {
            const QString standard = QLatin1String(name);
            if (stopNow())
                return false;
            const QString what = QStringLiteral("P%1 %2").arg(p).arg(standard);
            if (!presentForVerification(what, p, standard))
                return false;
            const Trace reference = interpolateCoefficients(factoryTable(standard, p), axis, 0);
            if (reference.isEmpty() && stopNow())
                return false;
            const Trace measured = measure(sParameter(p, p));
            double error = 0.0;
            if (endIfFailed(QStringLiteral("verifying ") + what)
                || !verifiedReading(what, measured, reference, error))
                return false;
            worst = std::max(worst, error);
            record.addResidual(QStringLiteral("%1 %2").arg(standard).arg(p), measured, reference, error);
            log(QStringLiteral("  P%1 %2 worst |dS11| = %3").arg(p).arg(standard, fixed(error, 5)));
        }
        return verificationWithinLimit(worst);
    }
    for (const auto &[a, b] : portPairs(calibrated)) {
        if (stopNow())
            return false;
        const QString what = QStringLiteral("THRU %1-%2").arg(a).arg(b);
        if (!presentForVerification(what, a, QLatin1String(ModuleStandard::Through), b))
            return false;
        Trace reference = thruReferences.value(qMakePair(a, b));
        if (reference.isEmpty())
            reference = filled(axis.size(), Complex(1.0, 0.0));
        const Trace measured = measure(sParameter(b, a));
        double error = 0.0;
        if (endIfFailed(QStringLiteral("verifying ") + what)
            || !verifiedReading(what, measured, reference, error))
            return false;
        worst = std::max(worst, error);
        record.addResidual(QStringLiteral("THROUGH %1-%2").arg(a).arg(b), measured, reference, error);
        log(QStringLiteral("  THRU %1-%2 worst |dS21| = %3").arg(a).arg(b).arg(fixed(error, 5)));
    }
    return verificationWithinLimit(worst);
}

bool CalRun::presentForVerification(const QString &what, int port, const QString &standard,
                                    int partner)
{
    if (!presentAlone(port, standard, partner)) {
        if (endIfModuleLost(QStringLiteral("presenting %1 for the verification").arg(what)) || stopNow())
            return false;
        fail(QStringLiteral("Quellix did not take '%1' (asked twice); %2 was not presented for "
                            "the verification, so the calibration was saved but did not verify")
                 .arg(moduleFault, what),
             QStringLiteral("calibration saved but did not verify"));
        return false;
    }
    sleepMs(timing.verifySettleMs);
    return !stopNow();
}

// A verification compares full sweeps only: a short or missing trace is no evidence.
bool CalRun::verifiedReading(const QString &what, const Trace &measured, const Trace &reference,
                             double &error)
{
    if (measured.size() == points && reference.size() == points) {
        error = largestDifference(measured, reference);
        return true;
    }
    fail(QStringLiteral("verification of %1: measured %2 points, reference %3, sweep %4; the "
                        "calibration was saved but did not verify")
             .arg(what)
             .arg(measured.size())
             .arg(reference.size())
             .arg(points),
         QStringLiteral("calibration saved but did not verify"));
    return false;
}

bool CalRun::verificationWithinLimit(double worst)
{
    record.verificationLimit = job.verifyLimit;
    verified = worst <= job.verifyLimit;
    if (verified)
        return true;
    fail(QStringLiteral("worst verification error %1 is above the limit %2; the calibration was "
                        "saved but did not verify")
             .arg(fixed(worst, 5), fixed(job.verifyLimit, 5)),
         QStringLiteral("calibration saved but did not verify"));
    return false;
}

void CalRun::completeFull(double worst)
{
    guard->setCompleted(true);
    const int m = calibrated.size();
    QString message;
    if (hasEnhanced)
        message = job.verify
            ? QStringLiteral("reflection + transmission calibration over %2 points, worst error %3")
                  .arg(points)
                  .arg(fixed(worst, 5))
            : QStringLiteral("reflection + transmission calibration over %2 points (verification "
                             "skipped)")
                  .arg(points);
    else
        message = job.verify ? QStringLiteral("%1-port calibration over %2 points, worst error %3")
                                   .arg(m)
                                   .arg(points)
                                   .arg(fixed(worst, 5))
                             : QStringLiteral("%1-port calibration over %2 points (verification "
                                              "skipped)")
                                   .arg(m)
                                   .arg(points);
    const bool partial = calibrated.size() < ports.size() || enhancedMissing;
    finish(partial ? CalOutcome::Partial : CalOutcome::Done, message);
}

// ---- response path --------------------------------------------------------------------------

bool CalRun::responsePath()
{
    const int a = ports.at(0);
    const int b = ports.at(1);
    const Trace probe = measure(sParameter(b, a));
    if (endIfFailed(QStringLiteral("probing S%1%2").arg(b).arg(a)))
        return false;
    if (probe.size() != points) {
        fail(QStringLiteral("port %1: the channel measures neither S%2%2 nor S%3%2, so nothing can "
                            "be calibrated here")
                 // All at once: filled one by one, "%3%2" would turn into a placeholder %32.
                 .arg(QString::number(a), QString::number(a), QString::number(b)),
             QStringLiteral("channel measures no usable S-parameter"));
        return false;
    }
    log(QStringLiteral("running a response (thru) calibration from port %1 to port %2 (this "
                       "channel covers the transmission path)")
            .arg(a)
            .arg(b));
    const int n = ports.size();
    for (int i = 0; i < firstThroughStep(n); ++i)
        emit worker.stepDone(job.stepBase + i, false);
    nextStep = job.stepBase + firstThroughStep(n);
    emit worker.stepStart(nextStep);

    if (!presentThrough(a, b))
        return false;
    Trace measured;
    Trace t21;
    if (!readThrough(a, b, measured, t21))
        return false;
    if (t21.isEmpty() && !tableFault.isEmpty()) {
        if (endIfModuleLost(QStringLiteral("reading the THROUGH %1-%2 table").arg(a).arg(b)))
            return false;
        fail(QStringLiteral("cannot read THROUGH %1-%2: %3").arg(a).arg(b).arg(tableFault),
             QStringLiteral("coefficient read failed"));
        return false;
    }
    if (measured.size() != points || t21.size() != points) {
        fail(QStringLiteral("response calibration: measured %1 points, reference %2")
                 .arg(measured.size())
                 .arg(t21.size()),
             QStringLiteral("response calibration data incomplete"));
        return false;
    }
    record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::Through), a, b), a, b,
                       {measured}, {t21});
    Trace et;
    responseTracking(measured, t21, et);
    checkTemperatureDrift();
    logTableSummary();
    return uploadResponse(a, b, et, t21);
}

bool CalRun::uploadResponse(int a, int b, const Trace &et, const Trace &t21)
{
    if (!allFinite(et)) {
        fail(QStringLiteral("the solved terms of the response %1->%2 are not finite numbers; "
                            "nothing was written")
                 .arg(a)
                 .arg(b),
             QStringLiteral("solve failed"));
        return false;
    }
    send(prefix + QStringLiteral(":CORR:STAT 0"));
    send(QStringLiteral("%1:CORR:COEF:METH:THRU %2,%3").arg(prefix).arg(b).arg(a));
    if (endIfFailed(QStringLiteral("writing coefficients")))
        return false;
    record.method = QStringLiteral("THRU");
    record.methodPorts = {b, a};
    sleepMs(timing.methodApplyMs);
    writeArray(QStringLiteral("ET"), b, a, et);
    if (!saveAndSwitchOn())
        return false;
    log(QStringLiteral("  ET %1->%2 = %3 (%4 points)")
            .arg(a)
            .arg(b)
            .arg(fixed(et.value(0).real(), 6))
            .arg(et.size()));
    logTrackingMagnitude(QStringLiteral("  "), a, b, et, 6);
    emit worker.stepDone(nextStep, true);

    // Verified whatever the operator chose: the module still stands on the through.
    settle();
    const Trace verified = measure(sParameter(b, a));
    double worst = 0.0;
    if (endIfFailed(QStringLiteral("verifying the response calibration"))
        || !verifiedReading(QStringLiteral("the response calibration"), verified, t21, worst))
        return false;
    record.addResidual(QStringLiteral("THROUGH %1-%2").arg(a).arg(b), verified, t21, worst);
    log(QStringLiteral("  response calibration worst |dS21| = %1").arg(fixed(worst, 5)));
    if (!verificationWithinLimit(worst))
        return false;
    guard->setCompleted(true);
    finish(CalOutcome::Done, QStringLiteral("response (thru) calibration %1->%2 over %3 points, "
                                            "worst error %4")
                                 .arg(a)
                                 .arg(b)
                                 .arg(points)
                                 .arg(fixed(worst, 5)));
    return true;
}
