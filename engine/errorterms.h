#pragma once

#include "engine/trace.h"

#include <array>

// Row-major: m[row][column].
using ComplexMatrix3 = std::array<std::array<Complex, 3>, 3>;

Complex determinant3(const ComplexMatrix3 &m);

// Every solver resizes its outputs to the length N of its first input. The other inputs must
// hold at least N points; a solver given a shorter one returns false (responseTracking treats
// a missing reference point like an unusable one).

// One-port terms from measured OPEN, SHORT, LOAD and the standards' actual reflections.
// Singular points are filled from their solved neighbours; true when any point solved.
bool solveOnePort(const Trace &measOpen, const Trace &measShort, const Trace &measLoad,
                  const Trace &refOpen, const Trace &refShort, const Trace &refLoad,
                  Trace &ed, Trace &es, Trace &er);

// Load match seen from the driving port, from the reflection measured there with the through
// in place. t11..t22 are the through's parameters as seen from the driving port.
bool solveLoadMatch(const Trace &measured, const Trace &ed, const Trace &es, const Trace &er,
                    const Trace &t11, const Trace &t21, const Trace &t12, const Trace &t22,
                    Trace &el);

// Transmission tracking from the driving port, with its source match and the load match that
// solveLoadMatch gave for the same direction.
bool solveTransmission(const Trace &measured, const Trace &t11, const Trace &t21,
                       const Trace &t12, const Trace &t22, const Trace &es, const Trace &el,
                       Trace &et);

// A through standard's parameters on the sweep, as seen from its first port.
struct ThroughParameters
{
    Trace t11, t21, t12, t22;
};

// Thru normalisation: measured / t21, or exactly 1 where the reference is unusable.
void responseTracking(const Trace &measured, const Trace &t21, Trace &et);

// The solved terms of one run. Ports 1..4 index the arrays directly; slot 0 is unused.
// Pair terms are indexed [receiving port][driving port]; EX stays zero.
struct ErrorTermSet
{
    static constexpr int kSlots = 5;

    std::array<Trace, kSlots> ED;
    std::array<Trace, kSlots> ES;
    std::array<Trace, kSlots> ER;
    std::array<std::array<Trace, kSlots>, kSlots> EL;
    std::array<std::array<Trace, kSlots>, kSlots> ET;
    std::array<std::array<Trace, kSlots>, kSlots> EX;
};

// The four readings of one through between ports a and b: Saa and Sba while a drives, Sab and
// Sbb while b drives.
struct ThroughReadings
{
    Trace saa, sba, sab, sbb;
};

// Load match and transmission tracking of both directions of the through between a and b, from
// its readings, the through standard as seen from a and both ports' one-port terms in `terms`.
// Writes EL, ET and a zero EX at [b][a] and [a][b]; leaves `terms` untouched when it fails.
bool solveThroughPair(int a, int b, const ThroughReadings &readings, const ThroughParameters &t,
                      ErrorTermSet &terms);
