/*
 * Opens the calibration module, records the state it was found in, and checks its temperature and
 * factory tables against what the run needs. openModule must come first, as it creates the module
 * the other checks talk to and leaves the port states and starting temperature in the run.
 * checkTemperatureDrift compares a later reading with that start. checkCoverage needs the
 * frequency axis and the ports, and confirmTables names the tables to the table source before they
 * are used for solving.
 */
#include "engine/stagemodule.h"

#include "engine/calrules.h"
#include "engine/scpilists.h"
#include "module/factorytables.h"
#include "plan/stepplan.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace {

// While waiting for the module to settle: its stable flag is asked this often, a stop is
// seen within a slice, and a progress line keeps a long wait from looking like a hang.
constexpr int kStablePollMs = 2000;
constexpr int kStopSliceMs = 100;
constexpr int kStableProgressMs = 10000;
// A module that warms or cools by more than this while its standards are measured no longer
// matches its factory characterisation as closely as it did at the start.
constexpr double kTemperatureDriftLimitC = 1.0;

// A negative temperature stands for no reading, here and in checkTemperatureDrift.
QString celsiusText(double celsius)
{
    return celsius < 0 ? QStringLiteral("temperature unknown")
                       : QString::fromUtf8("%1 \u00b0C").arg(fixed(celsius, 1));
}

// Waits (bounded) for a module that is not yet stable, or warns of it.
bool checkModuleWarm(RunContext &run)
{
    if (run.record.temperatureStable)
        return true;
    // With no waiting time in the job, an unsettled module costs a warning only and the run goes
    // on.
    if (run.job.waitStableSeconds <= 0) {
        run.warn(QStringLiteral("the Quellix temperature is not stable yet (%1); the calibration may "
                                "drift while it settles")
                     .arg(celsiusText(run.record.temperatureC)));
        return true;
    }
    run.log(QStringLiteral("waiting up to %1 s for the Quellix temperature to settle (%2)")
                .arg(QString::number(run.job.waitStableSeconds), celsiusText(run.record.temperatureC)));
    // Widened before the multiplication: in a 32-bit int the product would overflow from 2147484 s
    // on.
    const qint64 limitMs = qint64(run.job.waitStableSeconds) * 1000;
    QElapsedTimer waited;
    waited.start();
    qint64 nextPoll = kStablePollMs;
    qint64 nextProgress = kStableProgressMs;
    // Time passes in short slices so that a stop is seen soon, while the module is asked only when
    // a poll is due.
    while (waited.elapsed() < limitMs) {
        sleepMs(kStopSliceMs);
        if (run.stopNow())
            return false;
        // Taking the smaller of the two gives one last poll at the limit. With a wait of 3 s the
        // polls fall at about 2 s and 3 s, although the next regular one would be at 4 s.
        if (waited.elapsed() < std::min(nextPoll, limitMs))
            continue;
        nextPoll += kStablePollMs;
        const double celsius = run.module->temperature();
        if (run.module->isTemperatureStable()) {
            // The record takes the settled temperature, so the drift check later starts from this
            // value and not from the one read before the wait.
            run.record.temperatureC = celsius;
            run.record.temperatureStable = true;
            run.log(QStringLiteral("  Quellix temperature stable after %1 s (%2)")
                        .arg(QString::number(waited.elapsed() / 1000), celsiusText(celsius)));
            return true;
        }
        // Reached only after a poll, so the line carries a fresh temperature and appears with the
        // first poll at or after each 10 s mark.
        if (waited.elapsed() >= nextProgress) {
            nextProgress += kStableProgressMs;
            run.log(QStringLiteral("  still waiting for the Quellix temperature (%1, %2 of %3 s)")
                        .arg(celsiusText(celsius), QString::number(waited.elapsed() / 1000),
                             QString::number(run.job.waitStableSeconds)));
        }
    }
    run.fail(QStringLiteral("the Quellix temperature did not settle within %1 s; nothing was changed")
                 .arg(run.job.waitStableSeconds),
             QStringLiteral("Quellix temperature not stable"));
    return false;
}

} // namespace

