/*
 * Sends a run's commands to the instrument and the module and keeps what went wrong in shared
 * state, so that after a link failure or a held stop no further instrument command goes out.
 * send() and ask() note a link failure, measure() a bad measurement and switchModulePort() a
 * refused command, but none of them ends the run. endIfFailed() and endIfModuleLost(), called
 * after a step, turn such state into the run's ending through RunEnding. The link, its watch and
 * the module must exist before the methods that use them are called.
 */
#include "engine/runcontext.h"

#include "engine/calrules.h"
#include "engine/scpilists.h"
#include "link/scpi.h"
#include "module/factorytables.h"

#include <algorithm>

RunContext::RunContext(RunSignals &out, RunEnding &ending, const CalJob &job, CalRecord &record,
                       std::function<bool()> stopFlag)
    : out(out), ending(ending), job(job), record(record), stopFlag(std::move(stopFlag))
{
    // Must come first: the next line reads the timing that this call fills in.
    useDialect(dialectFor(false));
    ioTimeout = timing.connectTimeoutMs;
}

void RunContext::useDialect(const Dialect &d)
{
    // Only the address is kept, so the dialect has to outlive this context.
    dialect = &d;
    timing = d.timing.scaled(job.waitScale, job.timeoutScale);
}

// Defined here because the header only forward-declares Scpi and FactoryTables, and unique_ptr
// needs the complete types to delete them.
RunContext::~RunContext() = default;

bool RunContext::stopRequested()
{
    if (!stopFlag())
        return false;
    log(QStringLiteral("Calibration stopped by user."));
    ending.finish(CalOutcome::Stopped, QStringLiteral("stopped"));
    return true;
}

void RunContext::log(const QString &line)
{
    emit out.log(line);
}

// The ET lines give the real part only, which says little of a tracking term's size.
void RunContext::logTrackingMagnitude(const QString &indent, int from, int to, const Trace &et, int decimals)
{
    log(QStringLiteral("%1|ET %2->%3| = %4 at %5 MHz")
            .arg(indent, QString::number(from), QString::number(to), fixed(std::abs(et.value(0)), decimals),
                 fixed(axis.value(0) / 1e6, 3)));
}

void RunContext::warn(const QString &text)
{
    record.warnings << text;
    log(QStringLiteral("WARNING: ") + text);
}

void RunContext::fail(const QString &error, const QString &reason)
{
    // Goes out before the ending is set, because finish() copies the last entry of record.errors
    // at that moment.
    emit out.error(error);
    ending.finish(CalOutcome::Failed, reason);
}

void RunContext::finish(CalOutcome outcome, const QString &message)
{
    ending.finish(outcome, message);
}

bool RunContext::stopPending() const
{
    return stopFlag();
}

bool RunContext::stopNow()
{
    // Keyed on the SAVE being sent, not confirmed: between the two the instrument may already hold
    // the new calibration, which the second message below says.
    if (!saveSent)
        return stopRequested(); // nothing of the new calibration stored: a plain stop
    if (!stopPending())
        return false;
    log(QStringLiteral("Calibration stopped by user."));
    ending.finish(CalOutcome::Stopped,
                  calibrationSaved ? QStringLiteral("stopped; a new calibration is stored and not verified; "
                                                    "correction is off")
                                   : QStringLiteral("stopped; a new calibration may be stored and is not "
                                                    "verified; correction is off"));
    return true;
}

// Only latches the stop. The run is ended later by endIfFailed(), whose stopNow() reads the flag
// again, so the flag has to stay raised once set.
bool RunContext::heldByStop()
{
    if (stopSeen)
        return true;
    if (!stopBetweenCommands || !stopPending())
        return false;
    stopSeen = true;
    return true;
}

bool RunContext::send(const QString &command)
{
    if (linkFailed || heldByStop())
        return false;
    // Marked before the write, so that a command that failed halfway still counts as a change to
    // the instrument; a held command does not get this far.
    if (guard)
        guard->setTouched();
    // Clears earlier failures, so that what the watch reports belongs to this command.
    watch->reset();
    if (link->write(command) && !watch->failed())
        return true;
    linkFailed = true;
    failedCommand = command;
    failedWhy = watch->failure();
    return false;
}

