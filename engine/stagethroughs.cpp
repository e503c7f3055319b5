/*
 * Turns readings of the module's through into transmission terms, in two ways. Pairs of calibrated
 * ports are read in four S-parameters and solved together with the one-port terms in `run.terms`,
 * while the enhanced-response and response paths read a single S(b,a) and divide out its tracking
 * through responseTracking. Each path presents the through, settles, measures, fetches the factory
 * table and puts both on record before solving. `run.nextStep` ties them together:
 * measureThroughPairs must run before measureEnhancedResponse, which takes its step number from
 * where the pairs ended. A false return means the run has already been ended or stopped, so
 * callers just return.
 */
#include "engine/stagethroughs.h"

#include "engine/calrules.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "plan/stepplan.h"

#include <cmath>

namespace {

// A through between two instrument ports passes well over this; OPEN against OPEN leaks far
// less.
constexpr double kThroughSeenLimit = 0.05;

// |t| above `limit` at the start, the middle and the end of the sweep.
bool passesEverywhere(const Trace &t, double limit)
{
    // An empty trace counts as not passing, which also keeps the indexing below in range.
    if (t.isEmpty())
        return false;
    const int n = t.size();
    // With 201 points the samples are 0, 100 and 200; with one point all three fall on index 0.
    // The negated comparison makes a NaN fail as well, which a plain `<=` test would let through.
    for (int k : {0, n / 2, n - 1})
        if (!(std::abs(t.at(k)) > limit))
            return false;
    return true;
}

// presentAlone for a through measurement; false once the run has ended because the module did
// not switch.
bool presentThrough(RunContext &run, int a, int b)
{
    // The order after a refusal matters: a lost module ends the run with its own message, then a
    // stop is honoured, and what remains is reported as the module refusing the through. Tested
    // the other way round, a stop would be reported as a failed run.
    if (run.presentAlone(a, QLatin1String(ModuleStandard::kThrough), b))
        return true;
    if (run.endIfModuleLost(QStringLiteral("presenting THRU %1-%2").arg(QString::number(a), QString::number(b)))
        || run.stopNow())
        return false;
    run.fail(QStringLiteral("Quellix did not take '%1' (asked twice); THRU %2-%3 was not presented")
                 .arg(run.moduleFault, QString::number(a), QString::number(b)),
             QStringLiteral("through not presented"));
    return false;
}

// The presented through settled and read as S(b,a), and its factory transmission on the axis
// (empty, with `tableFault`, when its table did not come); false once the run has ended.
bool readThrough(RunContext &run, int a, int b, Trace &measured, Trace &t21)
{
    // True does not promise a usable `t21`. When the table did not come but the module still
    // answers, this returns true with `t21` empty and `tableFault` set, and the caller decides
    // whether that fails the run or just leaves a term out.
    run.settle();
    measured = run.measure(sParameter(b, a));
    if (run.endIfFailed(QStringLiteral("THRU %1-%2").arg(QString::number(a), QString::number(b))))
        return false;
    t21 =
        interpolateCoefficients(run.factoryTable(QLatin1String(ModuleStandard::kThrough), a, b), run.axis, 1);
    if (!t21.isEmpty())
        return true;
    if (run.stopNow())
        return false;
    // With no `tableFault` the table itself was not refused, so there is no reason to ask about a
    // lost module; the empty `t21` is then caught by the callers' point count check.
    return run.tableFault.isEmpty()
           || !run.endIfModuleLost(QStringLiteral("reading the THROUGH %1-%2 table")
                                       .arg(QString::number(a), QString::number(b)));
}

} // namespace

