#pragma once

#include "engine/errorterms.h"
#include "engine/trace.h"
#include "module/coefficienttable.h"

#include <QString>
#include <QStringList>

// The judgements a calibration run makes on its readings, as pure functions.

// First-point magnitude a standard must show: OPEN above 0.85, SHORT above 0.55, anything else
// (LOAD) below 0.35; names compare case-sensitively.
bool plausibleReading(const QString &standard, double magnitude);

// Two readings of a channel whose data is not updating: same length, not empty, and first
// points exactly equal (NaN never is).
bool dataFrozen(const Trace &first, const Trace &second);

// The first points of OPEN, SHORT and LOAD lie within 0.02 of each other.
bool portNotSwitching(Complex open, Complex shortStd, Complex load);

// Longest sweep a run accepts, in seconds. Every wait of the run is bounded by the link's
// I/O time-out, which grows with the sweep (three sweeps plus 5 s): at this limit 905 s. A run
// of a slower sweep would take hours (it measures at least a dozen sweeps), and a reply beyond
// it is more likely garbled than meant.
constexpr double kMaxSweepSeconds = 300.0;
// A sweep-time reply the run can wait for: a finite number from 0 to kMaxSweepSeconds.
bool plausibleSweepTime(const QString &reply, double *seconds);

// Link I/O time-out for a sweep time in seconds: three sweeps plus 5 s, in ms.
int ioTimeoutForSweep(double seconds);

// Index of the first axis point that is not a finite frequency of at least 0 Hz and at least
// the one before it; -1 when the whole axis is sound.
int firstBadAxisPoint(const FrequencyAxis &axis);
// A module port state as the module reports it and takes it back: OPEN, SHORT, LOAD, NONE or
// THROUGH with a partner port 1 to 4 (any case, blanks around).
bool moduleStateFits(const QString &state);
// An S-parameter name (quotes allowed) whose two port digits lie from 1 to portCount.
bool traceOnPorts(const QString &definition, int portCount);
// Every value finite.
bool allFinite(const Trace &trace);
// The parts of a ports text that are not a port of an instrument with `portCount` ports
// (1 to portCount, at most the module's four), trimmed, in the order given.
QStringList portsNotOnInstrument(const QString &text, int portCount);

// The sweep leaves the factory table's range by more than 1 Hz at either end.
bool sweepOutsideTable(const FrequencyAxis &axis, double tableMinHz, double tableMaxHz);

// The four ends of a refused sweep and of the table it leaves, as texts in one unit: GHz with 3
// decimals where every end that lies outside reads differently from the table's end it passes,
// else MHz with 3 decimals, else whole Hz (the ends then differ by more than 1 Hz).
struct RangeTexts
{
    QString unit;
    QString sweepFirst, sweepLast, tableMin, tableMax;
};
RangeTexts distinguishableRange(double sweepFirstHz, double sweepLastHz, double tableMinHz,
                                double tableMaxHz);

// Largest |a[i] - b[i]| over the points both have; 0 when either is empty.
double largestDifference(const Trace &a, const Trace &b);

// A through standard's parameters on the sweep, as seen from its first port. A table without a
// usable transmission stands for an ideal through; missing values are ideal too.
ThroughParameters throughParameters(const CoefTable &table, const FrequencyAxis &axis, int points);
