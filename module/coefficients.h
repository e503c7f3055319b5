#pragma once

#include "module/coefficienttable.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What one line of a factory-table stream is.
enum class CoefLineKind {
    Row,     // a data row (frequency already in Hz)
    End,     // the stream is complete
    Error,   // the module cannot deliver the table
    Header,  // header or comment line, skipped
    Dropped, // malformed data line, dropped without a message
};

// A module line as text: Latin-1 up to the first NUL byte, white space trimmed.
QString decodeModuleLine(const QByteArray &line);

// Classifies one decoded, trimmed stream line; fills `row` for CoefLineKind::Row.
// Numbers are separated by any run of white space and commas and read with a
// point as decimal separator whatever the locale; the first one is GHz. Every
// number, the frequency after its scaling to Hz included, is finite.
CoefLineKind parseCoefficientLine(const QString &line, CoefRow *row);

// The largest legitimate table is a through table of a 100001-point sweep: 100001 rows of
// nine numbers, about 0.9 M values. Four times that leaves room and caps a table at 32 MiB.
constexpr qint64 kMaxTableValues = 4 * 1024 * 1024;

// Collects one table from its stream lines and holds it to what the interpolation relies
// on: frequencies not negative and strictly ascending, every row with the values its standard
// needs, at most kMaxTableValues numbers.
class CoefTableBuilder
{
public:
    // `valuesNeeded`: the complex values every row must carry (4 for a through table), so a
    // row that lacks one is refused instead of read as zero.
    explicit CoefTableBuilder(int valuesNeeded = 1) : needed(valuesNeeded) {}

    enum class Step {
        More,    // go on with the next line
        End,     // "END": the table is complete
        Error,   // "ERROR": the module cannot deliver it; no table, whatever rows came first
        Refused, // the table breaks a rule; its rows are released, problem() says why
    };

    // One decoded, trimmed stream line (decodeModuleLine).
    Step addLine(const QString &line);
    // Why the table was refused, without the table's name.
    QString problem() const { return why; }
    CoefTable take() { return std::move(rows); }
    int rowCount() const { return rows.size(); }

private:
    Step refuse(const QString &reason);

    CoefTable rows;
    qint64 values = 0;
    int needed = 1;
    QString why;
};
