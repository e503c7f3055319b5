/*
 * Decides whether replies, readings and sweep settings are fit for a calibration, and prepares
 * through-standard data for use. The functions depend on their arguments and fixed limits alone
 * and keep no state, so they can be called in any order, though some results mean something only
 * after another check: comparing a sweep's ends with a table, for instance, needs an axis already
 * known to be ascending.
 */
#include "engine/calrules.h"

#include "engine/coefficientarrays.h"

#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr double kOpenMin = 0.85;
constexpr double kShortMin = 0.55;
constexpr double kLoadMax = 0.35;
constexpr double kSwitchingLimit = 0.02;
constexpr double kRangeToleranceHz = 1.0;
constexpr double kNoThroughLimit = 1e-9;
constexpr int kModulePorts = 4; // no port beyond the module's can be calibrated

} // namespace

bool plausibleReading(const QString &standard, double magnitude)
{
    // All three comparisons are strict and false for NaN, so a reading that is not a number fails
    // whatever the standard.
    if (standard == QLatin1String("OPEN"))
        return magnitude > kOpenMin;
    if (standard == QLatin1String("SHORT"))
        return magnitude > kShortMin;
    return magnitude < kLoadMax;
}

bool dataFrozen(const Trace &first, const Trace &second)
{
    // The empty and size checks come first because first() needs an element in both traces. Later
    // points are not compared.
    return !first.isEmpty() && first.size() == second.size()
        && first.first().real() == second.first().real()
        && first.first().imag() == second.first().imag();
}

bool portNotSwitching(Complex open, Complex shortStd, Complex load)
{
    // The largest of the three distances decides, so one standard standing apart is enough to show
    // switching. Readings 0.010, 0.015 and 0.025 spread by 0.015 and count as not switching; with
    // 0.035 as the last the spread is 0.025.
    return std::max({std::abs(open - shortStd), std::abs(shortStd - load), std::abs(open - load)})
        < kSwitchingLimit;
}

bool plausibleSweepTime(const QString &reply, double *seconds)
{
    bool ok = false;
    *seconds = reply.trimmed().toDouble(&ok);
    return ok && std::isfinite(*seconds) && *seconds >= 0.0 && *seconds <= kMaxSweepSeconds;
}

int firstBadAxisPoint(const FrequencyAxis &axis)
{
    for (int i = 0; i < axis.size(); ++i) {
        const double f = axis.at(i);
        // Equal neighbours pass, only a step down fails: 1, 3, 2 MHz gives index 2. An empty axis
        // gives -1.
        if (!std::isfinite(f) || f < 0.0 || (i > 0 && f < axis.at(i - 1)))
            return i;
    }
    return -1;
}

