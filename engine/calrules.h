#pragma once

#include "engine/errorterms.h"
#include "engine/trace.h"
#include "module/coefficienttable.h"

#include <QString>

// The judgements a calibration run makes on its readings, as pure functions.

// First-point magnitude a standard must show: OPEN above 0.85, SHORT above 0.55, anything else
// (LOAD) below 0.35; names compare case-sensitively.
bool plausibleReading(const QString &standard, double magnitude);

// Two readings of a channel whose data is not updating: same length, not empty, and first
// points exactly equal (NaN never is).
bool dataFrozen(const Trace &first, const Trace &second);

// The first points of OPEN, SHORT and LOAD lie within 0.02 of each other.
bool portNotSwitching(Complex open, Complex shortStd, Complex load);

// Link I/O time-out for a sweep time in seconds: three sweeps plus 5 s, in ms.
int ioTimeoutForSweep(double seconds);

// The sweep leaves the factory table's range by more than 1 Hz at either end.
bool sweepOutsideTable(const FrequencyAxis &axis, double tableMinHz, double tableMaxHz);

// Largest |a[i] - b[i]| over the points both have; 0 when either is empty.
double largestDifference(const Trace &a, const Trace &b);

// A through standard's parameters on the sweep, as seen from its first port. A table without a
// usable transmission stands for an ideal through; missing values are ideal too.
ThroughParameters throughParameters(const CoefTable &table, const FrequencyAxis &axis, int points);
