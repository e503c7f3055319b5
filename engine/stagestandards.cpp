#include "engine/stagestandards.h"

#include "engine/calrules.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "plan/stepplan.h"

#include <cmath>

namespace {

constexpr int kMaxRetries = 6;
constexpr int kLastAttempt = kMaxRetries + 1;
constexpr double kUnchangedLimit = 0.005; // |S| difference that means "same reading"
// A module port's SHORT moves the raw reflection of the instrument port on it by about |ER|
// times 2 (a tenth and more, even behind lossy cables) and that of any other by the
// instrument's repeatability (a thousandth): this lies clearly between.
constexpr double kMapChangeLimit = 0.05;

// Remapped: the port turned out to be on another module port; its standards start again.
enum class StandardResult { Accepted, Skipped, Stopped, Ended, Remapped };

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

void skipPortSteps(RunContext &run, int port, int fromStep, int lastStep)
{
    for (int s = fromStep; s <= lastStep; ++s)
        emit run.out.stepDone(s, false);
    run.log(QStringLiteral("  port %1 skipped").arg(port));
}

// Every other module port released, `standard` presented on the port, settled and read into
// `trace`: Accepted, or how the port's standards end (the port skipped, the run ended).
StandardResult presentAndRead(RunContext &run, int port, const QString &standard, int step, int lastStep,
                              Trace &trace)
{
    // The port itself goes straight from one standard to the next.
    if (!run.releasePortsBut(port) || !run.switchPort(port, standard, 0)) {
        if (run.endIfModuleLost(QStringLiteral("presenting P%1 %2").arg(QString::number(port), standard)))
            return StandardResult::Ended;
        if (run.stopNow())
            return StandardResult::Stopped;
        // A reading of whatever the module stands on would be solved as this standard.
        emit run.out.error(QStringLiteral("Quellix did not take '%1' (asked twice); P%2 %3 was not "
                                          "presented, so port %2 is skipped")
                               .arg(run.moduleFault, QString::number(port), standard));
        skipPortSteps(run, port, step, lastStep);
        return StandardResult::Skipped;
    }
    run.settle();

    trace = run.measure(sParameter(port, port));
    if (run.endIfFailed(QStringLiteral("P%1 %2").arg(QString::number(port), standard)))
        return StandardResult::Ended;
    if (trace.size() != run.points) {
        emit run.out.error(QStringLiteral("P%1 %2: got %3 points instead of %4; this channel does "
                                          "not measure S%1%1 -- skipping port %1")
                               .arg(QString::number(port), standard, QString::number(trace.size()),
                                    QString::number(run.points)));
        skipPortSteps(run, port, step, lastStep);
        return StandardResult::Skipped;
    }
    return StandardResult::Accepted;
}

// Which module port each instrument port of the job is on, found by presenting SHORT on one
// module port at a time; ports on none (or sharing one) are named and left unmapped.
StandardResult findModulePorts(RunContext &run)
{
    run.mapSearched = true;
    run.log(QStringLiteral("  finding which module port each instrument port is on ..."));
    const QString open = QLatin1String(ModuleStandard::kOpen);
    const QString shortStandard = QLatin1String(ModuleStandard::kShort);
    const auto switchFailed = [&run] {
        if (run.endIfModuleLost(QStringLiteral("finding which module port each instrument port is on")))
            return StandardResult::Ended;
        if (run.stopNow()) // a stop holds the switching command: the run ends stopped, not failed
            return StandardResult::Stopped;
        run.fail(QStringLiteral("Quellix did not take '%1' (asked twice) while the run looked for which "
                                "module port each instrument port is on")
                     .arg(run.moduleFault),
                 QStringLiteral("module ports not found"));
        return StandardResult::Ended;
    };
    const auto readAll = [&run](QMap<int, Trace> &into) {
        run.settle();
        for (int p : run.ports) {
            into[p] = run.measure(sParameter(p, p));
            if (run.endIfFailed(QStringLiteral("finding which module port each instrument port is on")))
                return false;
        }
        return true;
    };

    for (int m = 1; m <= SerialCal::kPortCount; ++m)
        if (!run.switchModulePort(m, open))
            return switchFailed();
    QMap<int, Trace> allOpen;
    if (!readAll(allOpen))
        return StandardResult::Ended;
    QMap<int, QVector<int>> changedBy; // instrument port -> module ports whose SHORT moves it
    QVector<int> movesNothing;
    for (int m = 1; m <= SerialCal::kPortCount; ++m) {
        if (run.stopNow())
            return StandardResult::Stopped;
        if (!run.switchModulePort(m, shortStandard))
            return switchFailed();
        QMap<int, Trace> withShort;
        if (!readAll(withShort))
            return StandardResult::Ended;
        bool moved = false;
        for (int p : run.ports) {
            if (clearlyChanged(allOpen.value(p), withShort.value(p))) {
                changedBy[p].append(m);
                moved = true;
            }
        }
        if (!moved)
            movesNothing.append(m);
        if (!run.switchModulePort(m, open))
            return switchFailed();
    }

    // A port on no module port while every other is on its own number is cabled as assumed
    // and not switching (a stuck port, a cable off): the standards' checks name that.
    bool asAssumed = true;
    for (int p : run.ports) {
        const QVector<int> on = changedBy.value(p);
        asAssumed = asAssumed && (on.isEmpty() || on == QVector<int>{p});
    }
    if (asAssumed)
        return StandardResult::Accepted;

    run.portMap.clear();
    for (int p : run.ports) {
        const QVector<int> on = changedBy.value(p);
        QVector<int> sharing;
        for (int q : run.ports)
            if (on.size() == 1 && changedBy.value(q) == on)
                sharing.append(q);
        if (on.size() == 1 && sharing.size() == 1) {
            run.portMap.insert(p, on.first());
            continue;
        }
        // A port already calibrated on its module port keeps it; the one that shares it does not.
        if (on.size() == 1 && run.calibrated.contains(p)) {
            run.portMap.insert(p, on.first());
            continue;
        }
        run.unmapped.append(p);
        if (on.isEmpty())
            emit run.out.error(
                QStringLiteral("instrument port %1 is on no module port: check the cable").arg(p));
        else if (on.size() > 1)
            emit run.out.error(
                QStringLiteral("instrument port %1 follows module ports %2 at once: check the cables")
                    .arg(QString::number(p), portsText(on)));
        else
            emit run.out.error(
                QStringLiteral("instrument ports %1 are all on module port %2: check the cables")
                    .arg(portsText(sharing).replace(QLatin1Char(','), QStringLiteral(", ")),
                         QString::number(on.first())));
    }
    if (!run.unmapped.isEmpty() && !movesNothing.isEmpty())
        run.log(QStringLiteral("  module port(s) %1 change no instrument port").arg(portsText(movesNothing)));
    run.logModulePorts();
    return StandardResult::Accepted;
}

StandardResult measureStandard(RunContext &run, int port, int position, int index, Trace &accepted,
                               const Trace *previous)
{
    const QString standard = QLatin1String(kStandards[index]);
    const int step = run.job.stepBase + standardStep(position, index);
    const int lastStep = run.job.stepBase + standardStep(position, kPortStandards - 1);
    if (run.stopNow())
        return StandardResult::Stopped;
    emit run.out.stepStart(step);
    if (run.unmapped.contains(port)) { // named when the cabling was found
        skipPortSteps(run, port, step, lastStep);
        return StandardResult::Skipped;
    }
    run.log(QStringLiteral("  P%1 %2 ...").arg(QString::number(port), standard));

    const QString parameter = sParameter(port, port);
    const QString what = QStringLiteral("P%1 %2").arg(QString::number(port), standard);
    Trace trace;
    StandardResult r = presentAndRead(run, port, standard, step, lastStep, trace);
    if (r != StandardResult::Accepted)
        return r;

    const auto unchangedFromPrevious = [&](const Trace &t) {
        return index > 0 && previous && !previous->isEmpty()
               && std::abs(t.first() - previous->first()) < kUnchangedLimit;
    };
    // A port that does not follow its module port may be cabled to another: found once.
    if ((unchangedFromPrevious(trace) || !plausibleReading(standard, firstMagnitude(trace)))
        && !run.mapSearched) {
        const int before = run.moduleOf(port);
        r = findModulePorts(run);
        if (r != StandardResult::Accepted)
            return r;
        if (run.unmapped.contains(port)) {
            skipPortSteps(run, port, step, lastStep);
            return StandardResult::Skipped;
        }
        if (run.moduleOf(port) != before) {
            for (int j = standardStep(position, 0); j < standardStep(position, index); ++j)
                emit run.out.stepStart(run.job.stepBase + j); // its accepted standards are read again
            return StandardResult::Remapped;
        }
        r = presentAndRead(run, port, standard, step, lastStep, trace);
        if (r != StandardResult::Accepted)
            return r;
    }

    for (int attempt = 1;;) {
        const double m = firstMagnitude(trace);
        if (plausibleReading(standard, m))
            break;
        if (unchangedFromPrevious(trace)) {
            run.log(QStringLiteral("    |S|=%1 is unchanged from %2, port %3 is not switching")
                        .arg(fixed(m, 4), QLatin1String(kStandards[index - 1]), QString::number(port)));
            break;
        }
        run.log(QStringLiteral("    |S|=%1 does not look like %2, retry %3")
                    .arg(fixed(m, 4), standard, QString::number(attempt)));
        sleepMs(run.timing.retryGapMs);
        trace = run.measure(parameter);
        if (run.endIfFailed(what))
            return StandardResult::Ended;
        if (trace.size() != run.points) {
            skipPortSteps(run, port, step, lastStep);
            return StandardResult::Skipped;
        }
        if (++attempt == kLastAttempt)
            break; // the seventh reading is taken as it comes
    }

    run.log(QStringLiteral("    |S| = %1").arg(fixed(firstMagnitude(trace), 4)));
    emit run.out.stepDone(step, true);
    accepted = trace;
    return StandardResult::Accepted;
}

bool solvePort(RunContext &run, int p, const QVector<Trace> &measured)
{
    QVector<Trace> reference;
    for (const char *standard : kStandards) {
        const CoefTable table = run.factoryTable(QLatin1String(standard), p);
        if (table.isEmpty()) {
            if (run.endIfModuleLost(QStringLiteral("reading the factory tables of port %1").arg(p))
                || run.stopNow())
                return false;
            run.fail(
                QStringLiteral("cannot read FACTORY coefficients for port %1: %2")
                    .arg(QString::number(p), run.tableFault),
                QStringLiteral("coefficient read failed"));
            return false;
        }
        reference.append(interpolateCoefficients(table, run.axis, 0));
    }
    for (int j = 0; j < kPortStandards; ++j)
        run.record.addStandard(SerialCal::coefficientName(QLatin1String(kStandards[j]), p), p, 0,
                               {measured[j]}, {reference[j]});
    if (!solveOnePort(measured[0], measured[1], measured[2], reference[0], reference[1], reference[2],
                      run.terms.ED[p], run.terms.ES[p], run.terms.ER[p])) {
        run.fail(QStringLiteral("port %1: solve failed").arg(p), QStringLiteral("solve failed"));
        return false;
    }
    run.record.addSolvedPort(p, run.terms.ED[p], run.terms.ES[p], run.terms.ER[p]);
    run.log(QStringLiteral("  P%1 solved: ED=%2 ES=%3 ER=%4")
                .arg(QString::number(p), fixed(run.terms.ED[p].value(0).real(), 4),
                     fixed(run.terms.ES[p].value(0).real(), 4), fixed(run.terms.ER[p].value(0).real(), 4)));
    // The line above gives real parts only: |ER| of 0.94 can read as -0.46 there.
    run.log(QStringLiteral("  P%1 magnitudes at %2 MHz: |ED|=%3 |ES|=%4 |ER|=%5")
                .arg(QString::number(p), fixed(run.axis.value(0) / 1e6, 3),
                     fixed(std::abs(run.terms.ED[p].value(0)), 4), fixed(std::abs(run.terms.ES[p].value(0)), 4),
                     fixed(std::abs(run.terms.ER[p].value(0)), 4)));
    run.calibrated.append(p);
    return true;
}

} // namespace

