/*
 * Records a channel's settings before a run and puts them back afterwards. capture() asks for each
 * setting and keeps the replies that fit their form; SettingsRestoreGuard later turns the kept
 * ones into ordered steps that query, compare and write only where the instrument differs. The
 * guard's flags, set while the run goes on, decide what happens to the correction state and
 * whether leftovers are reported. Both halves stop at the first link failure, since replies after
 * it may belong to earlier queries, but only the restore reopens the link and tries again.
 */
#include "engine/instrumentsnapshot.h"

#include "engine/dialect.h"
#include "engine/linkwatch.h"
#include "link/reply.h"
#include "link/scpi.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace {

// Channels, points and traces beyond this are not an instrument's but a garbled reply.
constexpr double kMaxRecordedCount = 1e6;
// The first try and two reopens: a link lost again and again on fresh connections is no
// passing fault, and each reopen may cost three connect waits.
constexpr int kRestoreAttempts = 3;

QString sens(int channel)
{
    return QStringLiteral(":SENS%1").arg(channel);
}

} // namespace

bool replyFitsForm(SettingForm form, const QString &reply)
{
    const QString r = reply.trimmed();
    if (r.isEmpty())
        return false;
    const QString word = r.toUpper();
    bool ok = false;
    switch (form) {
    case SettingForm::Number: {
        const double v = r.toDouble(&ok);
        return ok && std::isfinite(v);
    }
    case SettingForm::Count: {
        // Some instruments give counts in exponent form ("+2.01E+002").
        const double v = r.toDouble(&ok);
        // "+2.01E+002" passes as 201, while "0", "201.5" and "2e6" are refused.
        return ok && v >= 1 && v <= kMaxRecordedCount && v == std::floor(v);
    }
    case SettingForm::Boolean:
        return QStringList{"0", "1", "+0", "+1", "ON", "OFF"}.contains(word);
    case SettingForm::TriggerSource:
        return QStringList{"INT", "INTERNAL", "MAN", "MANUAL", "EXT", "EXTERNAL", "BUS", "IMM",
                           "IMMEDIATE"}
            .contains(word);
    case SettingForm::TriggerScope:
        return QStringList{"ACT", "ACTIVE", "ALL"}.contains(word);
    case SettingForm::Trace:
        // Quotes are optional, so both S21 and "S21" pass; the port digits are not checked against
        // the instrument's port count.
        return QRegularExpression(QStringLiteral("^\"?S\\d\\d\"?$")).match(word).hasMatch();
    case SettingForm::Any:
        return true;
    }
    return false;
}

InstrumentSnapshot InstrumentSnapshot::capture(Scpi &link, int channel, const Dialect &dialect)
{
    const QString p = sens(channel);
    InstrumentSnapshot s;
    s.siglent = dialect.siglent;
    struct Item
    {
        QString query;
        // A pointer to member lets one loop fill whichever field belongs to the query.
        QString InstrumentSnapshot::*field;
        SettingForm form;
    };
    QVector<Item> items = {
        {p + QStringLiteral(":FREQ:STAR?"), &InstrumentSnapshot::freqStart, SettingForm::Number},
        {p + QStringLiteral(":FREQ:STOP?"), &InstrumentSnapshot::freqStop, SettingForm::Number},
        {p + QStringLiteral(":SWE:POIN?"), &InstrumentSnapshot::points, SettingForm::Count},
        {p + QStringLiteral(":BAND:RES?"), &InstrumentSnapshot::ifbw, SettingForm::Number},
        {p + QStringLiteral(":CORR:STAT?"), &InstrumentSnapshot::corrStat, SettingForm::Boolean},
        {QStringLiteral(":TRIG:SOUR?"), &InstrumentSnapshot::trigSource, SettingForm::TriggerSource},
    };
    const QVector<Item> family = {
        {dialect.initContQuery, &InstrumentSnapshot::initCont, SettingForm::Boolean},
        {dialect.trigScopeQuery, &InstrumentSnapshot::trigScope, SettingForm::TriggerScope},
        {dialect.activeChannelQuery, &InstrumentSnapshot::activeChannel, SettingForm::Count},
        {dialect.traceCountQuery, &InstrumentSnapshot::traceCount, SettingForm::Count},
        {dialect.traceDefQuery, &InstrumentSnapshot::trace1Def, SettingForm::Trace},
        {dialect.corrTypeQuery, &InstrumentSnapshot::corrType, SettingForm::Any}};
    // Settings the family does not have are left out here, so their fields stay empty and are not
    // restored.
    for (const Item &item : family)
        if (!item.query.isEmpty())
            items.append({forChannel(item.query, channel), item.field, item.form});

    LinkWatch watch(link);
    for (const Item &item : items) {
        const QString reply = link.query(item.query);
        // Checked before the reply is used. The early return leaves `valid` false, which makes the
        // guard restore nothing, even the settings already recorded.
        if (watch.failed()) {
            s.unanswered = item.query;
            s.unansweredWhy = watch.failure();
            s.linkLost = watch.lost();
            return s;
        }
        if (replyFitsForm(item.form, reply))
            s.*item.field = reply;
        else
            s.unrecorded.append(qMakePair(item.query, reply));
    }
    s.valid = true;
    return s;
}

