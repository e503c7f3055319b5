#pragma once

#include "engine/trace.h"
#include "link/reply.h" // replyValueCount, with the lists it counts

#include <QString>
#include <QVector>

#include <limits>

// Comma-separated instrument replies. Empty parts are dropped; a part that is not a number
// reads as 0, as every number read from the instrument does. A reply holding a number that
// is not finite (nan, inf, beyond the double range) is refused whole: the result is empty,
// which no sweep of two or more points accepts.

// The parts are counted first, so a reply longer than its caller can use (more than maxValues
// values, more than maxPoints pairs) is refused whole, empty, before anything is built for it;
// what is built is the result alone, never an object per part.
constexpr int kAnyListLength = std::numeric_limits<int>::max();

// Frequencies in Hz, one per part.
FrequencyAxis parseAxisList(const QString &reply, int maxValues = kAnyListLength);
// Consecutive (real, imaginary) pairs; an unpaired last value is dropped.
Trace parseComplexList(const QString &reply, int maxPoints = kAnyListLength);
// Number of values the parsers above see in a reply: its non-empty parts.
int listValueCount(const QString &reply);
// Ports 1..4 in the given order, duplicates kept; anything else is left out.
QVector<int> parsePortList(const QString &text);
// Ports as "1,2", the form parsePortList reads.
QString portsText(const QVector<int> &ports);