// The order matters: the port states are read and checked before anything is switched, and the
// temperature wait comes last. When a step after the opening fails, the module stays open and
// releaseModule closes it.
bool openModule(RunContext &run)
{
    run.module = std::make_unique<SerialCal>();
    run.module->setTimeouts(run.timing.module);
    QString why;
    // The module's error may begin with these words, and the run's own message says the same. They
    // are cut off, so "cannot open COM3: access denied" leaves "access denied".
    const QString opening = QStringLiteral("cannot open %1: ").arg(run.job.serialPort);
    // The handler refers to locals of this function, so it is disconnected as soon as open
    // returns; a lasting one for the log is connected further down.
    const QMetaObject::Connection onOpen =
        QObject::connect(run.module.get(), &SerialCal::error,
                         [&](const QString &m) { why = m.startsWith(opening) ? m.mid(opening.size()) : m; });
    const bool opened = run.module->open(run.job.serialPort);
    QObject::disconnect(onOpen);
    if (!opened) {
        // With the pointer empty, releaseModule has nothing to write back or close.
        run.module.reset();
        const QString remedy = SerialCal::openRemedy(run.job.serialPort);
        run.fail(QStringLiteral("cannot open Quellix on ") + run.job.serialPort
                     + (why.isEmpty() ? QString() : QStringLiteral(": ") + why)
                     + (remedy.isEmpty() ? QString() : QStringLiteral("; ") + remedy),
                 QStringLiteral("Quellix open failed"));
        return false;
    }
    // The module's own account of its trouble, in the run's log as it happens.
    QObject::connect(run.module.get(), &SerialCal::error,
                     [&run](const QString &m) { run.log(QStringLiteral("  module: %1").arg(m)); });
    run.module->setStopCheck([&run] { return run.stopPending(); });
    run.record.moduleIdentity = run.module->identify();
    run.log(QStringLiteral("Quellix: %1").arg(run.record.moduleIdentity));
    // A lost module is looked at before a stop, so the run ends with the loss as its reason when
    // both apply.
    if (run.endIfModuleLost(QStringLiteral("identifying it")) || run.stopNow())
        return false;
    run.moduleStates = run.module->portStates();
    if (run.endIfModuleLost(QStringLiteral("its port states were read")))
        return false;
    // Ports count from 1 and the list from 0, hence n - 1.
    for (int n = 1; n <= run.moduleStates.size(); ++n)
        if (!moduleStateFits(run.moduleStates.at(n - 1)))
            run.moduleStates[n - 1] = run.module->portState(n); // asked once more
    run.log(QStringLiteral("Quellix port states: %1").arg(run.moduleStates.join(QStringLiteral(" / "))));
    // The run switches every port; one it cannot put back must not be switched.
    for (int n = 1; n <= run.moduleStates.size(); ++n) {
        if (!moduleStateFits(run.moduleStates.at(n - 1))) {
            run.fail(QStringLiteral("cannot record the Quellix state of port %1 (reply '%2'); nothing "
                                    "was changed")
                         .arg(QString::number(n), run.moduleStates.at(n - 1)),
                     QStringLiteral("module states not recorded"));
            return false;
        }
    }
    // releaseModule writes the states back only when this is set, so it is set after every one of
    // them has passed the check.
    run.moduleStatesRead = true;
    // After the exchange the run's opening has always had.
    run.record.temperatureC = run.module->temperature();
    run.record.temperatureStable = run.module->isTemperatureStable();
    return checkModuleWarm(run);
}

