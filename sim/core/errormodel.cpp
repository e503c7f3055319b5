/*
 * Computes the raw readings a VNA would give for a network, and recovers the network from such
 * readings. Going forward, rawColumn solves for the waves leaving the network and then applies
 * source mismatch, tracking and directivity. Going back, correctFull rebuilds those waves and
 * solves one linear system per row, while the simpler corrections are closed formulas. Ports count
 * from 1 but the solver's arrays count from 0, hence the index shifts.
 */
#include "sim/core/errormodel.h"

#include <cmath>
#include <utility>

namespace sim {

ErrorTerms::ErrorTerms(int n)
    : ed(static_cast<std::size_t>(n + 1)), es(static_cast<std::size_t>(n + 1)),
      er(static_cast<std::size_t>(n + 1), cplx(1, 0)), el(n), et(n), ex(n)
{
    // SMatrix starts at zero, and correctFull divides by ET, so tracking has to be raised to 1.
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            et(i, j) = 1;
}

// The matrix is taken by value, which lets correctFull reuse one matrix for several right-hand
// sides. On failure b may already be partly reduced.
bool solveLinear(std::vector<cplx> a, std::vector<cplx> &b)
{
    const std::size_t n = b.size();
    if (a.size() != n * n)
        return false;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c]))
                pivot = r;
        // This is the largest candidate in the column, so zero here means no usable pivot. The
        // test is exact: a nearly singular matrix is still solved, with less accuracy.
        if (a[pivot * n + c] == cplx(0, 0))
            return false;
        if (pivot != c) {
            for (std::size_t k = 0; k < n; ++k)
                std::swap(a[c * n + k], a[pivot * n + k]);
            std::swap(b[c], b[pivot]);
        }
        for (std::size_t r = c + 1; r < n; ++r) {
            const cplx f = a[r * n + c] / a[c * n + c];
            if (f == cplx(0, 0))
                continue;
            for (std::size_t k = c; k < n; ++k)
                a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    // The index is unsigned, so the test precedes the decrement and the loop runs from n-1 down to
    // 0. Entries of b above c already hold solved values.
    for (std::size_t c = n; c-- > 0;) {
        cplx sum = b[c];
        for (std::size_t k = c + 1; k < n; ++k)
            sum -= a[c * n + k] * b[k];
        b[c] = sum / a[c * n + c];
    }
    return true;
}

std::vector<cplx> rawColumn(const ErrorTerms &e, const SMatrix &s, int j)
{
    const int n = s.size();
    std::vector<cplx> out(static_cast<std::size_t>(n + 1));
    if (j < 1 || j > n || e.ports() < n)
        return out;

    // Outgoing waves b for a unit wave into j, every other port k reflecting
    // EL_kj back: (I - S G) b = S e_j with G = diag(EL_kj, 0 at j).
    std::vector<cplx> m(static_cast<std::size_t>(n * n));
    std::vector<cplx> b(static_cast<std::size_t>(n));
    for (int r = 1; r <= n; ++r) {
        for (int c = 1; c <= n; ++c) {
            // The wave into the driving port is fixed at 1 here, so its column gets no reflection;
            // the source's own mismatch enters below through ES.
            const cplx g = c == j ? cplx(0, 0) : e.el(c, j);
            m[static_cast<std::size_t>((r - 1) * n + (c - 1))] = (r == c ? 1.0 : 0.0) - s(r, c) * g;
        }
        b[static_cast<std::size_t>(r - 1)] = s(r, j);
    }
    if (!solveLinear(std::move(m), b)) {
        // An unsolvable network gives NaN in every slot, unlike the zeros returned for a bad port.
        const double nan = std::nan("");
        for (auto &x : out)
            x = cplx(nan, nan);
        return out;
    }

    const cplx gin = b[static_cast<std::size_t>(j - 1)];
    // The source re-reflects what comes back, which scales every wave by the same factor. With Gin
    // 0.5, ES 0.1, ED 0.01 and ER 1 this is 0.95, and the reflection reading is 0.01 + 0.5/0.95 =
    // 0.536.
    const cplx mismatch = 1.0 - e.es[static_cast<std::size_t>(j)] * gin;
    for (int k = 1; k <= n; ++k) {
        const cplx bk = b[static_cast<std::size_t>(k - 1)];
        if (k == j)
            out[static_cast<std::size_t>(k)] = e.ed[static_cast<std::size_t>(j)]
                                               + e.er[static_cast<std::size_t>(j)] * gin / mismatch;
        else
            out[static_cast<std::size_t>(k)] = e.ex(k, j) + e.et(k, j) * bk / mismatch;
    }
    return out;
}

