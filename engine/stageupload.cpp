/*
 * Sends solved terms to the instrument and puts them in use. Both entry points follow one
 * sequence: check that the terms are finite, switch correction off and name the method, write the
 * arrays, then save, confirm and switch correction on. The order protects the calibration the
 * instrument already has, since nothing is sent before the finite check and a stop can still hold
 * back the SAVE. The guard, `saveSent` and `calibrationSaved` in the run context note how far the
 * replacement has come, and `run.record` gathers the method and the arrays sent.
 */
#include "engine/stageupload.h"

#include "engine/calrules.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "plan/stepplan.h"

namespace {

bool writeArray(RunContext &run, const QString &term, int first, int second, const Trace &values)
{
    const QString command = coefficientCommand(run.channel, term, first, second, values);
    if (command.isNull()) { // termsFinite() refuses such terms before the first write
        run.measureFault =
            QStringLiteral("the %1 %2,%3 array is not finite").arg(term, QString::number(first),
                                                                   QString::number(second));
        return false;
    }
    // A failed send leaves before the record is touched.
    if (!run.send(command))
        return false;
    run.record.addArray(term, first, second, values); // the record holds only arrays that went out
    return true;
}

// Checked before the first write: an overflowing solve must not replace a calibration.
bool termsFinite(RunContext &run)
{
    // Faults are collected rather than ending at the first, so the message names each port and
    // pair concerned.
    QStringList bad;
    for (int p : run.calibrated)
        if (!allFinite(run.terms.ED[p]) || !allFinite(run.terms.ES[p]) || !allFinite(run.terms.ER[p]))
            bad << QStringLiteral("port %1").arg(p);
    // Both orders of a pair are visited because EL and ET differ by direction; a pair bad both
    // ways is listed as 1,2 and as 2,1.
    for (int i : run.calibrated)
        for (int j : run.calibrated)
            if (i != j && (!allFinite(run.terms.EL[i][j]) || !allFinite(run.terms.ET[i][j])))
                bad << QStringLiteral("pair %1,%2").arg(QString::number(i), QString::number(j));
    if (run.hasEnhanced && !allFinite(run.enhancedET))
        bad << QStringLiteral("the enhanced-response term");
    if (bad.isEmpty())
        return true;
    run.fail(QStringLiteral("the solved terms of %1 are not finite numbers; nothing was written")
                 .arg(bad.join(QStringLiteral(", "))),
             QStringLiteral("solve failed"));
    return false;
}

// SAVE, its *OPC?, correction on, and the instrument showing it on: only then is the new
// calibration in use.
bool saveAndSwitchOn(RunContext &run)
{
    if (run.heldByStop()) // the SAVE does not go out: the instrument keeps its own calibration
        return !run.stopNow();
    // Set before the SAVE is sent, not after: if the send fails midway, the instrument may have
    // acted on it all the same, and the guard must not assume the old calibration is still there.
    run.guard->setCalibrationReplaced(true); // from here on the instrument may hold the new one
    run.saveSent = run.send(run.prefix + QStringLiteral(":CORR:COEF:SAVE"));
    if (run.endIfFailed(QStringLiteral("writing coefficients")))
        return false;
    sleepMs(run.timing.saveSettleMs);
    const QString saved = run.askRequired(QStringLiteral("*OPC?")); // returns once the calibration is applied
    if (run.endIfFailed(QStringLiteral("saving the calibration")))
        return false;
    // The reply is compared as a number, so "1" and "+1" both pass, while an empty or non-numeric
    // reply converts to 0 and fails.
    if (saved.trimmed().toInt() != 1) {
        run.fail(QStringLiteral("the instrument did not confirm the saved calibration (*OPC? answered "
                                "'%1')")
                     .arg(saved.trimmed()),
                 QStringLiteral("calibration not saved"));
        return false;
    }
    // Set between the confirmation and the switch-on, so a run that fails in the steps below still
    // shows that the calibration was saved.
    run.calibrationSaved = true;
    run.send(run.prefix + QStringLiteral(":CORR:STAT 1"));
    const QString state = run.askRequired(run.prefix + QStringLiteral(":CORR:STAT?")).trimmed().toUpper();
    if (run.endIfFailed(QStringLiteral("switching correction on")))
        return false;
    // The state was trimmed and upper-cased, so "on" passes too. Reading it back is what proves
    // the command took effect; having sent it does not.
    if (state != QLatin1String("1") && state != QLatin1String("+1") && state != QLatin1String("ON")) {
        run.fail(QStringLiteral("correction is not on after the calibration was saved (%1:CORR:STAT? "
                                "answered '%2')")
                     .arg(run.prefix, state),
                 QStringLiteral("correction not switched on"));
        return false;
    }
    return true;
}

// Correction off and the method written: the instrument applies it before taking arrays.
bool beginUpload(RunContext &run, const QString &method)
{
    // Both commands go out before the one check, so either failing ends the run before an array is
    // sent. The wait must stay between the method and the first array.
    run.send(run.prefix + QStringLiteral(":CORR:STAT 0"));
    run.send(method);
    if (run.endIfFailed(QStringLiteral("writing coefficients")))
        return false;
    sleepMs(run.timing.methodApplyMs);
    return true;
}

} // namespace

