#pragma once

#include "link/reply.h"     // replyValueCount
#include "plan/stepplan.h" // itemStepCount

#include <QMap>
#include <QString>
#include <QVector>

// Pure helpers of the instrument read: every reply the reader interprets goes through one
// of these, so they can be fed any text without an instrument.

// The module switches four ports, so no plan calibrates a port above 4.
constexpr int kModulePorts = 4;
// Multiport test sets stop well below this; a larger port count is noise and reads as not given.
constexpr int kMaxPlausiblePortCount = 64;

// Integer and double readings of a reply, independent of the system locale; 0 when not a number
// (nan, inf and numbers beyond the double range included). An integer may come in exponent form
// ("+2.01000000000E+02"); one that is not whole reads as 0.
int replyInt(const QString &reply);
double replyDouble(const QString &reply);
// Truncates toward zero; values beyond the int range are clamped rather than overflowing.
int truncateToInt(double value);

// Appends value unless it is already present.
void addUnique(QVector<int> &values, int value);

// Channels named by a layout reply such as "D1234": every digit above 0, in reply order, no repeats.
QVector<int> layoutChannels(const QString &reply);

// Ports of an S-parameter trace definition "Sab" (a then b, zeros dropped); empty for anything else.
QVector<int> sParameterPorts(const QString &definition);

// Calibrated ports listed after the type name in a correction-type reply ("SOLT2,1,2"), only
// those a plan can use (1..kModulePorts), no repeats.
QVector<int> correctionTypePorts(const QString &reply);

// Channel -> ports of a Siglent trace catalogue: quoted "name,definition" pairs, names "CH<n>...".
QMap<int, QVector<int>> catalogueChannels(const QString &reply);

// The port limit: the reported port count when it is 1..kMaxPlausiblePortCount, else 4.
int portLimit(int portCount);

// Ports within 1..limit and 1..kModulePorts in their order; {1} when none is left.
QVector<int> limitPorts(const QVector<int> &ports, int limit);

struct LevelDecision
{
    int level = 1;
    bool thruPair = false; // the item becomes a thru-only item on ports {1, 2}
};

// The calibration kind a channel allows. nPorts counts the limited ports, limit is the port limit,
// the counts are those of the channel's S11 and S21 data replies.
LevelDecision decideLevel(bool siglent, int pts, int nPorts, int limit, int s11Count, int s21Count);
