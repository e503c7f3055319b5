#pragma once

#include <QVector>

// One row of a factory table: frequency in Hz, then (real, imaginary) per complex value.
using CoefRow = QVector<double>;
// Rows in the order the module sent them (ascending frequency).
using CoefTable = QVector<CoefRow>;
