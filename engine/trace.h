#pragma once

#include <QVector>

#include <complex>

using Complex = std::complex<double>;
// One complex value per sweep point, in the order of the channel's frequency axis.
using Trace = QVector<Complex>;
// Sweep frequencies in Hz, one per point.
using FrequencyAxis = QVector<double>;

// The point a fraction t of the way from lo to hi, each part on its own straight line.
inline Complex linearBlend(const Complex &lo, const Complex &hi, double t)
{
    return Complex(lo.real() + (hi.real() - lo.real()) * t, lo.imag() + (hi.imag() - lo.imag()) * t);
}
