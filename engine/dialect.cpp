/*
 * Describes each instrument family as a filled Dialect: its waits, its trigger set-up and the
 * queries for its settings. The identity reply picks one of two shared, constant descriptions, and
 * forChannel puts the channel number into a text just before use. A query left empty makes the
 * snapshot code skip that setting, so a family differs by data rather than by branches.
 */
#include "engine/dialect.h"


namespace {

Dialect genericDialect()
{
    Dialect d;
    // Any maker's instrument may speak this dialect: the family is not named after one.
    d.family = QStringLiteral("VNA");
    d.announcement = QStringLiteral("instrument dialect: generic SCPI (trace 1 redefined and a single "
                                    "sweep triggered for each reading)");
    d.timing.switchSettleMs = 300;
    d.timing.updateCheckGapMs = 250;
    // The %1 stays in these texts until forChannel fills it; an entry without it, such as
    // ":TRIG:SOUR MAN", is the same for every channel.
    d.prepareCommands = QStringList{QStringLiteral(":TRIG:SOUR MAN"), QStringLiteral(":DISP:WIND%1:ACT"),
                         QStringLiteral(":TRIG:SCOP ACT"), QStringLiteral(":INIT%1:CONT 1"),
                         QStringLiteral(":CALC%1:PAR:COUN 1")};
    d.axisQuery = QStringLiteral(":CALC%1:DATA:XAXIS?");
    d.initContQuery = QStringLiteral(":INIT%1:CONT?");
    d.trigScopeQuery = QStringLiteral(":TRIG:SCOP?");
    d.activeChannelQuery = QStringLiteral(":SERV:CHAN:ACTIVE?");
    d.traceCountQuery = QStringLiteral(":CALC%1:PAR:COUN?");
    d.traceDefQuery = QStringLiteral(":CALC%1:PAR1:DEF?");
    d.corrTypeQuery = QStringLiteral(":SENS%1:CORR:TYPE1?");
    return d;
}

Dialect siglentDialect()
{
    // The trigger scope, active channel, trace count and correction type queries stay empty here,
    // so those settings are neither recorded nor restored for this family.
    Dialect d;
    d.siglent = true;
    d.family = QStringLiteral("SNA");
    d.announcement = QStringLiteral("instrument dialect: Siglent SNA (reads address the S-parameter "
                                    "directly)");
    d.readsDirectly = true;
    d.timing.directReadSettleMs = 250;
    d.timing.switchSettleMs = 900;
    d.timing.updateCheckGapMs = 1200;
    d.prepareCommands = QStringList{QStringLiteral(":TRIG:SOUR INT"), QStringLiteral(":INIT:CONT 1")};
    d.axisQuery = QStringLiteral(":SENS%1:FREQ:DATA?");
    d.initContQuery = QStringLiteral(":INIT:CONT?");
    d.traceDefQuery = QStringLiteral(":CALC:PAR1:DEF?");
    d.notesUncorrectedTransmission = true;
    return d;
}

} // namespace

RunTiming RunTiming::scaled(double waits, double timeouts) const
{
    const auto scale = [waits](int ms) { return scaledMs(ms, waits); };
    // Starting from a copy keeps connectTimeoutMs at its real value, as no line below scales it. A
    // new wait must be added here or it stays unscaled.
    RunTiming t = *this;
    t.directReadSettleMs = scale(directReadSettleMs);
    t.triggeredReadSettleMs = scale(triggeredReadSettleMs);
    t.switchSettleMs = scale(switchSettleMs);
    t.updateCheckGapMs = scale(updateCheckGapMs);
    t.retryGapMs = scale(retryGapMs);
    t.prepareSettleMs = scale(prepareSettleMs);
    t.methodApplyMs = scale(methodApplyMs);
    t.saveSettleMs = scale(saveSettleMs);
    t.verifySettleMs = scale(verifySettleMs);
    t.module = module.scaled(waits, timeouts);
    return t;
}

const Dialect &dialectFor(bool siglent)
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const Dialect generic = genericDialect();
    static const Dialect siglentFamily = siglentDialect();
    return siglent ? siglentFamily : generic;
}

const Dialect &dialectForIdentity(const QString &identity)
{
    // An identity without this word, an empty one included, gets the generic dialect.
    return dialectFor(identity.contains(QLatin1String("Siglent"), Qt::CaseInsensitive));
}

QString forChannel(const QString &text, int channel)
{
    // The check matters because QString::arg logs a warning when the text has no place marker.
    // ":INIT%1:CONT?" with channel 2 becomes ":INIT2:CONT?", while ":INIT:CONT?" comes back as it
    // is.
    return text.contains(QLatin1String("%1")) ? text.arg(channel) : text;
}
