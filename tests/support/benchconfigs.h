#pragma once

#include <QString>
#include <QStringList>

// A bench configuration of three single-port channels, S11 each: quick items. The channel
// named by beyondRange sweeps to 12 GHz, past the module's factory data, so its item fails.
inline QString threeSinglePortChannels(int beyondRange = 0)
{
    QStringList channels;
    for (int ch = 1; ch <= 3; ++ch)
        channels << QStringLiteral(R"({"number": %1, "traces": ["S11"], "points": 51, "stopHz": %2})")
                        .arg(QString::number(ch),
                             ch == beyondRange ? QStringLiteral("12e9") : QStringLiteral("6e9"));
    return QStringLiteral(R"({"preset": "generic-1port", "layout": "D123", "channels": [%1]})")
        .arg(channels.join(QLatin1Char(',')));
}
