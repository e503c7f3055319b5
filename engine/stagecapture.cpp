#include "engine/stagecapture.h"

#include "engine/calrules.h"
#include "engine/scpilists.h"
#include "link/scpi.h"

bool captureSettings(RunContext &run)
{
    run.snapshot = InstrumentSnapshot::capture(*run.link, run.channel, *run.dialect);
    run.guard = std::make_unique<SettingsRestoreGuard>(*run.link, run.snapshot, run.channel);
    if (!run.snapshot.unanswered.isEmpty() && run.snapshot.linkLost) {
        run.linkFailed = true;
        run.fail(QStringLiteral("the VNA link failed while recording the settings ('%1': %2); nothing was "
                                "changed")
                     .arg(run.snapshot.unanswered, run.snapshot.unansweredWhy),
                 QStringLiteral("VNA link failed"));
        return false;
    }
    if (!run.snapshot.unanswered.isEmpty()) {
        run.linkFailed = true; // a late reply may still come
        run.fail(QStringLiteral("the instrument did not answer %1 while its settings were recorded; "
                                "nothing was changed")
                     .arg(run.snapshot.unanswered),
                 QStringLiteral("settings not recorded"));
        return false;
    }
    // A trace of a port the instrument does not have is a garbled reply: it cannot be put back.
    const QString traceQuery = forChannel(run.dialect->traceDefQuery, run.channel);
    if (!run.snapshot.trace1Def.isEmpty()
        && !traceOnPorts(run.snapshot.trace1Def,
                         run.portLimit >= 1 ? run.portLimit : SerialCal::kPortCount)) {
        run.snapshot.unrecorded.append(qMakePair(traceQuery, run.snapshot.trace1Def));
        run.snapshot.trace1Def.clear();
    }
    // What the run is about to change must be put back afterwards.
    QStringList changed = {run.prefix + QStringLiteral(":CORR:STAT?"), QStringLiteral(":TRIG:SOUR?")};
    QStringList touched = {run.dialect->initContQuery, run.dialect->trigScopeQuery,
                           run.dialect->activeChannelQuery, run.dialect->traceCountQuery};
    if (!run.dialect->readsDirectly) // every measurement redefines trace 1
        touched << run.dialect->traceDefQuery;
    for (const QString &query : touched)
        if (!query.isEmpty())
            changed << forChannel(query, run.channel);
    const QPair<QString, QString> missing = run.snapshot.firstUnrecorded(changed);
    if (!missing.first.isEmpty()) {
        run.fail(QStringLiteral("cannot record %1 (reply '%2'), which the run would change; nothing "
                                "was changed")
                     .arg(missing.first, missing.second),
                 QStringLiteral("settings not recorded"));
        return false;
    }
    run.stopBetweenCommands = true; // from here on the restore puts back what the run changed
    return true;
}

// After a failed call a late reply may still come; the guard reopens before it compares, so
// the restore reads this instrument's replies, not an earlier query's.
void putSettingsBack(RunContext &run)
{
    const RestoreReport r =
        run.guard->restore([&run] { return run.reopenLink(run.ioTimeout); }, !run.linkFailed);
    run.guard.reset(); // closes the link
    // Even after a stop whose result says it: the instrument was left changed, and every run
    // that leaves something changed says what in an ERROR line.
    if (r.correctionOff) {
        QString text = run.calibrationSaved
                           ? QStringLiteral("the calibration was saved but did not verify; correction is off")
                           : QStringLiteral(
                               "the calibration may have been saved and was not verified; correction is off");
        if (r.correctionWasOn)
            text += QStringLiteral(" (it was on before the run; it is left off because the calibration "
                                   "it applied has been replaced by this one)");
        emit run.out.error(text);
    }
    if (r.left.isEmpty())
        return;
    emit run.out.error(QStringLiteral("the instrument's settings could not all be put back (%1): %2")
                           .arg(r.why, r.left.join(QStringLiteral("; "))));
    run.ending.failEnding(QStringLiteral("settings not put back"));
}
