/*
 * Settles which instrument channel the run works on, reads that channel's sweep and frequency axis
 * into the run, and brings the instrument into the state the measurements need. Results pass from
 * one function to the next through RunContext, and a false return means the run goes no further.
 * chooseChannel comes first, since the later functions build their commands on the channel and
 * prefix it sets. readSweep must precede readAxisAndPorts, which holds the axis against the point
 * count. prepareInstrument sends the first commands here that change a setting, so the settings
 * have to be recorded before it.
 */
#include "engine/stagechannel.h"

#include "engine/calrules.h"
#include "engine/scpilists.h"
#include "link/reply.h"
#include "link/scpi.h"
#include "plan/stepplan.h"

#include <cmath>

namespace {

// Channel numbers beyond this are not an instrument's but a garbled reply.
constexpr int kMaxChannel = 160;

} // namespace

// A channel of 1 or more in the job is taken as it is, without asking the instrument. The sweep
// values read here serve the log line and show that the channel answers; readSweep asks again for
// the values the run records.
bool chooseChannel(RunContext &run)
{
    if (run.job.channel >= 1) {
        run.channel = run.job.channel;
    } else {
        const int active = replyIntegerOrZero(run.askRequired(QStringLiteral(":SERV:CHAN:ACTIVE?")));
        if (run.endIfFailed(QStringLiteral("reading the active channel")))
            return false;
        // A number outside 1 to kMaxChannel falls back to channel 1: 160 is kept, while 0 and 161
        // both become 1.
        run.channel = active >= 1 && active <= kMaxChannel ? active : 1;
    }

    // The three queries go out with no check between them; a failure in one of them is still seen
    // in run.linkFailed after the last.
    const double stopGHz =
        run.askRequired(QStringLiteral(":SENS%1:FREQ:STOP?").arg(run.channel)).toDouble() / 1e9;
    const double startGHz =
        run.askRequired(QStringLiteral(":SENS%1:FREQ:STAR?").arg(run.channel)).toDouble() / 1e9;
    const int logPoints =
        replyIntegerOrZero(run.askRequired(QStringLiteral(":SENS%1:SWE:POIN?").arg(run.channel)));
    // A connection gone is the link's failure; a query left unanswered, the channel's.
    if (run.linkFailed && run.watch->lost()
        && run.endIfFailed(QStringLiteral("reading the sweep of channel %1").arg(run.channel)))
        return false;
    // Here the connection itself still stands, so the blame goes to the channel number, and the
    // message quotes the command that failed.
    if (run.linkFailed) {
        run.fail(QStringLiteral("channel %1 did not answer '%2' (%3); it is not a channel this "
                                "instrument shows")
                     .arg(QString::number(run.channel), run.failedCommand, run.failedWhy),
                 QStringLiteral("bad channel"));
        return false;
    }
    run.log(QStringLiteral("%1 channel %2: %3 points, %4-%5 GHz")
                .arg(run.dialect->family, QString::number(run.channel), QString::number(logPoints), fixed(startGHz, 3),
                     fixed(stopGHz, 3)));
    // Set only once the channel has answered. The later stages append to it: for channel 2,
    // ":SENS2" and ":SWE:POIN?" make ":SENS2:SWE:POIN?".
    run.prefix = QStringLiteral(":SENS%1").arg(run.channel);
    run.record.channel = run.channel;
    return true;
}

// The values are recorded and logged before they are judged, so a refused sweep still shows in the
// log what the instrument reported.
bool readSweep(RunContext &run)
{
    const QString pointsReply = run.askRequired(run.prefix + QStringLiteral(":SWE:POIN?"));
    const ReplyInteger pointsForm = readReplyInteger(pointsReply, &run.points);
    const QString sweepReply = run.askRequired(run.prefix + QStringLiteral(":SWE:TIME?"));
    double sweepTime = 0.0;
    // The verdict is only kept here; it is acted on after the log line, and before the time is
    // used to fit the I/O time-out.
    const bool waitable = plausibleSweepTime(sweepReply, &sweepTime);
    const double bandwidth = run.askRequired(run.prefix + QStringLiteral(":BAND:RES?")).toDouble();
    // A nonsense reply must not make the rounding undefined.
    const qint64 ifbw = std::isfinite(bandwidth) && std::abs(bandwidth) < 9.0e18 ? qRound64(bandwidth) : 0;
    // Megahertz suit the log line; the record turns them back into hertz, so 3e9 Hz is shown as
    // 3000 MHz and stored as 3e9.
    const double startMHz = run.askRequired(run.prefix + QStringLiteral(":FREQ:STAR?")).toDouble() / 1e6;
    const double stopMHz = run.askRequired(run.prefix + QStringLiteral(":FREQ:STOP?")).toDouble() / 1e6;
    if (run.endIfFailed(QStringLiteral("reading the sweep")))
        return false;
    run.record.points = run.points;
    run.record.sweepTimeS = sweepTime;
    run.record.ifBandwidthHz = ifbw;
    run.record.startHz = startMHz * 1e6;
    run.record.stopHz = stopMHz * 1e6;
    run.log(QStringLiteral("using instrument sweep: %1 points, %2 MHz - %3 MHz, IFBW %4 Hz, %5 "
                           "s/sweep")
                .arg(QString::number(run.points), fixed(startMHz, 3), fixed(stopMHz, 3), QString::number(ifbw),
                     fixed(sweepTime, 3)));
    if (!waitable) {
        run.fail(QStringLiteral("instrument reports a sweep time of '%1' s; a run waits for sweeps of "
                                "0 to %2 s only")
                     .arg(sweepReply.trimmed(), QString::number(kMaxSweepSeconds)),
                 QStringLiteral("bad sweep time"));
        return false;
    }

    run.ioTimeout = ioTimeoutForSweep(sweepTime);
    // The link is reopened only when the sweep needs a longer time-out than the connect one;
    // otherwise it stays as it was opened.
    if (run.ioTimeout > run.timing.connectTimeoutMs) {
        run.log(QStringLiteral("sweep %1 s: reopening the VNA link with a %2 s I/O timeout")
                    .arg(fixed(sweepTime, 3), fixed(run.ioTimeout / 1000.0, 0)));
        if (!run.reopenLink(run.ioTimeout)) {
            run.fail(QStringLiteral("cannot reopen the VNA link with a longer timeout"),
                     QStringLiteral("reconnect failed"));
            return false;
        }
    }

    // Kept apart from the range test below so that the message can quote the raw reply instead of
    // a number.
    if (pointsForm == ReplyInteger::NotInteger) {
        run.fail(QStringLiteral("instrument reports '%1' sweep points, which is not a whole number")
                     .arg(pointsReply.trimmed()),
                 QStringLiteral("bad point count"));
        return false;
    }
    // Two points are the least a sweep may have: 2 passes, while 1, 0 and negative counts end the
    // run.
    if (run.points < 2) {
        run.fail(QStringLiteral("instrument reports %1 sweep points").arg(run.points),
                 QStringLiteral("bad point count"));
        return false;
    }
    return true;
}

