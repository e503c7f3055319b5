/*
 * Turns raw two-port readings into the device's S-parameters by removing the error terms and then
 * solving for the mismatch at both ports.
 */
#include "tests/support/twelveterm.h"

SMatrix2 correct(const ErrorTermSet &terms, int a, int b, int i, const SMatrix2 &raw)
{
    const Complex one(1.0, 0.0);
    // Normalised readings: each with its own port's or path's terms taken off.
    const Complex n11 = (raw[0][0] - terms.ED[a][i]) / terms.ER[a][i];
    const Complex n22 = (raw[1][1] - terms.ED[b][i]) / terms.ER[b][i];
    const Complex n21 = (raw[1][0] - terms.EX[b][a][i]) / terms.ET[b][a][i];
    const Complex n12 = (raw[0][1] - terms.EX[a][b][i]) / terms.ET[a][b][i];
    const Complex esA = terms.ES[a][i];
    const Complex esB = terms.ES[b][i];
    const Complex elBA = terms.EL[b][a][i];
    const Complex elAB = terms.EL[a][b][i];
    // Common denominator of all four results. With ideal terms (ER and ET 1, the others 0) it is
    // 1, and each result equals its raw reading.
    const Complex d = (one + n11 * esA) * (one + n22 * esB) - n21 * n12 * elBA * elAB;
    SMatrix2 s;
    s[0][0] = (n11 * (one + n22 * esB) - elBA * n21 * n12) / d;
    s[1][0] = n21 * (one + n22 * (esB - elBA)) / d;
    s[0][1] = n12 * (one + n11 * (esA - elAB)) / d;
    s[1][1] = (n22 * (one + n11 * esA) - elAB * n21 * n12) / d;
    return s;
}
