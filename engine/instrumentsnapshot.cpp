#include "engine/instrumentsnapshot.h"

#include "link/scpi.h"

namespace {

QString sens(int channel)
{
    return QStringLiteral(":SENS%1").arg(channel);
}

} // namespace

InstrumentSnapshot InstrumentSnapshot::capture(Scpi &link, int channel, bool siglent)
{
    const QString p = sens(channel);
    InstrumentSnapshot s;
    s.freqStart = link.query(p + QStringLiteral(":FREQ:STAR?"));
    s.freqStop = link.query(p + QStringLiteral(":FREQ:STOP?"));
    s.points = link.query(p + QStringLiteral(":SWE:POIN?"));
    s.ifbw = link.query(p + QStringLiteral(":BAND:RES?"));
    s.corrStat = link.query(p + QStringLiteral(":CORR:STAT?"));
    s.siglent = siglent;
    s.trigSource = link.query(QStringLiteral(":TRIG:SOUR?"));
    if (siglent) {
        s.initCont = link.query(QStringLiteral(":INIT:CONT?"));
        s.trace1Def = link.query(QStringLiteral(":CALC:PAR1:DEF?"));
    } else {
        s.initCont = link.query(QStringLiteral(":INIT%1:CONT?").arg(channel));
        s.trigScope = link.query(QStringLiteral(":TRIG:SCOP?"));
        s.activeChannel = link.query(QStringLiteral(":SERV:CHAN:ACTIVE?"));
        s.traceCount = link.query(QStringLiteral(":CALC%1:PAR:COUN?").arg(channel));
        s.trace1Def = link.query(QStringLiteral(":CALC%1:PAR1:DEF?").arg(channel));
        s.corrType = link.query(p + QStringLiteral(":CORR:TYPE1?"));
    }
    s.valid = true;
    return s;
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
    const bool siglent = snapshot.siglent;
    restoreSetting(link, p + QStringLiteral(":FREQ:STAR?"), snapshot.freqStart);
    restoreSetting(link, p + QStringLiteral(":FREQ:STOP?"), snapshot.freqStop);
    restoreSetting(link, p + QStringLiteral(":SWE:POIN?"), snapshot.points);
    restoreSetting(link, p + QStringLiteral(":BAND:RES?"), snapshot.ifbw);
    restoreSetting(link,
                   siglent ? QStringLiteral(":INIT:CONT?")
                           : QStringLiteral(":INIT%1:CONT?").arg(channel),
                   snapshot.initCont);
    restoreSetting(link, QStringLiteral(":TRIG:SOUR?"), snapshot.trigSource);
    if (!siglent) {
        restoreSetting(link, QStringLiteral(":TRIG:SCOP?"), snapshot.trigScope);
        restoreSetting(link, QStringLiteral(":CALC%1:PAR:COUN?").arg(channel),
                       snapshot.traceCount);
    }

    const QString def = snapshot.trace1Def.trimmed();
    if (siglent)
        restoreCompared(QStringLiteral(":CALC:PAR1:DEF?"), snapshot.trace1Def,
                        Qt::CaseInsensitive, QStringLiteral(":CALC:PAR1:DEF %1").arg(def));
    else
        restoreCompared(QStringLiteral(":CALC%1:PAR1:DEF?").arg(channel), snapshot.trace1Def,
                        Qt::CaseInsensitive,
                        QStringLiteral(":CALC%1:PAR1:DEF %2").arg(channel).arg(def));

    if (!completed)
        restoreCompared(p + QStringLiteral(":CORR:STAT?"), snapshot.corrStat, Qt::CaseSensitive,
                        QStringLiteral("%1:CORR:STAT %2").arg(p, snapshot.corrStat));

    if (!siglent)
        restoreCompared(QStringLiteral(":SERV:CHAN:ACTIVE?"), snapshot.activeChannel,
                        Qt::CaseSensitive,
                        QStringLiteral(":DISP:WIND%1:ACT").arg(snapshot.activeChannel.trimmed().toInt()));
}