bool measureThroughPairs(RunContext &run)
{
    // A reference, so the increment at the end of each pair moves `run.nextStep` itself. After a
    // pair ends the run early it still names that pair's step.
    int &s = run.nextStep;
    // The step numbers follow the planned ports, not the calibrated ones: a port skipped earlier
    // still occupies its steps, so counting `calibrated` here would report progress on the wrong
    // lines.
    s = run.job.stepBase + firstThroughStep(run.ports.size());
    for (const auto &[a, b] : portPairs(run.calibrated)) {
        if (run.stopNow())
            return false;
        emit run.out.stepStart(s);
        run.log(QStringLiteral("  THRU %1-%2 ...").arg(QString::number(a), QString::number(b)));
        if (!presentThrough(run, a, b))
            return false;
        run.settle();

        const QString what = QStringLiteral("THRU %1-%2").arg(QString::number(a), QString::number(b));
        // The order is S(a,a), S(b,a), S(a,b), S(b,b), and the aliases below, the record and
        // solveThroughPair depend on it. S(b,a) is received at b while a drives.
        Trace traces[4];
        const QString parameters[4] = {sParameter(a, a), sParameter(b, a), sParameter(a, b),
                                       sParameter(b, b)};
        for (int t = 0; t < 4; ++t) {
            traces[t] = run.measure(parameters[t]);
            if (run.endIfFailed(what))
                return false;
        }
        const Trace &reflA = traces[0];
        const Trace &transAB = traces[1];
        const Trace &transBA = traces[2];
        const Trace &reflB = traces[3];
        // All four must have the channel's full point count, because the solve combines them point
        // by point. Unlike a short reading of a single port, which skips that port, a short
        // through ends the run.
        if (reflA.size() != run.points || transAB.size() != run.points || transBA.size() != run.points
            || reflB.size() != run.points) {
            run.fail(QStringLiteral("THRU %1-%2: trace sizes %3/%4/%5/%6, expected %7")
                         .arg(QString::number(a), QString::number(b), QString::number(reflA.size()),
                              QString::number(transAB.size()), QString::number(transBA.size()),
                              QString::number(reflB.size()), QString::number(run.points)),
                     QStringLiteral("through trace incomplete"));
            return false;
        }

        // A cabling found or given by hand is confirmed by its throughs.
        if (run.mapSearched && !passesEverywhere(transAB, kThroughSeenLimit)) {
            run.fail(
                QStringLiteral("THRU %1-%2: no transmission between instrument ports %1 and %2 "
                               "(|S%2%1| = %3): the module's through is not between them; check the cables")
                    // All at once: filled one by one, "%2%1" would turn into a placeholder %21.
                    .arg(QString::number(a), QString::number(b), fixed(firstMagnitude(transAB), 4)),
                QStringLiteral("through not seen"));
            return false;
        }
        // The reference is looked up after the transmission check, so a cabling mistake is named
        // as such before any table problem can end the run.
        const CoefTable table = run.factoryTable(QLatin1String(ModuleStandard::kThrough), a, b);
        if (table.isEmpty()) {
            if (run.endIfModuleLost(QStringLiteral("reading the THROUGH %1-%2 table")
                                        .arg(QString::number(a), QString::number(b)))
                || run.stopNow())
                return false;
            run.fail(QStringLiteral("cannot read THROUGH %1-%2: %3")
                .arg(QString::number(a), QString::number(b), run.tableFault),
                     QStringLiteral("coefficient read failed"));
            return false;
        }
        const ThroughParameters t = throughParameters(table, run.axis, run.points);
        // Keyed by the ordered pair (a, b) as portPairs gives it, so a lookup must use the same
        // order. It is stored before the solve, as is the record entry, so both exist even when
        // the solve fails.
        run.thruReferences.insert(qMakePair(a, b), t.t21);
        run.record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::kThrough), a, b), a, b,
                               {reflA, transAB, transBA, reflB}, {t.t11, t.t21, t.t12, t.t22});

        if (!solveThroughPair(a, b, {reflA, transAB, transBA, reflB}, t, run.terms)) {
            run.fail(QStringLiteral("THRU %1-%2: solve failed").arg(QString::number(a), QString::number(b)),
                     QStringLiteral("through solve failed"));
            return false;
        }
        // Tracking is indexed receiver first: `ET[b][a]` belongs to the path from a to b.
        run.log(QStringLiteral("    ET %1->%2 = %3")
                    .arg(QString::number(a), QString::number(b), fixed(run.terms.ET[b][a].value(0).real(), 4)));
        run.logTrackingMagnitude(QStringLiteral("    "), a, b, run.terms.ET[b][a], 4);
        emit run.out.stepDone(s, true);
        ++s;
    }
    // A stop that arrived during the last pair is caught here, since the loop tests for one just
    // at the start of a pair.
    return !run.stopNow();
}