QPair<QString, QString> InstrumentSnapshot::firstUnrecorded(const QStringList &queries) const
{
    // Goes by the order of capture, not that of `queries`. The texts must match the queries as
    // sent, with the channel already filled in.
    for (const auto &u : unrecorded)
        if (queries.contains(u.first))
            return u;
    return {};
}

void restoreSetting(Scpi &link, const QString &query, const QString &saved)
{
    if (saved.isEmpty())
        return;
    // A plain text comparison: "1" and "+1" differ and cause a harmless write of the saved form.
    if (link.query(query).trimmed() == saved.trimmed())
        return;
    QString command = query;
    if (command.endsWith(QLatin1Char('?')))
        command.chop(1);
    link.write(QStringLiteral("%1 %2").arg(command, saved));
}

// One setting of the release: what to ask, what the instrument must show, how to put it back.
struct SettingsRestoreGuard::Step
{
    QString query;
    QString found;   // as recorded
    QString target;  // the reply that means "as it must be", trimmed
    Qt::CaseSensitivity cs = Qt::CaseSensitive;
    bool off = false; // the target is correction off, in any of its spellings
    QString command;

    bool matches(const QString &now) const
    {
        // "0", "+0" and "OFF" all count as off. The form check comes first because isOn is also
        // false for an empty or garbled reply, which proves nothing.
        if (off)
            return replyFitsForm(SettingForm::Boolean, now) && !isOn(now);
        return now.compare(target, cs) == 0;
    }
    static bool isOn(const QString &reply)
    {
        const QString r = reply.trimmed().toUpper();
        return r == QLatin1String("1") || r == QLatin1String("+1") || r == QLatin1String("ON");
    }
    QString name() const { return query.endsWith(QLatin1Char('?')) ? query.left(query.size() - 1) : query; }
};

// Link and snapshot are held by reference, so both must outlive the guard; its destructor still
// uses them.
SettingsRestoreGuard::SettingsRestoreGuard(Scpi &link, const InstrumentSnapshot &snapshot,
                                           int channel)
    : link(link), snapshot(snapshot), channel(channel)
{
}

SettingsRestoreGuard::~SettingsRestoreGuard()
{
    // The empty Reopen limits this to one attempt: the first needs no reopen, and a second ends at
    // once for lack of one.
    if (!restored)
        restore(Reopen(), true);
    link.close();
}

// Sweep before trigger, trace count before trace definition, active window last: the
// instrument applies them in this order without fighting the run's leftovers.
QVector<SettingsRestoreGuard::Step> SettingsRestoreGuard::steps() const
{
    const QString p = sens(channel);
    const Dialect &dialect = dialectFor(snapshot.siglent);
    QVector<Step> out;
    const auto setting = [&](const QString &query, const QString &saved) {
        // Empty means the family lacks the setting or its reply was not recorded; neither gives a
        // step.
        if (query.isEmpty() || saved.isEmpty())
            return;
        const QString q = forChannel(query, channel);
        QString command = q;
        if (command.endsWith(QLatin1Char('?')))
            command.chop(1);
        // The comparison uses the trimmed text, the command the reply as it was recorded.
        out.append({q, saved, saved.trimmed(), Qt::CaseSensitive, false,
                    QStringLiteral("%1 %2").arg(command, saved)});
    };
    setting(p + QStringLiteral(":FREQ:STAR?"), snapshot.freqStart);
    setting(p + QStringLiteral(":FREQ:STOP?"), snapshot.freqStop);
    setting(p + QStringLiteral(":SWE:POIN?"), snapshot.points);
    setting(p + QStringLiteral(":BAND:RES?"), snapshot.ifbw);
    setting(dialect.initContQuery, snapshot.initCont);
    setting(QStringLiteral(":TRIG:SOUR?"), snapshot.trigSource);
    setting(dialect.trigScopeQuery, snapshot.trigScope);
    setting(dialect.traceCountQuery, snapshot.traceCount);

    // Compared without regard to case, so "s21" and "S21" do not cause a redefinition of the
    // trace.
    if (!snapshot.trace1Def.isEmpty()) {
        const QString q = forChannel(dialect.traceDefQuery, channel);
        const QString definition = snapshot.trace1Def.trimmed();
        out.append({q, snapshot.trace1Def, definition, Qt::CaseInsensitive, false,
                    QStringLiteral("%1 %2").arg(q.left(q.size() - 1), definition)});
    }
    const QString corrQuery = p + QStringLiteral(":CORR:STAT?");
    // Three cases: a completed run gets no step and keeps its correction; a replaced calibration
    // is switched off, even if the earlier state was not recorded; otherwise the recorded state
    // goes back.
    if (!completed && replaced)
        out.append({corrQuery, snapshot.corrStat, QStringLiteral("0"), Qt::CaseSensitive, true,
                    p + QStringLiteral(":CORR:STAT 0")});
    else if (!completed && !snapshot.corrStat.isEmpty())
        out.append({corrQuery, snapshot.corrStat, snapshot.corrStat.trimmed(), Qt::CaseSensitive,
                    false, QStringLiteral("%1:CORR:STAT %2").arg(p, snapshot.corrStat)});
    // The command that activates a window is not the query without its '?', so this step is built
    // by hand instead of through `setting`.
    if (!dialect.activeChannelQuery.isEmpty() && !snapshot.activeChannel.isEmpty())
        out.append({dialect.activeChannelQuery, snapshot.activeChannel,
                    snapshot.activeChannel.trimmed(), Qt::CaseSensitive, false,
                    QStringLiteral(":DISP:WIND%1:ACT").arg(replyIntegerOrZero(snapshot.activeChannel))});
    return out;
}

