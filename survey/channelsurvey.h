#pragma once

#include "survey/calitem.h"

#include <QMap>
#include <QString>
#include <QVector>

#include <functional>

// The survey's part that only asks and reads: given a way to put one query to the instrument,
// which channels it shows, which ports each uses, and the plan item of each channel. The reader
// asks over its link; a test or a fuzzer can answer from a script.
using SurveyAsk = std::function<QString(const QString &query)>;
using ChannelPorts = QMap<int, QVector<int>>;

// Channels from the layout and the active channel; ports from each channel's traces and its
// saved correction type.
ChannelPorts genericChannelPorts(const SurveyAsk &ask);
// Channels the probe found and the active channel; ports from the trace catalogue.
ChannelPorts siglentChannelPorts(QVector<int> probed, const SurveyAsk &ask);
// One item per channel with its sweep, level and step base, steps counted from 0.
QVector<CalItem> planItems(const ChannelPorts &channels, int limit, bool siglent,
                           const SurveyAsk &ask);
