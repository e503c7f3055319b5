#pragma once

#include "engine/trace.h"
#include "module/coefficienttable.h"

#include <QString>

// Complex value `valueIndex` of every row, linearly interpolated onto the axis; the end rows
// are held outside the table's range. Values a row lacks count as zero. Rows must be in
// ascending frequency. Empty table: empty trace.
Trace interpolateCoefficients(const CoefTable &table, const FrequencyAxis &axis, int valueIndex);

// ":SENS<ch>:CORR:COEF <term>,<i>,<j>" followed by ",re,im" per point in %.9e form,
// independent of the C and Qt locales. Null when a value is not finite: such an array
// must never reach the instrument.
QString coefficientCommand(int channel, const QString &term, int firstIndex, int secondIndex,
                           const Trace &values);

// One number of a coefficient array as the write command carries it: %.9e, locale-independent.
void appendCoefficientNumber(QString &out, double value);