cplx rawMeasurement(const ErrorTerms &e, const SMatrix &s, int i, int j)
{
    // Only i needs checking here, as it indexes the result; rawColumn answers a bad j with zeros.
    if (i < 1 || i > s.size())
        return {};
    return rawColumn(e, s, j)[static_cast<std::size_t>(i)];
}

// Solves the reflection formula of rawColumn for Gin: a reading of 0.5363 with ED 0.01, ES 0.1 and
// ER 1 gives 0.5263/1.0526 = 0.5.
cplx correctOnePort(cplx m, cplx ed, cplx es, cplx er)
{
    const cplx d = m - ed;
    return d / (er + es * d);
}

bool correctFull(const ErrorTerms &e, const SMatrix &raw, const std::vector<int> &ports,
                 SMatrix &out)
{
    // Copying first keeps the readings of uncalibrated ports, and makes an empty port list return
    // raw unchanged.
    out = raw;
    const std::size_t n = ports.size();
    if (n == 0)
        return true;
    // Per driving port j: the waves at the network's ports follow from the
    // readings, a_j = 1 + ES_j b_j at the source and a_k = EL_kj b_k elsewhere.
    // Then B = S A over the calibrated ports, so S = B A^-1.
    std::vector<cplx> a(n * n), bw(n * n); // row-major: (port index, driving index)
    for (std::size_t c = 0; c < n; ++c) {
        const int j = ports[c];
        for (std::size_t r = 0; r < n; ++r) {
            const int k = ports[r];
            cplx bk, ak;
            if (k == j) {
                const auto jj = static_cast<std::size_t>(j);
                // ER, and ET below, must not be zero. These waves still include the source
                // mismatch, which cancels because ak carries the same factor.
                bk = (raw(j, j) - e.ed[jj]) / e.er[jj];
                ak = 1.0 + e.es[jj] * bk;
            } else {
                bk = (raw(k, j) - e.ex(k, j)) / e.et(k, j);
                ak = e.el(k, j) * bk;
            }
            a[r * n + c] = ak;
            bw[r * n + c] = bk;
        }
    }
    // Row r of S solves s_r A = b_r, i.e. A^T s_r^T = b_r^T.
    std::vector<cplx> at(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            at[r * n + c] = a[c * n + r];
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<cplx> row(bw.begin() + static_cast<std::ptrdiff_t>(r * n),
                              bw.begin() + static_cast<std::ptrdiff_t>(r * n + n));
        if (!solveLinear(at, row))
            return false;
        // Positions map back to port numbers: with ports {1, 3}, r = 1 and c = 0 write out(3, 1).
        for (std::size_t c = 0; c < n; ++c)
            out(ports[r], ports[c]) = row[c];
    }
    return true;
}

cplx correctEnhancedTransmission(cplx mTrans, cplx mRefl, cplx ed, cplx es, cplx er, cplx et)
{
    // The corrected reflection is Gin, so the factor below cancels the mismatch divisor of
    // rawColumn. No isolation term is subtracted.
    const cplx gamma = correctOnePort(mRefl, ed, es, er);
    return mTrans * (1.0 - es * gamma) / et;
}

// Source and load mismatch both remain in the result.
cplx correctResponse(cplx mTrans, cplx ex, cplx et)
{
    return (mTrans - ex) / et;
}

} // namespace sim
