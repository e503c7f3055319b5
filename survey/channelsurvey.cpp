/*
 * Turns an instrument's replies into a calibration plan in two stages: first a map from channel to
 * ports, by one of two routes depending on the dialect, then one plan item per map entry.
 * Everything goes through the caller's ask function, and an empty reply is not an error: it reads
 * as 0 or as no ports, and fallbacks to channel 1 and port 1 keep the plan from being empty.
 */
#include "survey/channelsurvey.h"

#include "link/reply.h"
#include "survey/surveyparsers.h"

#include <algorithm>

namespace {

// Bounds the definition queries per channel, whatever trace count the instrument claims.
constexpr int kMaxTracesPerChannel = 16;

// stepCounter is shared by successive calls: it enters as this item's first step and leaves as the
// next one's.
CalItem planItem(const SurveyAsk &ask, int channel, const QVector<int> &ports, int limit, bool siglent, int &stepCounter)
{
    CalItem item;
    item.channel = channel;
    item.ports = limitPorts(ports, limit);

    const QString prefix = QStringLiteral(":SENS%1").arg(channel);
    item.pts = replyInt(ask(prefix + QStringLiteral(":SWE:POIN?")));
    // Read as a double and then truncated, so a reply in exponent form such as 1E3 gives 1000.
    item.ifbw = truncateToInt(replyDouble(ask(prefix + QStringLiteral(":BAND:RES?"))));
    item.startHz = replyDouble(ask(prefix + QStringLiteral(":FREQ:STAR?")));
    item.stopHz = replyDouble(ask(prefix + QStringLiteral(":FREQ:STOP?")));
    // Only the lengths of the data replies matter: they tell which S-parameters the channel measures.
    const int s11Count = replyValueCount(ask(prefix + QStringLiteral(":DATA:CORR? S11")));
    const int s21Count = replyValueCount(ask(prefix + QStringLiteral(":DATA:CORR? S21")));

    const LevelDecision decision = decideLevel(siglent, item.pts, item.ports.size(), limit, s11Count, s21Count);
    item.level = decision.level;
    // Must precede the step count below, which depends on the number of ports. With 201 points,
    // 402 S21 values and no S11 data, a Siglent channel becomes a thru between ports 1 and 2 if
    // the limit is above 1.
    if (decision.thruPair)
        item.ports = {1, 2};

    item.stepBase = stepCounter;
    stepCounter += itemStepCount(item.ports.size(), item.level);
    return item;
}


} // namespace

ChannelPorts genericChannelPorts(const SurveyAsk &ask)
{
    QVector<int> found = layoutChannels(ask(QStringLiteral(":DISP:SPL?")));
    const int active = replyInt(ask(QStringLiteral(":SERV:CHAN:ACTIVE?")));
    if (active > 0)
        addUnique(found, active);
    if (found.isEmpty())
        found.append(1);

    ChannelPorts map;
    for (int c : found) {
        QVector<int> ports;
        // A missing or zero count still asks for one trace; a count of 500 asks for 16.
        const int traces = std::min(std::max(1, replyInt(ask(QStringLiteral(":CALC%1:PAR:COUN?").arg(c)))),
                                    kMaxTracesPerChannel);
        for (int i = 1; i <= traces; ++i)
            for (int p :
                 sParameterPorts(ask(QStringLiteral(":CALC%1:PAR%2:DEF?").arg(QString::number(c), QString::number(i)))))
                addUnique(ports, p);
        for (int p : correctionTypePorts(ask(QStringLiteral(":SENS%1:CORR:TYPE1?").arg(c))))
            addUnique(ports, p);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}

ChannelPorts siglentChannelPorts(QVector<int> found, const SurveyAsk &ask)
{
    // An unreadable active channel counts as 1, so the list is never empty even when the probe
    // found nothing.
    addUnique(found, std::max(1, replyInt(ask(QStringLiteral(":SERV:CHAN:ACTIVE?")))));

    const QMap<int, QVector<int>> catalogue = catalogueChannels(ask(QStringLiteral(":CALC:PAR:CAT?")));
    ChannelPorts map;
    for (int c : found) {
        // A channel absent from the catalogue yields an empty list here and falls back to port 1.
        QVector<int> ports = catalogue.value(c);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}


QVector<CalItem> planItems(const ChannelPorts &channels, int limit, bool siglent,
                           const SurveyAsk &ask)
{
    QVector<CalItem> items;
    int stepCounter = 0;
    // QMap iterates in ascending key order, so step bases rise with the channel number: if the
    // first item takes 7 steps, the second starts at 7.
    for (auto it = channels.cbegin(); it != channels.cend(); ++it)
        items.append(planItem(ask, it.key(), it.value(), limit, siglent, stepCounter));
    return items;
}