QString RunContext::ask(const QString &command)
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

QString RunContext::afterSave() const
{
    return calibrationSaved ? QStringLiteral("; the calibration was saved but did not verify") : QString();
}

QString RunContext::askRequired(const QString &command)
{
    const QString reply = ask(command);
    // A held command also gives an empty reply, which is no link failure; and a failure already
    // noted by ask() keeps its own reason.
    if (!linkFailed && !stopSeen && reply.trimmed().isEmpty()) {
        linkFailed = true; // no reply where one is always given: a time-out or a lost link
        failedCommand = command;
        failedWhy = QStringLiteral("no reply");
    }
    return reply;
}

bool RunContext::reopenLink(int timeoutMs)
{
    link->close();
    const bool opened = link->open(job.host, job.siclName, job.vxiName, job.socketPort,
                                   scaledMs(timeoutMs, job.timeoutScale));
    watch->reset();
    // A successful reopen lifts the block on send() and ask(); a stop already seen stays in force.
    linkFailed = !opened;
    return opened;
}

bool RunContext::endIfFailed(const QString &step)
{
    // Tested first, since a held command leaves empty results that are no fault of the link or the
    // measurement.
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

Trace RunContext::measure(const QString &parameter)
{
    measureFault.clear();
    if (dialect->readsDirectly) {
        // This dialect needs no trigger or parameter definition, only a wait before the data is
        // read.
        sleepMs(timing.directReadSettleMs);
    } else {
        // The results of both sends are ignored: if either fails, askRequired() sends nothing and
        // the check after it returns.
        send(QStringLiteral(":CALC%1:PAR1:DEF %2").arg(QString::number(channel), parameter));
        send(QStringLiteral("TRIG:SING"));
        // Returns when the sweep is complete; anything but 1 means it may not be.
        const QString done = askRequired(QStringLiteral("*OPC?"));
        if (linkFailed || stopSeen)
            return Trace();
        // '+1' passes; '0' or text that is no number converts to 0 and is a fault.
        if (done.trimmed().toInt() != 1) {
            measureFault =
                QStringLiteral("*OPC? answered '%1' after the sweep of %2").arg(done.trimmed(), parameter);
            return Trace();
        }
        sleepMs(timing.triggeredReadSettleMs);
    }
    // With points = 2, four numbers give two complex values, while six give three pairs, over the
    // limit, and so an empty trace.
    const Trace trace =
        parseComplexList(ask(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, parameter)), points);
    if (!linkFailed && !allFinite(trace)) {
        measureFault = QStringLiteral("%1 holds values that are not finite numbers").arg(parameter);
        return Trace();
    }
    return trace;
}

CoefTable RunContext::fetchTable(const QString &name)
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

CoefTable RunContext::factoryTable(const QString &standard, int port, int secondPort)
{
    const QString name = moduleTableName(standard, port, secondPort);
    tableFault.clear();
    const CoefTable table = fetchTable(name);
    // A stop during the download also arrives here as an empty table, so a filled tableFault alone
    // does not prove that the table is missing.
    if (table.isEmpty()) {
        const QString problem = module->downloadProblem();
        tableFault =
            QStringLiteral("%1: %2").arg(name, problem.isEmpty() ? QStringLiteral("no rows") : problem);
        return table;
    }
    // Held at its edge, a table that ends inside the sweep would stand for frequencies it lacks.
    const double tmin = table.first().value(0);
    // The first and last rows are taken as the lowest and highest frequency, so the rows have to
    // be in ascending order.
    const double tmax = table.last().value(0);
    if (sweepOutsideTable(axis, tmin, tmax)) {
        const RangeTexts t = distinguishableRange(axis.first(), axis.last(), tmin, tmax);
        tableFault = QStringLiteral("%1 covers %2-%3 %6 only, not the sweep %4-%5 %6")
                         .arg(name, t.tableMin, t.tableMax, t.sweepFirst, t.sweepLast, t.unit);
        return CoefTable();
    }
    return table;
}