bool measureEnhancedResponse(RunContext &run)
{
    // True here means there is nothing to add, not that a term was measured; `hasEnhanced` tells
    // the two apart.
    if (calKind(run.job.level) != CalKind::EnhancedResponse || run.calibrated.size() != 1)
        return true;
    const int p = run.calibrated.first();
    const int o = otherPort(p);
    const QString probe = run.ask(QStringLiteral("%1:DATA:CORR? %2").arg(run.prefix, sParameter(o, p)));
    if (run.endIfFailed(QStringLiteral("probing S%1%2").arg(QString::number(o), QString::number(p))))
        return false;
    // Each point comes as a real and an imaginary value, so 201 points need 402 values. Any other
    // count is taken as a channel that does not measure this path: no step is started and the run
    // goes on with its one-port terms.
    if (replyValueCount(probe) != 2 * run.points)
        return true;

    const int s = run.nextStep; // the step after the last pair step
    emit run.out.stepStart(s);
    run.log(QStringLiteral("  THRU %1-%2 (for the enhanced-response term) ...")
        .arg(QString::number(p), QString::number(o)));
    // Not done through presentThrough, because a refusal here is no reason to fail the run: the
    // port is already solved, so the step is closed as not done and `enhancedMissing` is set.
    if (!run.presentAlone(p, QLatin1String(ModuleStandard::kThrough), o)) {
        if (run.endIfModuleLost(QStringLiteral("presenting THRU %1-%2").arg(QString::number(p), QString::number(o)))
            || run.stopNow())
            return false;
        emit run.out.error(QStringLiteral("Quellix did not take '%1' (asked twice); THRU %2-%3 was "
                                          "not presented, so the enhanced-response term is left out")
                               .arg(run.moduleFault, QString::number(p), QString::number(o)));
        emit run.out.stepDone(s, false);
        run.enhancedMissing = true;
        return true;
    }
    Trace measured;
    Trace t21;
    if (!readThrough(run, p, o, measured, t21))
        return false;
    if (t21.isEmpty() && !run.tableFault.isEmpty()) {
        emit run.out.error(
            QStringLiteral("cannot read THROUGH %1-%2: %3; the enhanced-response term is left out")
                .arg(QString::number(p), QString::number(o), run.tableFault));
        emit run.out.stepDone(s, false);
        run.enhancedMissing = true;
        return true;
    }
    if (measured.size() != run.points || t21.size() != run.points) {
        emit run.out.stepDone(s, false);
        return true;
    }
    run.record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::kThrough), p, o), p, o,
                           {measured}, {t21});
    responseTracking(measured, t21, run.enhancedET);
    run.log(QStringLiteral("  ET %1->%2 = %3").arg(QString::number(p), QString::number(o),
                                                   fixed(run.enhancedET.value(0).real(), 6)));
    run.logTrackingMagnitude(QStringLiteral("  "), p, o, run.enhancedET, 6);
    emit run.out.stepDone(s, true);
    // Set last, once tracking exists, because uploadFull switches to the ERES method and writes
    // `enhancedET` on this flag alone. The receiver is o and the driver p, matching the S(o,p)
    // that was read.
    run.hasEnhanced = true;
    run.enhancedReceiver = o;
    run.enhancedDriver = p;
    return true;
}

bool measureResponse(RunContext &run, int a, int b, Trace &et, Trace &t21)
{
    // Probing before the through is presented tells a channel that lacks this path from one with a
    // switching problem.
    const Trace probe = run.measure(sParameter(b, a));
    if (run.endIfFailed(QStringLiteral("probing S%1%2").arg(QString::number(b), QString::number(a))))
        return false;
    if (probe.size() != run.points) {
        run.fail(QStringLiteral("port %1: the channel measures neither S%2%2 nor S%3%2, so nothing can "
                                "be calibrated here")
                     // All at once: filled one by one, "%3%2" would turn into a placeholder %32.
                     .arg(QString::number(a), QString::number(a), QString::number(b)),
                 QStringLiteral("channel measures no usable S-parameter"));
        return false;
    }
    run.log(QStringLiteral("running a response (thru) calibration from port %1 to port %2 (this "
                           "channel covers the transmission path)")
                .arg(QString::number(a), QString::number(b)));
    // The steps ahead of the first through belong to the one-port standards, which this path does
    // not measure, so each is reported as not done before the through's own step starts.
    const int n = run.ports.size();
    for (int i = 0; i < firstThroughStep(n); ++i)
        emit run.out.stepDone(run.job.stepBase + i, false);
    run.nextStep = run.job.stepBase + firstThroughStep(n);
    // This step stays open when the function succeeds; uploadResponse closes it once the term is
    // saved and in use.
    emit run.out.stepStart(run.nextStep);

    if (!presentThrough(run, a, b))
        return false;
    Trace measured;
    if (!readThrough(run, a, b, measured, t21))
        return false;
    // Here a missing table fails the run, where the enhanced-response path carries on: this
    // tracking term is all that a response calibration consists of.
    if (t21.isEmpty() && !run.tableFault.isEmpty()) {
        run.fail(QStringLiteral("cannot read THROUGH %1-%2: %3").arg(QString::number(a), QString::number(b),
                                                                     run.tableFault),
                 QStringLiteral("coefficient read failed"));
        return false;
    }
    if (measured.size() != run.points || t21.size() != run.points) {
        run.fail(QStringLiteral("response calibration: measured %1 points, reference %2")
                     .arg(QString::number(measured.size()), QString::number(t21.size())),
                 QStringLiteral("response calibration data incomplete"));
        return false;
    }
    run.record.addStandard(SerialCal::coefficientName(QLatin1String(ModuleStandard::kThrough), a, b), a, b,
                           {measured}, {t21});
    responseTracking(measured, t21, et);
    return true;
}
