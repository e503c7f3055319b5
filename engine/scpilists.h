#pragma once

#include "engine/trace.h"
#include "link/reply.h" // replyValueCount, with the lists it counts

#include <QString>
#include <QVector>

// Comma-separated instrument replies. Empty parts are dropped; a part that is not a number
// reads as 0, as every number read from the instrument does. A reply holding a number that
// is not finite (nan, inf, beyond the double range) is refused whole: the result is empty,
// which no sweep of two or more points accepts.

// Frequencies in Hz, one per part.
FrequencyAxis parseAxisList(const QString &reply);
// Consecutive (real, imaginary) pairs; an unpaired last value is dropped.
Trace parseComplexList(const QString &reply);
// Ports 1..4 in the given order, duplicates kept; anything else is left out.
QVector<int> parsePortList(const QString &text);
// Ports as "1,2", the form parsePortList reads.
QString portsText(const QVector<int> &ports);
