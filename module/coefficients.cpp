/*
 * Turns the text lines of a coefficient table into checked rows of numbers. decodeModuleLine makes
 * clean text of the raw bytes, parseCoefficientLine sorts a line into a kind and reads its
 * numbers, and CoefTableBuilder::addLine keeps the rows that fit the table so far. Unreadable
 * lines are skipped, but a readable row that breaks the table's order or size rules refuses the
 * whole table.
 */
#include "module/coefficients.h"

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QStringRef>
#else
#include <QStringView>
#endif

#include <cmath>

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char(',') || c.isSpace();
}

// The number in line[pos, pos + n), read without a heap allocation: a table has millions. Qt 5's
// QStringView::toDouble allocates on the way (a hostile table's memory bound fails under ASan),
// its QStringRef does not; Qt 6 has only the view.
double numberAt(const QString &line, int pos, int n, bool *ok)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return QStringRef(&line, pos, n).toDouble(ok);
#else
    return QStringView(line).mid(pos, n).toDouble(ok);
#endif
}

bool isHeader(const QString &line)
{
    return line.isEmpty() || line.startsWith(QLatin1Char('!')) || line.startsWith(QLatin1Char('#'))
        || line.startsWith(QLatin1String("START")) || line.startsWith(QLatin1String("OPTION"));
}

} // namespace

QString decodeModuleLine(const QByteArray &line)
{
    // Text ends at the first NUL, and trimming follows, so "END\r\n" compares equal to "END"
    // later.
    const int nul = line.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? line : line.left(nul)).trimmed();
}

// row may be null, and it is written only when the result is Row. The first number is a frequency
// in GHz, stored in Hz.
CoefLineKind parseCoefficientLine(const QString &line, CoefRow *row)
{
    if (line == QLatin1String("END"))
        return CoefLineKind::End;
    if (line == QLatin1String("ERROR"))
        return CoefLineKind::Error;
    if (isHeader(line))
        return CoefLineKind::Header;

    CoefRow values;
    const int n = line.size();
    int pos = 0;
    while (pos < n) {
        while (pos < n && isSeparator(line.at(pos)))
            ++pos;
        int end = pos;
        while (end < n && !isSeparator(line.at(end)))
            ++end;
        // Only separators were left at the end of the line. Runs of them count as one, so "1,,2"
        // holds two numbers, not an empty third.
        if (end == pos)
            break;
        bool ok = false;
        const double v = numberAt(line, pos, end - pos, &ok);
        if (!ok || !std::isfinite(v))
            return CoefLineKind::Dropped;
        values.append(v);
        pos = end;
    }
    // A row needs a frequency and at least one complex value: "1.5, 0.1 -0.2" becomes 1.5e9, 0.1,
    // -0.2.
    if (values.size() < 3)
        return CoefLineKind::Dropped;
    values[0] *= 1e9;
    if (!std::isfinite(values[0])) // "1e300" GHz is finite, its value in Hz is not
        return CoefLineKind::Dropped;
    if (row)
        *row = std::move(values);
    return CoefLineKind::Row;
}

CoefTableBuilder::Step CoefTableBuilder::addLine(const QString &line)
{
    CoefRow row;
    switch (parseCoefficientLine(line, &row)) {
    case CoefLineKind::End:
        return Step::End;
    case CoefLineKind::Error:
        return Step::Error;
    case CoefLineKind::Header:
    case CoefLineKind::Dropped:
        return Step::More;
    case CoefLineKind::Row:
        break;
    }
    // Counts kept rows, so the numbers in the messages leave out headers and dropped lines.
    const int number = rows.size() + 1;
    if (row.first() < 0)
        return refuse(QStringLiteral("table refused: frequency of row %1 is negative").arg(number));
    // Frequencies must rise strictly; a repeated one is refused too.
    if (!rows.isEmpty() && !(row.first() > rows.last().first()))
        return refuse(QStringLiteral("table refused: frequency of row %1 is not above the one before").arg(number));
    // Without the frequency, two numbers make one complex value: a row of 7 numbers carries (7 -
    // 1) / 2 = 3.
    const int carried = (row.size() - 1) / 2;
    if (carried < needed)
        return refuse(QStringLiteral("table refused: row %1 carries %2 of the %3 complex values a row of this "
                                     "table needs")
                          .arg(QString::number(number), QString::number(carried), QString::number(needed)));
    // A running total over all rows, checked before the row is stored, so that the cap limits the
    // table's memory.
    values += row.size();
    if (values > kMaxTableValues)
        return refuse(QStringLiteral("table too large: more than %1 values").arg(kMaxTableValues));
    rows.append(std::move(row));
    return Step::More;
}

CoefTableBuilder::Step CoefTableBuilder::refuse(const QString &reason)
{
    rows = CoefTable(); // releases the memory, not only the size
    values = 0;
    why = reason;
    return Step::Refused;
}
