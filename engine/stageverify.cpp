/*
 * Measures standards of the module again with the calibration in place and takes the largest
 * deviation from a reference trace as the verdict. Each reading goes through the same steps:
 * measure, check for a failed run, compare trace lengths, then store the residual in the record.
 * The full check first presents each standard and waits for it to settle, while the response check
 * reads the through that is already standing. The worst error is then judged against the job's
 * limit, which sets `run.verified`. A false return means the caller must not go on with the run.
 */
#include "engine/stageverify.h"

#include "engine/calrules.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "plan/stepplan.h"

#include <algorithm>

namespace {

Trace filled(int n, Complex value)
{
    return Trace(n, value);
}

// `partner` stays 0 for a one-port standard; a through names its second port there.
bool presentForVerification(RunContext &run, const QString &what, int port, const QString &standard,
                            int partner = 0)
{
    if (!run.presentAlone(port, standard, partner)) {
        // A lost module or a stop is ruled out first, so that the refusal message below is kept
        // for a module that is still there and did not take the command.
        if (run.endIfModuleLost(QStringLiteral("presenting %1 for the verification").arg(what))
            || run.stopNow())
            return false;
        run.fail(QStringLiteral("Quellix did not take '%1' (asked twice); %2 was not presented for "
                                "the verification, so the calibration was saved but did not verify")
                     .arg(run.moduleFault, what),
                 QStringLiteral("calibration saved but did not verify"));
        return false;
    }
    // The settling time must pass before the caller measures; the stop is asked again afterwards
    // because it may have come during the wait.
    sleepMs(run.timing.verifySettleMs);
    return !run.stopNow();
}

// A verification compares full sweeps only: a short or missing trace is no evidence.
bool verifiedReading(RunContext &run, const QString &what, const Trace &measured, const Trace &reference,
                     double &error)
{
    // `error` is written only when both lengths match the sweep: with 201 points, a reference of
    // 200 fails the run and leaves `error` as it was.
    if (measured.size() == run.points && reference.size() == run.points) {
        error = largestDifference(measured, reference);
        return true;
    }
    run.fail(QStringLiteral("verification of %1: measured %2 points, reference %3, sweep %4; the "
                            "calibration was saved but did not verify")
                 .arg(what, QString::number(measured.size()), QString::number(reference.size()),
                      QString::number(run.points)),
             QStringLiteral("calibration saved but did not verify"));
    return false;
}

bool verificationWithinLimit(RunContext &run, double worst)
{
    // The limit goes into the record before the decision, so a failed verification keeps it too. A
    // worst error equal to the limit passes.
    run.record.verificationLimit = run.job.verifyLimit;
    run.verified = worst <= run.job.verifyLimit;
    if (run.verified)
        return true;
    run.fail(QStringLiteral("worst verification error %1 is above the limit %2; the calibration was "
                            "saved but did not verify")
                 .arg(fixed(worst, 5), fixed(run.job.verifyLimit, 5)),
             QStringLiteral("calibration saved but did not verify"));
    return false;
}

// One verification reading of `parameter` against `reference`, kept in the record as `name`.
bool verificationReading(RunContext &run, const QString &what, const QString &parameter,
                         const Trace &reference, const QString &name, double &error)
{
    const Trace measured = run.measure(parameter);
    // The failure check comes before the length check, so a failed measurement is not reported as
    // a short trace. The residual is stored before the limit is judged, so a reading above the
    // limit is still in the record.
    if (run.endIfFailed(QStringLiteral("verifying ") + what)
        || !verifiedReading(run, what, measured, reference, error))
        return false;
    run.record.addResidual(name, measured, reference, error);
    return true;
}

} // namespace

bool verifyFull(RunContext &run, double &worst)
{
    worst = 0.0;
    // A skipped verification returns true so the run can continue, but `run.verified` is not set
    // here.
    if (!run.job.verify) {
        run.log(QStringLiteral("skipping verification (disabled by operator)"));
        return true;
    }
    run.log(QStringLiteral("verifying ..."));
    // A single port has no pair to join with a through, so its own reflection is compared with the
    // module's factory data for each standard.
    if (run.calibrated.size() == 1) {
        const int p = run.calibrated.first();
        for (const char *name : kStandards) {
            const QString standard = QLatin1String(name);
            if (run.stopNow())
                return false;
            const QString what = QStringLiteral("P%1 %2").arg(QString::number(p), standard);
            if (!presentForVerification(run, what, p, standard))
                return false;
            const Trace reference = interpolateCoefficients(run.factoryTable(standard, p), run.axis, 0);
            // An empty reference after a stop ends here quietly. Without a stop it goes on to the
            // length check, which reports the point counts.
            if (reference.isEmpty() && run.stopNow())
                return false;
            double error = 0.0;
            if (!verificationReading(run, what, sParameter(p, p), reference,
                                     QStringLiteral("%1 %2").arg(standard, QString::number(p)), error))
                return false;
            // Errors of 0.002, 0.011 and 0.004 leave 0.011, the one value compared with the limit
            // after the loop.
            worst = std::max(worst, error);
            run.log(QStringLiteral("  P%1 %2 worst |dS11| = %3").arg(QString::number(p), standard, fixed(error, 5)));
        }
        return verificationWithinLimit(run, worst);
    }
    for (const auto &[a, b] : portPairs(run.calibrated)) {
        if (run.stopNow())
            return false;
        const QString what = QStringLiteral("THRU %1-%2").arg(QString::number(a), QString::number(b));
        if (!presentForVerification(run, what, a, QLatin1String(ModuleStandard::kThrough), b))
            return false;
        // The lookup is by ordered pair, (1, 2) not (2, 1). With no stored reference, the trace is
        // compared with an ideal through, transmission 1+0i at every point of the axis.
        Trace reference = run.thruReferences.value(qMakePair(a, b));
        if (reference.isEmpty())
            reference = filled(run.axis.size(), Complex(1.0, 0.0));
        double error = 0.0;
        if (!verificationReading(run, what, sParameter(b, a), reference,
                                 QStringLiteral("THROUGH %1-%2").arg(QString::number(a), QString::number(b)), error))
            return false;
        worst = std::max(worst, error);
        run.log(QStringLiteral("  THRU %1-%2 worst |dS21| = %3").arg(QString::number(a), QString::number(b),
                                                                     fixed(error, 5)));
    }
    return verificationWithinLimit(run, worst);
}

// Verified whatever the operator chose: the module still stands on the through.
bool verifyResponse(RunContext &run, int a, int b, const Trace &t21, double &worst)
{
    // Nothing is presented here, so this takes the place of the settling wait that follows a
    // presentation in the full check.
    run.settle();
    worst = 0.0;
    // With a single reading, its error is the worst one and is written straight into `worst`,
    // which stays 0 if the reading fails.
    if (!verificationReading(run, QStringLiteral("the response calibration"), sParameter(b, a), t21,
                             QStringLiteral("THROUGH %1-%2").arg(QString::number(a), QString::number(b)), worst))
        return false;
    run.log(QStringLiteral("  response calibration worst |dS21| = %1").arg(fixed(worst, 5)));
    return verificationWithinLimit(run, worst);
}
