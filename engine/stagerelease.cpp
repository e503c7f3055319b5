#include "engine/stagerelease.h"

#include "engine/stagecapture.h"
#include "link/scpi.h"

namespace {

// Writes the recorded port states back and closes the module; when the module did not take them
// (asked twice), each port it does not show as found, named.
QStringList releaseModule(RunContext &run)
{
    if (!run.module)
        return {};
    QStringList left;
    // Sent once more when the module did not take every state: the commands are idempotent.
    if (run.moduleStatesRead && !run.module->setPortStates(run.moduleStates)
        && !run.module->setPortStates(run.moduleStates)) {
        const QStringList now = run.module->portStates();
        for (int n = 1; n <= run.moduleStates.size(); ++n) {
            const QString found = run.moduleStates.at(n - 1).trimmed();
            const QString state = now.value(n - 1).trimmed();
            if (state.isEmpty())
                left << QStringLiteral("port %1 not read back, found %2").arg(QString::number(n), found);
            else if (state.compare(found, Qt::CaseInsensitive) != 0)
                left << QStringLiteral("port %1 now %2, found %3").arg(QString::number(n), state, found);
        }
    }
    run.moduleGone = run.module->isDisconnected();
    run.module->close();
    run.module.reset();
    return left;
}

} // namespace

// The module first, the instrument's settings and the link after it. The release goes on
// whatever: it is what a stop asks for.
void releaseRun(RunContext &run)
{
    const QStringList moduleLeft = releaseModule(run);
    if (!moduleLeft.isEmpty()) {
        emit run.out.error(run.moduleGone
                               ? QStringLiteral("the Quellix on %1 was disconnected; its port states were "
                                                "not written back: %2")
                                     .arg(run.job.serialPort, moduleLeft.join(QStringLiteral("; ")))
                               : QStringLiteral("Quellix did not take back its port states (asked twice): "
                                                "%1; check the module")
                                     .arg(moduleLeft.join(QStringLiteral("; "))));
        // A calibration that ended well stays in use: say so, or the operator would take it for gone.
        run.ending.failEnding(!run.calibrationSaved ? QStringLiteral("Quellix port states not put back")
                              : run.verified
                                  ? QStringLiteral("Quellix port states not put back; a new calibration "
                                                   "is stored and verified; correction is on")
                                  : QStringLiteral("Quellix port states not put back; a new calibration "
                                                   "is stored and not verified (verification skipped); "
                                                   "correction is on"));
    }
    if (run.guard)
        putSettingsBack(run);
    if (run.link)
        run.link->close();
    // A run stopped before its result was out has not ended well.
    if (run.stopPending()
        && run.ending.stopEnding(!run.calibrationSaved ? QStringLiteral("stopped")
                                 : run.verified ? QStringLiteral("stopped; a new calibration is stored and "
                                                                 "verified; correction is on")
                                                : QStringLiteral("stopped; a new calibration is stored and "
                                                                 "not verified (verification skipped); "
                                                                 "correction is on")))
        run.log(QStringLiteral("Calibration stopped by user."));
}

void completeFull(RunContext &run, double worst)
{
    run.guard->setCompleted(true);
    const int m = run.calibrated.size();
    QString message;
    if (run.hasEnhanced)
        message = run.job.verify
                      ? QStringLiteral("reflection + transmission calibration over %2 points, worst error %3")
                            .arg(QString::number(run.points), fixed(worst, 5))
                      : QStringLiteral("reflection + transmission calibration over %2 points (verification "
                                       "skipped)")
                            .arg(run.points);
    else
        message = run.job.verify ? QStringLiteral("%1-port calibration over %2 points, worst error %3")
                                       .arg(QString::number(m), QString::number(run.points), fixed(worst, 5))
                                 : QStringLiteral("%1-port calibration over %2 points (verification "
                                                  "skipped)")
                                       .arg(QString::number(m), QString::number(run.points));
    const bool partial = run.calibrated.size() < run.ports.size() || run.enhancedMissing;
    run.finish(partial ? CalOutcome::Partial : CalOutcome::Done, message);
}

void completeResponse(RunContext &run, int a, int b, double worst)
{
    run.guard->setCompleted(true);
    run.finish(CalOutcome::Done, QStringLiteral("response (thru) calibration %1->%2 over %3 points, "
                                                "worst error %4")
                                     .arg(QString::number(a), QString::number(b), QString::number(run.points),
                                          fixed(worst, 5)));
}