// To be called after the last standard. The end temperature is recorded even when no comparison is
// possible.
void checkTemperatureDrift(RunContext &run)
{
    run.record.temperatureEndC = run.module->temperature();
    if (run.record.temperatureC < 0 || run.record.temperatureEndC < 0)
        return;
    const double change = run.record.temperatureEndC - run.record.temperatureC;
    // The size of the change counts, not its direction: 36.0 to 37.2 warns and so does 37.2 to
    // 36.0, while a change of exactly 1.0 does not.
    if (std::abs(change) > kTemperatureDriftLimitC)
        run.warn(QStringLiteral("the Quellix temperature changed by %1 while the standards were "
                                "measured (%2 to %3); the calibration may drift")
                     .arg(QString::fromUtf8("%1 \u00b0C").arg(fixed(std::abs(change), 1)),
                          celsiusText(run.record.temperatureC), celsiusText(run.record.temperatureEndC)));
}

// The open table of the first port stands for the range of the whole module; the tables of the
// other ports are not read here.
bool checkCoverage(RunContext &run)
{
    const CoefTable table =
        run.fetchTable(run.moduleTableName(QLatin1String(ModuleStandard::kOpen), run.ports.first()));
    if (run.endIfModuleLost(QStringLiteral("reading its factory tables")))
        return false;
    if (table.isEmpty())
        return !run.stopNow(); // the per-port reads report the missing data
    // Column 0 holds the frequency in Hz and the rows are taken as ascending, so the first and
    // last rows give the range.
    const double tmin = table.first().value(0);
    const double tmax = table.last().value(0);
    if (sweepOutsideTable(run.axis, tmin, tmax)) {
        // In GHz an end just past the table's can read the same as the table's own.
        const RangeTexts t = distinguishableRange(run.axis.first(), run.axis.last(), tmin, tmax);
        // %5 stands twice in the text, and the one unit argument fills both places.
        run.fail(QStringLiteral("the sweep %1-%2 %5 is outside the Quellix coefficient range %3-%4 "
                                "%5; narrow the sweep or choose a channel that stays inside it")
                     .arg(t.sweepFirst, t.sweepLast, t.tableMin, t.tableMax, t.unit),
                 QStringLiteral("sweep outside the Quellix coefficient range"));
        return false;
    }
    run.log(QStringLiteral("Quellix coefficients cover %1-%2 GHz")
                .arg(fixed(tmin / 1e9, 3), fixed(tmax / 1e9, 3)));
    return true;
}

// Builds two lists: the open table of each port involved, and every table the run plans to use.
// The full path plans all standards of each port and a through for each pair; the other path plans
// a single through.
bool confirmTables(RunContext &run, bool fullPath)
{
    const QString through = QLatin1String(ModuleStandard::kThrough);
    QVector<int> sides = run.ports; // every port whose tables (or throughs) the run may use
    QStringList planned;
    if (fullPath) {
        for (int p : run.ports)
            for (const char *standard : kStandards)
                planned << run.moduleTableName(QLatin1String(standard), p);
        for (const auto &[a, b] : portPairs(run.ports))
            planned << run.moduleTableName(through, a, b);
        // This kind needs a through even with one port, so a partner port is brought in. It joins
        // the sides too, which puts its open table among the first ones below.
        if (calKind(run.job.level) == CalKind::EnhancedResponse && run.ports.size() == 1) {
            sides << otherPort(run.ports.first());
            planned << run.moduleTableName(through, run.ports.first(), sides.last());
        }
    } else {
        // Only the first two ports matter on this path, and run.ports must hold at least two, as
        // at() does not allow an index past the end.
        sides = {run.ports.at(0), run.ports.at(1)};
        planned << run.moduleTableName(through, sides.at(0), sides.at(1));
    }
    QStringList firsts;
    for (int p : sides)
        firsts << run.moduleTableName(QLatin1String(ModuleStandard::kOpen), p);
    run.tableSource().confirm(firsts, planned);
    // False means only that a stop was requested; what confirm found is not part of the result.
    return !run.stopRequested();
}

void logTableSummary(RunContext &run)
{
    // A run that ended before it had a table source has no summary to log.
    if (run.tables)
        run.log(run.tables->summary());
}
