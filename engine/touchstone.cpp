/*
 * Converts between sweeps in memory and Touchstone text. Writing uses one fixed layout, with
 * frequencies in Hz and each value as a real and imaginary pair, so the reader's scaling and
 * conversion leave the numbers as they were. Reading goes line by line: comments are cut off, the
 * one option line sets unit and format, and each later row is checked before it is added. The
 * first problem ends the reading with a reason in `why`, which must point to a string.
 */
#include "engine/touchstone.h"

#include "link/reply.h"

#include <charconv>
#include <cmath>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// Shortest text that reads back as the same double, whatever the locale.
void appendNumber(QByteArray &out, double value, std::chars_format format = std::chars_format::general)
{
    char buf[400]; // the longest fixed text of a double, with room
    // `to_chars` writes no terminating zero, so the length comes from the returned end pointer.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, format);
    out.append(buf, int(res.ptr - buf));
}

// The initial values hold for whatever the option line leaves out: a bare "#" means GHz with
// magnitude and angle.
struct Options
{
    double unit = 1e9; // the format's default: GHz
    enum Format { RI, MA, DB } format = MA;
};

bool parseOptions(const QByteArray &line, Options *o, QString *why)
{
    // Upper case makes the keywords case-insensitive, and words may come in any order. "# MHz S DB
    // R 50" gives a unit of 1e6, format DB and an accepted impedance.
    const QList<QByteArray> words = line.mid(1).simplified().toUpper().split(' ');
    for (int k = 0; k < words.size(); ++k) {
        const QByteArray &w = words.at(k);
        if (w.isEmpty() || w == "S")
            continue;
        if (w == "HZ")
            o->unit = 1;
        else if (w == "KHZ")
            o->unit = 1e3;
        else if (w == "MHZ")
            o->unit = 1e6;
        else if (w == "GHZ")
            o->unit = 1e9;
        else if (w == "RI")
            o->format = Options::RI;
        else if (w == "MA")
            o->format = Options::MA;
        else if (w == "DB")
            o->format = Options::DB;
        else if (w == "R" && k + 1 < words.size()) {
            bool ok = false;
            // Text that is not a number is refused as well. An "R" with nothing after it does not
            // reach this branch and ends as an unknown word.
            if (words.at(k + 1).toDouble(&ok) != 50.0 || !ok) {
                *why = QStringLiteral("reference impedance %1 is not 50 ohm").arg(QString::fromLatin1(words.at(k + 1)));
                return false;
            }
            // Steps over the impedance value, which would otherwise be refused as an unknown
            // option.
            ++k;
        } else {
            *why = QStringLiteral("option line '%1' is not one of S-parameters").arg(QString::fromLatin1(line.trimmed()));
            return false;
        }
    }
    return true;
}

Complex fromPair(double a, double b, Options::Format f)
{
    switch (f) {
    case Options::RI:
        return Complex(a, b);
    case Options::MA:
        return std::polar(a, b * kDegree);
    case Options::DB:
        break;
    }
    // Decibels here are 20 log10 of the magnitude: -20 dB at 90 degrees gives 10^(-20/20) = 0.1,
    // so about 0+0.1i.
    return std::polar(std::pow(10.0, a / 20.0), b * kDegree);
}

} // namespace

QByteArray touchstoneText(const QStringList &comments, const TouchstoneData &data)
{
    QByteArray out;
    for (const QString &c : comments)
        out += "! " + printableText(c).toUtf8() + '\n';
    out += "# Hz S RI R 50\n";
    for (int i = 0; i < data.hz.size(); ++i) {
        // Fixed notation keeps exponents out of the frequency column: 1e9 is written as
        // 1000000000.
        appendNumber(out, data.hz.at(i), std::chars_format::fixed);
        for (const Trace &column : data.columns) {
            // `value` gives 0+0i past the end of a column, so a column shorter than the axis still
            // yields a row of full length.
            const Complex v = column.value(i);
            out += ' ';
            appendNumber(out, v.real());
            out += ' ';
            appendNumber(out, v.imag());
        }
        out += '\n';
    }
    return out;
}

bool parseTouchstone(const QByteArray &text, int ports, TouchstoneData *out, QString *why)
{
    // A row is the frequency and two numbers per column: 1 + 2*4 = 9 for two ports, 1 + 2*1 = 3
    // for one.
    const int columns = ports == 2 ? 4 : 1;
    const int perRow = 1 + 2 * columns;
    Options options;
    bool sawOptions = false;
    // Rows are gathered here and moved to `*out` only at the end, so a refused file leaves the
    // caller's data untouched.
    TouchstoneData data;
    data.columns.resize(columns);
    QVector<double> row;
    int lineNumber = 0;
    for (const QByteArray &raw : text.split('\n')) {
        ++lineNumber;
        const int bang = raw.indexOf('!');
        // Trimming also removes the carriage return of CRLF files. A line holding only a comment
        // becomes empty and is skipped, yet it counts in `lineNumber`.
        const QByteArray line = (bang >= 0 ? raw.left(bang) : raw).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('#')) {
            // A second option line is refused without being parsed, so unit and format cannot
            // change between rows.
            if (sawOptions || !parseOptions(line, &options, why)) {
                if (sawOptions)
                    *why = QStringLiteral("a second option line at line %1").arg(lineNumber);
                return false;
            }
            sawOptions = true;
            continue;
        }
        if (!sawOptions) {
            *why = QStringLiteral("data before the option line at line %1").arg(lineNumber);
            return false;
        }
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() != perRow) {
            *why = QStringLiteral("line %1 holds %2 values, not %3")
                .arg(QString::number(lineNumber), QString::number(words.size()), QString::number(perRow));
            return false;
        }
        row.clear();
        for (const QByteArray &word : words) {
            bool ok = false;
            const double v = word.toDouble(&ok);
            if (!ok || !std::isfinite(v)) {
                *why = QStringLiteral("'%1' at line %2 is not a finite number")
                           .arg(QString::fromLatin1(word.left(40)), QString::number(lineNumber));
                return false;
            }
            row.append(v);
        }
        const double hz = row.at(0) * options.unit;
        // Equal frequencies are refused too, so the finished axis rises strictly.
        if (!data.hz.isEmpty() && !(hz > data.hz.last())) {
            *why = QStringLiteral("frequencies do not ascend at line %1").arg(lineNumber);
            return false;
        }
        // Checked before appending: exactly `kMaxTouchstonePoints` rows are accepted and the next
        // one is refused.
        if (data.hz.size() >= kMaxTouchstonePoints) {
            *why = QStringLiteral("more than %1 points").arg(kMaxTouchstonePoints);
            return false;
        }
        data.hz.append(hz);
        for (int c = 0; c < columns; ++c)
            data.columns[c].append(fromPair(row.at(1 + 2 * c), row.at(2 + 2 * c), options.format));
    }
    if (!sawOptions) {
        *why = QStringLiteral("no option line");
        return false;
    }
    // An option line alone is not enough, so success means at least one point and columns as long
    // as the axis.
    if (data.hz.isEmpty()) {
        *why = QStringLiteral("no data");
        return false;
    }
    *out = std::move(data);
    return true;
}
