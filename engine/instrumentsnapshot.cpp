#include "engine/instrumentsnapshot.h"

#include "engine/dialect.h"
#include "engine/linkwatch.h"
#include "link/scpi.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace {

// Channels, points and traces beyond this are not an instrument's but a garbled reply.
constexpr double kMaxRecordedCount = 1e6;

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
    for (const Item &item : family)
        if (!item.query.isEmpty())
            items.append({forChannel(item.query, channel), item.field, item.form});

    LinkWatch watch(link);
    for (const Item &item : items) {
        const QString reply = link.query(item.query);
        if (watch.failed()) {
            s.unanswered = item.query;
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
    for (const auto &u : unrecorded)
        if (queries.contains(u.first))
            return u;
    return {};
}

void restoreSetting(Scpi &link, const QString &query, const QString &saved)
{
    if (saved.isEmpty())
        return;
    if (link.query(query).trimmed() == saved.trimmed())
        return;
    QString command = query;
    if (command.endsWith(QLatin1Char('?')))
        command.chop(1);
    link.write(QStringLiteral("%1 %2").arg(command, saved));
}

SettingsRestoreGuard::SettingsRestoreGuard(Scpi &link, const InstrumentSnapshot &snapshot,
                                           int channel)
    : link(link), snapshot(snapshot), channel(channel)
{
}

SettingsRestoreGuard::~SettingsRestoreGuard()
{
    if (snapshot.valid)
        restore();
    link.close();
}

void SettingsRestoreGuard::restoreCompared(const QString &query, const QString &saved,
                                           Qt::CaseSensitivity cs, const QString &command)
{
    if (saved.isEmpty())
        return;
    const QString now = link.query(query).trimmed();
    if (now.compare(saved.trimmed(), cs) != 0)
        link.write(command);
}

// Sweep before trigger, trace count before trace definition, active window last: the
// instrument applies them in this order without fighting the run's leftovers.
void SettingsRestoreGuard::restore()
{
    const QString p = sens(channel);
    const Dialect &dialect = dialectFor(snapshot.siglent);
    const auto restoreIf = [&](const QString &query, const QString &saved) {
        if (!query.isEmpty())
            restoreSetting(link, forChannel(query, channel), saved);
    };
    restoreSetting(link, p + QStringLiteral(":FREQ:STAR?"), snapshot.freqStart);
    restoreSetting(link, p + QStringLiteral(":FREQ:STOP?"), snapshot.freqStop);
    restoreSetting(link, p + QStringLiteral(":SWE:POIN?"), snapshot.points);
    restoreSetting(link, p + QStringLiteral(":BAND:RES?"), snapshot.ifbw);
    restoreIf(dialect.initContQuery, snapshot.initCont);
    restoreSetting(link, QStringLiteral(":TRIG:SOUR?"), snapshot.trigSource);
    restoreIf(dialect.trigScopeQuery, snapshot.trigScope);
    restoreIf(dialect.traceCountQuery, snapshot.traceCount);

    const QString defQuery = forChannel(dialect.traceDefQuery, channel);
    QString defCommand = defQuery;
    defCommand.chop(1);
    restoreCompared(defQuery, snapshot.trace1Def, Qt::CaseInsensitive,
                    QStringLiteral("%1 %2").arg(defCommand, snapshot.trace1Def.trimmed()));

    if (!completed)
        restoreCompared(p + QStringLiteral(":CORR:STAT?"), snapshot.corrStat, Qt::CaseSensitive,
                        QStringLiteral("%1:CORR:STAT %2").arg(p, snapshot.corrStat));

    if (!dialect.activeChannelQuery.isEmpty())
        restoreCompared(dialect.activeChannelQuery, snapshot.activeChannel, Qt::CaseSensitive,
                        QStringLiteral(":DISP:WIND%1:ACT").arg(snapshot.activeChannel.trimmed().toInt()));
}
