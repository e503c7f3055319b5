#pragma once

#include "sim/core/errormodel.h"

#include <random>

// Seeded random error terms and networks for the physics tests.
namespace simtest {

using sim::cplx;

inline cplx randomC(std::mt19937 &g, double lo, double hi)
{
    std::uniform_real_distribution<double> mag(lo, hi), ph(-3.14159, 3.14159);
    return std::polar(mag(g), ph(g));
}

// Terms of realistic size, every ordered pair distinct.
inline sim::ErrorTerms randomTerms(std::mt19937 &g, int n)
{
    sim::ErrorTerms e(n);
    for (int p = 1; p <= n; ++p) {
        e.ed[p] = randomC(g, 0.01, 0.05);
        e.es[p] = randomC(g, 0.05, 0.15);
        e.er[p] = randomC(g, 0.8, 1.0);
        for (int q = 1; q <= n; ++q) {
            if (p == q)
                continue;
            e.el(p, q) = randomC(g, 0.05, 0.15);
            e.et(p, q) = randomC(g, 0.8, 1.0);
        }
    }
    return e;
}

// A passive-sized, non-reciprocal network with every port coupled.
inline sim::SMatrix randomNetwork(std::mt19937 &g, int n)
{
    sim::SMatrix s(n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            s(i, j) = randomC(g, 0.05, 0.9 / n);
    return s;
}

inline double maxDiff(const sim::SMatrix &a, const sim::SMatrix &b, const std::vector<int> &ports)
{
    double worst = 0;
    for (int i : ports)
        for (int j : ports)
            worst = std::max(worst, std::abs(a(i, j) - b(i, j)));
    return worst;
}

} // namespace simtest