bool moduleStateFits(const QString &state)
{
    // At least one space must stand before the partner port, so "through  2" fits and "THROUGH2"
    // does not.
    static const QRegularExpression form(QStringLiteral("^(?:OPEN|SHORT|LOAD|NONE|THROUGH +[1-4])$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form.match(state.trimmed()).hasMatch();
}

bool traceOnPorts(const QString &definition, int portCount)
{
    static const QRegularExpression form(QStringLiteral("^\"?S([1-9])([1-9])\"?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(definition.trimmed());
    // With two ports "S21" passes and "S31" does not. The pattern takes single digits, so ports
    // above 9 never match.
    return m.hasMatch() && m.captured(1).toInt() <= portCount && m.captured(2).toInt() <= portCount;
}

bool allFinite(const Trace &trace)
{
    return std::all_of(trace.begin(), trace.end(), [](const Complex &c) {
        return std::isfinite(c.real()) && std::isfinite(c.imag());
    });
}

QStringList portsNotOnInstrument(const QString &text, int portCount)
{
    // A port count below 1 is treated as not known, and the module's own four ports are then the
    // limit.
    const int limit = portCount >= 1 ? std::min(portCount, kModulePorts) : kModulePorts;
    QStringList unknown;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString t = part.trimmed();
        bool ok = false;
        const int port = t.toInt(&ok, 10);
        // Blank parts are skipped, not reported. With two ports, "1, 5, ,x" returns "5" and "x".
        if (!t.isEmpty() && (!ok || port < 1 || port > limit))
            unknown << t;
    }
    return unknown;
}

int ioTimeoutForSweep(double seconds)
{
    const double ms = seconds * 3000.0;
    // A reply too large for the arithmetic (or not finite) must not overflow the conversion.
    if (std::isnan(ms))
        return 5000;
    // The upper bound leaves room for the 5000 added next, so an infinite sweep time ends at
    // exactly INT_MAX. A 10 s sweep gives 30000 + 5000 = 35000 ms.
    const double bounded = std::clamp(ms, -1e9, static_cast<double>(INT_MAX - 5000));
    return static_cast<int>(bounded) + 5000; // truncated toward zero
}

bool sweepOutsideTable(const FrequencyAxis &axis, double tableMinHz, double tableMaxHz)
{
    // Only the two ends are compared, which is enough for an ascending axis. With a table from
    // 9000 Hz, a start at 8999 Hz is still inside and 8998.5 Hz is not.
    return !axis.isEmpty()
        && (axis.first() < tableMinHz - kRangeToleranceHz
            || axis.last() > tableMaxHz + kRangeToleranceHz);
}

RangeTexts distinguishableRange(double sweepFirstHz, double sweepLastHz, double tableMinHz,
                                double tableMaxHz)
{
    struct Unit
    {
        const char *name;
        double hz;
        int decimals;
    };
    static const Unit units[] = {{"GHz", 1e9, 3}, {"MHz", 1e6, 3}, {"Hz", 1.0, 0}};
    RangeTexts t;
    for (const Unit &u : units) {
        const auto text = [&u](double hz) { return QString::number(hz / u.hz, 'f', u.decimals); };
        t = {QLatin1String(u.name), text(sweepFirstHz), text(sweepLastHz), text(tableMinHz), text(tableMaxHz)};
        // An end within the table needs no distinct text. For a table up to 9 GHz and a sweep to
        // 9.0001 GHz, both read "9.000" in GHz, so the loop goes on to MHz, where 9000.100 and
        // 9000.000 differ.
        const bool lowSeen = sweepFirstHz >= tableMinHz - kRangeToleranceHz || t.sweepFirst != t.tableMin;
        const bool highSeen = sweepLastHz <= tableMaxHz + kRangeToleranceHz || t.sweepLast != t.tableMax;
        if (lowSeen && highSeen)
            break;
    }
    return t;
}

double largestDifference(const Trace &a, const Trace &b)
{
    const int n = std::min(a.size(), b.size());
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(a.at(i) - b.at(i)));
    return worst;
}

ThroughParameters throughParameters(const CoefTable &table, const FrequencyAxis &axis, int points)
{
    const Complex one(1.0, 0.0);
    ThroughParameters t{interpolateCoefficients(table, axis, 0),
                        interpolateCoefficients(table, axis, 1),
                        interpolateCoefficients(table, axis, 2),
                        interpolateCoefficients(table, axis, 3)};
    // Rows too short to hold this value interpolate to zero, so they too lead to the ideal
    // through. The empty check must precede first().
    if (t.t21.isEmpty() || std::abs(t.t21.first()) < kNoThroughLimit) {
        t.t21 = Trace(axis.size(), one);
        t.t12 = Trace(axis.size(), one);
        t.t22 = Trace(axis.size(), Complex());
    }
    // From here each parameter is brought to exactly `points` values. One of another length is
    // replaced as a whole by its ideal, 0 for reflection and 1 for transmission, not padded or
    // cut.
    if (t.t11.size() != points)
        t.t11 = Trace(points, Complex());
    if (t.t21.size() != points)
        t.t21 = Trace(points, one);
    if (t.t12.size() != points)
        t.t12 = Trace(points, one);
    if (t.t22.size() != points)
        t.t22 = Trace(points, Complex());
    return t;
}
