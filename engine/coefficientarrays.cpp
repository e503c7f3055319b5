/*
 * Maps factory table rows onto the points of a sweep and writes complex arrays as the text of a
 * coefficient command. A row holds a frequency followed by real and imaginary pairs, and the two
 * row helpers hide that layout from the interpolation.
 */
#include "engine/coefficientarrays.h"

#include <charconv>
#include <cmath>

namespace {

double rowFrequency(const CoefRow &row)
{
    return row.isEmpty() ? 0.0 : row[0];
}

Complex rowValue(const CoefRow &row, int valueIndex)
{
    // Value k sits at elements 2k+1 and 2k+2, so value 1 needs a row of at least five numbers. A
    // shorter row reads as zero.
    if (valueIndex < 0 || row.size() <= 2 * valueIndex + 2)
        return Complex();
    return Complex(row[2 * valueIndex + 1], row[2 * valueIndex + 2]);
}

} // namespace

// std::to_chars never consults the C locale, unlike printf's %e.
void appendCoefficientNumber(QString &out, double value)
{
    char buf[64];
    // Nine decimals give at most 17 characters, so the buffer cannot run short and the error code
    // needs no check.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 9);
    out.append(QLatin1String(buf, int(res.ptr - buf)));
}

// Rows must be in ascending frequency. An empty table gives an empty trace, any other table one
// value per axis point.
Trace interpolateCoefficients(const CoefTable &table, const FrequencyAxis &axis, int valueIndex)
{
    Trace out;
    const int n = table.size();
    if (n == 0)
        return out;
    out.reserve(axis.size());
    const double first = rowFrequency(table.first());
    const double last = rowFrequency(table.last());
    for (const double f : axis) {
        // Outside the table the nearest end row is held, never extrapolated.
        if (n == 1 || f <= first) {
            out.append(rowValue(table.first(), valueIndex));
            continue;
        }
        if (f >= last) {
            out.append(rowValue(table.last(), valueIndex));
            continue;
        }
        int lo = 0;
        int hi = n - 1;
        // Bisection keeps frequency(lo) <= f < frequency(hi) until the two rows are neighbours.
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (rowFrequency(table[mid]) <= f)
                lo = mid;
            else
                hi = mid;
        }
        const double fLo = rowFrequency(table[lo]);
        const double fHi = rowFrequency(table[hi]);
        // Between 1 and 2 GHz, 1.25 GHz gives t = 0.25. The equality test guards the division.
        const double t = fHi == fLo ? 0.0 : (f - fLo) / (fHi - fLo);
        out.append(linearBlend(rowValue(table[lo], valueIndex), rowValue(table[hi], valueIndex), t));
    }
    return out;
}

// Channel 1, term T, indexes 2 and 1 and the value 0.5 - 0.25i give ":SENS1:CORR:COEF
// T,2,1,5.000000000e-01,-2.500000000e-01".
QString coefficientCommand(int channel, const QString &term, int firstIndex, int secondIndex,
                           const Trace &values)
{
    // All four fields are filled in one pass, so a '%' in the term cannot capture a later one.
    const QString head = QStringLiteral(":SENS%1:CORR:COEF %2,%3,%4")
                             .arg(QString::number(channel), term, QString::number(firstIndex),
                                  QString::number(secondIndex));
    // ",-d.ddddddddde+ddd" is at most 18 characters per number.
    constexpr int kPerPoint = 36;
    QString cmd;
    cmd.reserve(head.size() + kPerPoint * values.size());
    cmd.append(head);
    for (const Complex &v : values) {
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
            return QString();
        cmd.append(QLatin1Char(','));
        appendCoefficientNumber(cmd, v.real());
        cmd.append(QLatin1Char(','));
        appendCoefficientNumber(cmd, v.imag());
    }
    return cmd;
}
