#pragma once

#include <QVector>

#include <complex>

using Complex = std::complex<double>;
// One complex value per sweep point, in the order of the channel's frequency axis.
using Trace = QVector<Complex>;
// Sweep frequencies in Hz, one per point.
using FrequencyAxis = QVector<double>;