RestoreReport SettingsRestoreGuard::restore(const Reopen &reopen, bool inStep)
{
    // Set before anything can return, so the destructor does not restore a second time, whatever
    // the result here.
    restored = true;
    RestoreReport report;
    if (!snapshot.valid)
        return report;
    const QVector<Step> all = steps();
    // Per setting, over every attempt: the last reply read and whether it was last seen as
    // it must be. A write counts only once a later call was answered: a connection that
    // drops at a command never carries it out.
    QVector<QString> now(all.size());
    QVector<bool> read(all.size(), false);
    QVector<bool> asFound(all.size(), false);
    LinkWatch watch(link);
    bool done = false;
    for (int attempt = 1; attempt <= kRestoreAttempts && !done; ++attempt) {
        // A link that failed during the run is reopened before the first query, and each later
        // attempt starts on a fresh connection for the same reason: a late reply could pass for
        // the answer to another query.
        if (!inStep || attempt > 1) {
            if (!reopen || !reopen()) {
                report.why = QStringLiteral("the VNA link did not reopen");
                break;
            }
        }
        watch.reset();
        int unconfirmed = -1; // the write no later answer has confirmed yet
        // Assumed until a call fails; a false value ends the inner loop and leads to the next
        // attempt.
        done = true;
        for (int i = 0; i < all.size() && done; ++i) {
            const QString reply = link.query(all[i].query).trimmed();
            if (watch.failed()) {
                done = false;
                break;
            }
            // This answer shows that the link survived the previous write, so that write now
            // counts.
            unconfirmed = -1;
            now[i] = reply;
            read[i] = true;
            asFound[i] = all[i].matches(reply);
            if (asFound[i])
                continue;
            // Counted as put back for now, without reading the value again; `unconfirmed`
            // remembers it until the next answer.
            done = link.write(all[i].command) && !watch.failed();
            asFound[i] = done;
            if (done)
                unconfirmed = i;
        }
        // No query follows a write made for the last step, so *OPC? supplies the answer that
        // confirms it.
        if (done && unconfirmed >= 0) {
            link.query(QStringLiteral("*OPC?"));
            done = !watch.failed();
        }
        if (!done) {
            // The write may have been lost with the connection. The setting is treated as never
            // read, so unless a later attempt reads it, the report says "not read back" rather
            // than give its old value.
            if (unconfirmed >= 0) {
                asFound[unconfirmed] = false;
                read[unconfirmed] = false;
            }
            report.why = watch.failure();
        }
    }
    // An untouched run reports nothing: its settings are still as found, even if the link failed
    // before they could be read.
    for (int i = 0; i < all.size() && touched; ++i) {
        const Step &s = all[i];
        if (s.off) {
            report.correctionOff = asFound[i];
            report.correctionWasOn = Step::isOn(s.found);
        }
        if (asFound[i])
            continue;
        const QString found = s.off ? QStringLiteral("%1, to be 0: the saved calibration did not verify")
                                          .arg(s.found.trimmed())
                                    : s.found.trimmed();
        report.left << (read[i] ? QStringLiteral("%1 now %2, found %3").arg(s.name(), now[i], found)
                                : QStringLiteral("%1 not read back, found %2").arg(s.name(), found));
    }
    // A failure that a later attempt made good is no longer worth reporting, so `why` stays only
    // beside settings that are still open.
    if (report.left.isEmpty())
        report.why.clear();
    return report;
}
