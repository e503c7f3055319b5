#pragma once

#include <QVector>

#include <utility>

// Which steps a calibration item has and their numbers, for the instrument read that counts
// them, the window that names them and the run that reports against them.

// The calibration level of an item. Items and jobs carry it as these ints, which the plan dump
// prints as they are.
enum class CalKind { ThruOnly = 0, SinglePort = 1, Full = 2, EnhancedResponse = 3 };

// The int kept as it is: a level outside 0..3 compares unequal to every kind, as it always has.
inline CalKind calKind(int level)
{
    return static_cast<CalKind>(level);
}

// The reflection standards of each port, in step order.
constexpr int kPortStandards = 3;
constexpr const char *kStandardNames[kPortStandards] = {"OPEN", "SHORT", "LOAD"};

struct ItemStep
{
    enum Kind { Standard, Through, TransmissionThrough };
    Kind kind = Standard;
    int port = 0;
    int partner = 0;  // the through's other port
    int standard = 0; // index into kStandardNames, for Standard steps
};

// OPEN, SHORT, LOAD per port, a THRU per port pair, and for an enhanced response one through
// from the first port (1 when none is given) to its other port.
QVector<ItemStep> itemSteps(const QVector<int> &ports, CalKind kind);

// As many as itemSteps has, without building them; saturates at the int range.
int itemStepCount(int nPorts, int level);

// Every pair (a, b) of the ports with a before b in the given order: the throughs of an item.
QVector<std::pair<int, int>> portPairs(const QVector<int> &ports);

// Step of standard `standard` of the port at `position`, counted from the item's first step.
inline int standardStep(int position, int standard)
{
    return kPortStandards * position + standard;
}

// The first through step: the one after the last port's LOAD.
inline int firstThroughStep(int nPorts)
{
    return kPortStandards * nPorts;
}

// The port a single-port item's transmission is measured against.
inline int otherPort(int port)
{
    return port == 1 ? 2 : 1;
}