bool measurePorts(RunContext &run)
{
    for (int k = 0; k < run.ports.size(); ++k) {
        const int p = run.ports.at(k);
        QVector<Trace> measured(kPortStandards);
        bool skipped = false;
        for (int j = 0; j < kPortStandards && !skipped; ++j) {
            const StandardResult r =
                measureStandard(run, p, k, j, measured[j], j > 0 ? &measured[j - 1] : nullptr);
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
            emit run.out.error(QStringLiteral("port %1: OPEN, SHORT and LOAD all read %2 -- the "
                                              "Quellix is not switching this port, so it is "
                                              "skipped. Check that the module is connected to it "
                                              "and that the port is enabled on the instrument.")
                                   .arg(QString::number(p), fixed(std::abs(o), 4)));
            run.log(QStringLiteral("  port %1 skipped").arg(p));
            continue;
        }
        if (!solvePort(run, p, measured))
            return false;
    }
    if (run.calibrated.isEmpty()) {
        run.fail(QStringLiteral("no port responded to the calibration standards; nothing was "
                                "calibrated"),
                 QStringLiteral("no usable port on this channel"));
        return false;
    }
    if (run.calibrated.size() < run.ports.size())
        run.log(QStringLiteral("  only port(s) %1 responded; the others are skipped")
                    .arg(portsText(run.calibrated)));
    return true;
}
