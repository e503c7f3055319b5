#pragma once

#include "module/coefficienttable.h"

#include <QByteArray>
#include <QString>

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
// point as decimal separator whatever the locale; the first one is GHz.
CoefLineKind parseCoefficientLine(const QString &line, CoefRow *row);