bool uploadFull(RunContext &run)
{
    if (!termsFinite(run))
        return false;
    run.log(QStringLiteral("writing coefficients ..."));
    // `hasEnhanced` is set just when a single port is calibrated, so the choice is between ERES on
    // one port and SOLT with the port count, such as SOLT2 for two ports.
    run.record.method =
        run.hasEnhanced ? QStringLiteral("ERES") : QStringLiteral("SOLT%1").arg(run.calibrated.size());
    // ERES takes the receiver first and then the driver, in the record as in the command below.
    run.record.methodPorts =
        run.hasEnhanced ? QVector<int>{run.enhancedReceiver, run.enhancedDriver} : run.calibrated;
    const QString method = run.hasEnhanced ? QStringLiteral("%1:CORR:COEF:METH:ERES %2,%3")
                                                 .arg(run.prefix, QString::number(run.enhancedReceiver),
                                                      QString::number(run.enhancedDriver))
                                           : QStringLiteral("%1:CORR:COEF:METH:SOLT%2 %3")
                                                 .arg(run.prefix, QString::number(run.calibrated.size()),
                                                      portsText(run.calibrated));
    if (!beginUpload(run, method))
        return false;

    // The results of these writes are not looked at one by one; the next endIfFailed is in
    // saveAndSwitchOn.
    for (int p : run.calibrated) {
        writeArray(run, QStringLiteral("ED"), p, p, run.terms.ED[p]);
        writeArray(run, QStringLiteral("ES"), p, p, run.terms.ES[p]);
        writeArray(run, QStringLiteral("ER"), p, p, run.terms.ER[p]);
    }
    if (run.hasEnhanced)
        writeArray(run, QStringLiteral("ET"), run.enhancedReceiver, run.enhancedDriver, run.enhancedET);
    // Each ordered pair gets its own EL, ET and EX, receiver index first. With one calibrated port
    // the inner loop writes nothing.
    for (int i : run.calibrated) {
        for (int j : run.calibrated) {
            if (j == i)
                continue;
            writeArray(run, QStringLiteral("EL"), i, j, run.terms.EL[i][j]);
            writeArray(run, QStringLiteral("ET"), i, j, run.terms.ET[i][j]);
            writeArray(run, QStringLiteral("EX"), i, j, run.terms.EX[i][j]);
        }
    }

    if (!saveAndSwitchOn(run))
        return false;

    const int m = run.calibrated.size();
    // Asked after the save because the answer leads to no more than a log note. The count test
    // again expects two values per point.
    if (run.dialect->notesUncorrectedTransmission && m == 1) {
        const int p = run.calibrated.first();
        const int o = otherPort(p);
        const QString reply = run.ask(QStringLiteral("%1:DATA:CORR? %2").arg(run.prefix, sParameter(o, p)));
        if (run.endIfFailed(QStringLiteral("probing S%1%2").arg(QString::number(o), QString::number(p))))
            return false;
        if (replyValueCount(reply) == 2 * run.points)
            run.log(QStringLiteral("  note: this channel also measures S%1%2, which a 1-port "
                                   "calibration cannot correct; give the transmission path its own "
                                   "channel to have it calibrated (response/thru).")
                        .arg(QString::number(o), QString::number(p)));
    }
    // Three arrays per port, three per ordered pair and one for the enhanced term: two ports give
    // 6 + 6 = 12, one port with the enhanced term gives 3 + 1 = 4.
    run.log(QStringLiteral("  %1 coefficient arrays written")
                .arg(3 * m + (run.hasEnhanced ? 1 : 0) + 3 * m * (m - 1)));
    return true;
}

bool uploadResponse(RunContext &run, int a, int b, const Trace &et)
{
    // termsFinite looks at the per-port and pair terms, which this path does not fill, so its
    // single array is checked here, also before anything is sent.
    if (!allFinite(et)) {
        run.fail(QStringLiteral("the solved terms of the response %1->%2 are not finite numbers; "
                                "nothing was written")
                     .arg(QString::number(a), QString::number(b)),
                 QStringLiteral("solve failed"));
        return false;
    }
    // The receiver b comes before the driver a, and the ET array and `methodPorts` below keep that
    // order.
    if (!beginUpload(run, QStringLiteral("%1:CORR:COEF:METH:THRU %2,%3")
        .arg(run.prefix, QString::number(b), QString::number(a))))
        return false;
    run.record.method = QStringLiteral("THRU");
    run.record.methodPorts = {b, a};
    writeArray(run, QStringLiteral("ET"), b, a, et);
    if (!saveAndSwitchOn(run))
        return false;
    run.log(QStringLiteral("  ET %1->%2 = %3 (%4 points)")
                .arg(QString::number(a), QString::number(b), fixed(et.value(0).real(), 6), QString::number(et.size())));
    run.logTrackingMagnitude(QStringLiteral("  "), a, b, et, 6);
    // Closes the step that measureResponse started; a failure above returns without reporting it
    // done.
    emit run.out.stepDone(run.nextStep, true);
    return true;
}