// captureSettings must have run before this, because the correction state switched off here is
// among the settings it records for the restore.
bool prepareInstrument(RunContext &run)
{
    // With correction left on, the traces would come back corrected by the calibration in use
    // instead of raw.
    run.send(run.prefix + QStringLiteral(":CORR:STAT 0"));
    for (const QString &command : run.dialect->prepareCommands)
        run.send(forChannel(command, run.channel));
    if (run.endIfFailed(QStringLiteral("preparing the instrument")))
        return false;
    sleepMs(run.timing.prepareSettleMs);
    return true;
}

bool readAxisAndPorts(RunContext &run)
{
    const QString reply = run.ask(forChannel(run.dialect->axisQuery, run.channel));
    if (run.endIfFailed(QStringLiteral("reading the frequency axis")))
        return false;
    // The point count is also the parser's limit, so a longer reply comes back empty. The size
    // test below then catches short and long replies alike: for a sweep of 201 points, a reply of
    // 202 values gives an axis of 0.
    run.axis = parseAxisList(reply, run.points);
    run.record.frequencyHz = run.axis;
    if (run.axis.size() != run.points) {
        // The count is taken from the reply, since the axis is empty after a refusal and would
        // read as 0 points.
        run.fail(
            QStringLiteral("axis has %1 points, sweep has %2").arg(QString::number(listValueCount(reply)),
                                                                   QString::number(run.points)),
            QStringLiteral("bad frequency axis"));
        return false;
    }
    const int bad = firstBadAxisPoint(run.axis);
    if (bad >= 0) {
        // The index counts from 0 and the message from 1, so index 0 is reported as axis point 1.
        run.fail(QStringLiteral("axis point %1 (%2 Hz) is not a finite, ascending frequency")
                     .arg(QString::number(bad + 1), QString::number(run.axis.at(bad), 'f', 0)),
                 QStringLiteral("bad frequency axis"));
        return false;
    }

    if (run.ports.size() == 1)
        run.log(
            QStringLiteral("single-port calibration on port %1 (no through needed)").arg(run.ports.first()));
    return true;
}

// Measures the first port's reflection twice with a pause between and compares the two traces. The
// first trace goes out through the reference, so the caller has it without another sweep.
bool checkUpdating(RunContext &run, Trace &first)
{
    const int p = run.ports.first();
    const QString parameter = sParameter(p, p);
    first = run.measure(parameter);
    if (run.endIfFailed(QStringLiteral("checking that the data is updating")))
        return false;
    sleepMs(run.timing.updateCheckGapMs);
    const Trace second = run.measure(parameter);
    if (run.endIfFailed(QStringLiteral("checking that the data is updating")))
        return false;

    if (!dataFrozen(first, second))
        return true;

    emit run.out.error(QStringLiteral("channel %1 data is not updating (the same value %2 twice); "
                                      "show a trace for this channel or start its sweep, then "
                                      "recalibrate")
                           .arg(QString::number(run.channel), fixed(firstMagnitude(first), 6)));
    // The steps of this channel will not be measured, so each is reported as not done: first those
    // before the throughs, then one for each port pair. With three pairs the last is stepBase +
    // firstThroughStep(n) + 2.
    const int n = run.ports.size();
    for (int i = 0; i < firstThroughStep(n); ++i)
        emit run.out.stepDone(run.job.stepBase + i, false);
    const int pairs = portPairs(run.ports).size();
    for (int m = 0; m < pairs; ++m)
        emit run.out.stepDone(run.job.stepBase + firstThroughStep(n) + m, false);
    // The run ends through finish as Partial and not through fail; the false return still keeps
    // the caller from measuring on.
    run.finish(CalOutcome::Partial, QStringLiteral("channel %1 skipped: data not updating").arg(run.channel));
    return false;
}
