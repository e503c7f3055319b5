#pragma once

#include "engine/trace.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Touchstone (version 1) one- and two-port files, the form every RF tool opens: written in Hz,
// real/imaginary, 50 ohm; read in any of the standard units and formats.

// One-port: one column (S11). Two-port: four, in the file's order S11, S21, S12, S22.
struct TouchstoneData
{
    FrequencyAxis hz;
    QVector<Trace> columns;
};

// `comments` become "!" lines ahead of the option line; a line break or another control
// character inside one is shown as a visible escape, so no comment can turn into data.
QByteArray touchstoneText(const QStringList &comments, const TouchstoneData &data);

// Reads a file of `ports` (1 or 2) ports. False with the reason in `why` for anything that is
// not such a file: a missing or unknown option line, a row of the wrong length, a value that is
// not a finite number, frequencies that do not ascend, more rows than kMaxTouchstonePoints.
bool parseTouchstone(const QByteArray &text, int ports, TouchstoneData *out, QString *why);

// More points than an instrument sweeps (100001 at most, with room) is not a sweep's file.
constexpr int kMaxTouchstonePoints = 1000001;