bool RunContext::endIfModuleLost(const QString &step)
{
    // Before a module exists there is none to lose, so the run goes on.
    if (!module || !module->isDisconnected())
        return false;
    fail(QStringLiteral("the Quellix on %1 was disconnected while %2; the run ends here")
                 .arg(job.serialPort, step)
             + afterSave(),
         calibrationSaved ? QStringLiteral("calibration saved but did not verify")
                          : QStringLiteral("Quellix disconnected"));
    return true;
}

FactoryTables &RunContext::tableSource()
{
    if (!tables) {
        // Without an identity there is nothing to key cached tables by.
        std::unique_ptr<TableCache> cache;
        if (job.tableCache && !record.moduleIdentity.isEmpty())
            cache = std::make_unique<TableCache>(TableCache::defaultFolder());
        // The callbacks capture this; that holds because the context cannot be copied and owns the
        // tables.
        tables = std::make_unique<FactoryTables>(
            *module, record.moduleIdentity, job.coefSet, std::move(cache),
            [this](const QString &line) { log(line); },
            [this](const QString &name, int rows, int expected) { emit out.progress(name, rows, expected); });
    }
    return *tables;
}

bool RunContext::switchPort(int port, const QString &standard, int partner)
{
    return switchModulePort(moduleOf(port), standard, partner > 0 ? moduleOf(partner) : 0);
}

bool RunContext::switchModulePort(int modulePort, const QString &standard, int modulePartner)
{
    if (heldByStop())
        return false; // the caller ends the run as stopped
    // The second call is the retry and runs only when the first returned false.
    if (module->setPort(modulePort, standard, modulePartner)
        || module->setPort(modulePort, standard, modulePartner))
        return true;
    moduleFault = QStringLiteral(":PORT %1 %2").arg(QString::number(modulePort), standard);
    if (standard == QLatin1String(ModuleStandard::kThrough) && modulePartner > 0)
        moduleFault += QStringLiteral(" %1").arg(modulePartner);
    return false;
}

bool RunContext::releasePortsBut(int kept)
{
    // The loop counts module ports, so the kept instrument port is translated first: with port 1
    // on module port 3, kept = 1 spares module port 3. A kept of 0 matches no port, and all are
    // released.
    const int keptModulePort = kept > 0 ? moduleOf(kept) : 0;
    for (int q = 1; q <= SerialCal::kPortCount; ++q)
        if (q != keptModulePort && !switchModulePort(q, QLatin1String(ModuleStandard::kNone), 0))
            return false;
    return true;
}

bool RunContext::presentAlone(int port, const QString &standard, int partner)
{
    // The standard is switched in only after every release succeeded, so a refusal leaves no new
    // standard presented.
    return releasePortsBut(0) && switchPort(port, standard, partner);
}

// None of the switching methods here calls this; the wait is up to the caller.
void RunContext::settle()
{
    sleepMs(timing.switchSettleMs);
}

QString RunContext::moduleTableName(const QString &standard, int port, int secondPort) const
{
    // Tables are named by module port: with instrument port 1 on module port 3, the name is built
    // from 3.
    return SerialCal::coefficientName(standard, moduleOf(port), secondPort > 0 ? moduleOf(secondPort) : 0);
}

void RunContext::logModulePorts()
{
    // Cleared so that a repeated call replaces the recorded mapping instead of adding to it.
    record.modulePorts.clear();
    for (int p : ports) {
        // moduleOf() falls back to the port's own number, which would list a connection that does
        // not exist.
        if (unmapped.contains(p))
            continue;
        record.modulePorts.append(qMakePair(p, moduleOf(p)));
        log(QString::fromUtf8("  instrument port %1 \u2194 module port %2")
            .arg(QString::number(p), QString::number(moduleOf(p))));
    }
}
