/*
 * Solves the error terms of a calibration point by point along the sweep. The one-port solution of
 * each port comes first, since solveThroughPair takes both ports' ED, ES and ER to find the load
 * match, and then needs that load match for the transmission tracking. responseTracking stands
 * apart and needs no one-port terms. The solvers share no state; each sizes its outputs before it
 * checks its inputs, so a failed call still overwrites them.
 */
#include "engine/errorterms.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Below this a pivot or a through parameter is treated as zero.
constexpr double kDegenerate = 1e-18;
// A one-port point is singular when |det| < kSingular * s^3 (s = largest entry of the system).
constexpr double kSingular = 1e-9;
// responseTracking falls back to unity when the reference transmission is this small.
constexpr double kUsableThru = 1e-12;

bool coversPoints(const Trace &t, int n)
{
    return t.size() >= n;
}

bool isExactZero(const Complex &z)
{
    return z.real() == 0.0 && z.imag() == 0.0;
}

// The matrix is taken by value, so the caller's stays intact for the next column. Replacing column
// k by the right-hand side gives the numerator of unknown k in Cramer's rule.
ComplexMatrix3 withColumn(ComplexMatrix3 m, int column, const std::array<Complex, 3> &b)
{
    for (int r = 0; r < 3; ++r)
        m[r][column] = b[r];
    return m;
}

// Singular points carry all-zero terms; give them the index-linear blend of the nearest solved
// points on either side, or a copy of the nearest one at the ends of the sweep.
void fillGaps(const std::vector<int> &solved, Trace &ed, Trace &es, Trace &er)
{
    const int n = ed.size();
    for (int i = 0; i < n; ++i) {
        // All three terms must be exactly zero for a point to count as a gap, which works because
        // solveOnePort fills its outputs with zeros and writes only the points it solved.
        if (!isExactZero(ed[i]) || !isExactZero(es[i]) || !isExactZero(er[i]))
            continue;
        // `solved` is ascending and not empty. For a gap both searches stop at the first solved
        // index above it, and the one before that is the neighbour below. With solved points 2 and
        // 6, point 3 gets lo = 2, hi = 6 and t = 0.25; point 1 copies point 2 and point 9 copies
        // point 6.
        const auto above = std::upper_bound(solved.begin(), solved.end(), i);
        auto below = std::lower_bound(solved.begin(), solved.end(), i);
        int lo;
        int hi;
        if (below == solved.begin()) {
            lo = hi = solved.front();
        } else if (above == solved.end()) {
            lo = hi = solved.back();
        } else {
            --below;
            lo = *below;
            hi = *above;
        }
        if (lo == hi) {
            ed[i] = ed[lo];
            es[i] = es[lo];
            er[i] = er[lo];
            continue;
        }
        const double t = double(i - lo) / double(hi - lo);
        ed[i] = linearBlend(ed[lo], ed[hi], t);
        es[i] = linearBlend(es[lo], es[hi], t);
        er[i] = linearBlend(er[lo], er[hi], t);
    }
}

} // namespace

Complex determinant3(const ComplexMatrix3 &m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
         - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

bool solveOnePort(const Trace &measOpen, const Trace &measShort, const Trace &measLoad,
                  const Trace &refOpen, const Trace &refShort, const Trace &refLoad,
                  Trace &ed, Trace &es, Trace &er)
{
    const int n = measOpen.size();
    ed.fill(Complex(), n);
    es.fill(Complex(), n);
    er.fill(Complex(), n);
    if (!coversPoints(measShort, n) || !coversPoints(measLoad, n) || !coversPoints(refOpen, n)
        || !coversPoints(refShort, n) || !coversPoints(refLoad, n))
        return false;

    std::vector<int> solved;
    solved.reserve(size_t(n));
    // Each standard gives one equation that is linear in x0, x1 and x2, so three standards settle
    // the three unknowns.
    for (int i = 0; i < n; ++i) {
        // m = x0 + x1*G + x2*(m*G) with x0 = ED, x1 = ER - ED*ES, x2 = ES
        const std::array<Complex, 3> m = {measOpen[i], measShort[i], measLoad[i]};
        const std::array<Complex, 3> g = {refOpen[i], refShort[i], refLoad[i]};
        ComplexMatrix3 a;
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
            a[k] = {Complex(1.0, 0.0), g[k], m[k] * g[k]};
            for (const Complex &v : a[k])
                s = std::max(s, std::abs(v));
        }
        const Complex d = determinant3(a);
        // The determinant is a sum of products of three entries, so the limit grows with the cube
        // of the largest one. The first column is 1, hence s is at least 1: the limit is 1e-9 at s
        // = 1 and 8e-9 at s = 2. Two standards with equal reflections and readings give two equal
        // rows and a determinant of zero.
        if (std::abs(d) < kSingular * s * s * s)
            continue;
        const Complex x0 = determinant3(withColumn(a, 0, m)) / d;
        const Complex x1 = determinant3(withColumn(a, 1, m)) / d;
        const Complex x2 = determinant3(withColumn(a, 2, m)) / d;
        ed[i] = x0;
        es[i] = x2;
        // x1 holds ER - ED*ES, so adding ED*ES back leaves ER.
        er[i] = x1 + x0 * x2;
        solved.push_back(i);
    }

    // With a single solved point the others keep their zeros although the result is true;
    // solveLoadMatch then returns false at such a point because its ER is zero.
    if (solved.size() >= 2)
        fillGaps(solved, ed, es, er);
    return !solved.empty();
}

bool solveLoadMatch(const Trace &measured, const Trace &ed, const Trace &es, const Trace &er,
                    const Trace &t11, const Trace &t21, const Trace &t12, const Trace &t22,
                    Trace &el)
{
    const int n = measured.size();
    el.fill(Complex(), n);
    if (!coversPoints(ed, n) || !coversPoints(es, n) || !coversPoints(er, n)
        || !coversPoints(t11, n) || !coversPoints(t21, n) || !coversPoints(t12, n)
        || !coversPoints(t22, n))
        return false;

    for (int i = 0; i < n; ++i) {
        // A zero tracking term (a singular one-port point left unfilled) would turn every
        // later value into inf/NaN and still count as solved.
        if (std::abs(er[i]) < kDegenerate)
            return false;
        // Removes directivity and tracking, leaving t = G / (1 - ES*G), where G is the reflection
        // of the through ended by the load match. Putting G = (t11 - delta*EL) / (1 - t22*EL) into
        // this and solving for EL gives num / den below. For an ideal through (t11 = t22 = 0, t21
        // = t12 = 1) delta is -1 and EL = t / (1 + t*ES); with ES = 0 that is t itself.
        const Complex t = (measured[i] - ed[i]) / er[i];
        const Complex delta = t11[i] * t22[i] - t21[i] * t12[i];
        // One degenerate point fails the whole trace; unlike in solveOnePort, no gap is filled
        // from its neighbours. Points after it stay zero.
        if (std::abs(delta) < kDegenerate)
            return false;
        const Complex num = t * (1.0 - t11[i] * es[i]) - t11[i];
        const Complex den = t * (t22[i] - es[i] * delta) - delta;
        if (std::abs(den) < kDegenerate)
            return false;
        el[i] = num / den;
    }
    return true;
}

bool solveTransmission(const Trace &measured, const Trace &t11, const Trace &t21,
                       const Trace &t12, const Trace &t22, const Trace &es, const Trace &el,
                       Trace &et)
{
    const int n = measured.size();
    et.fill(Complex(), n);
    if (!coversPoints(t11, n) || !coversPoints(t21, n) || !coversPoints(t12, n)
        || !coversPoints(t22, n) || !coversPoints(es, n) || !coversPoints(el, n))
        return false;

    for (int i = 0; i < n; ++i) {
        if (std::abs(t21[i]) < kDegenerate)
            return false;
        // The mismatch between the through and both ports: the raw reading is ET*t21/d. An ideal
        // through with ES = EL = 0.1 gives d = 1 - 0.01 = 0.99, and with perfect matches d is 1
        // and ET is simply measured / t21.
        const Complex d = (1.0 - t22[i] * el[i]) * (1.0 - t11[i] * es[i])
                        - t21[i] * t12[i] * es[i] * el[i];
        et[i] = measured[i] * d / t21[i];
    }
    return true;
}

void responseTracking(const Trace &measured, const Trace &t21, Trace &et)
{
    const int n = measured.size();
    et.resize(n);
    // A t21 trace shorter than the reading is no error here: the points past its end get tracking
    // 1, so they stay uncorrected.
    const int usable = std::min(n, static_cast<int>(t21.size()));
    for (int i = 0; i < n; ++i) {
        if (i < usable && std::abs(t21[i]) > kUsableThru)
            et[i] = measured[i] / t21[i];
        else
            et[i] = Complex(1.0, 0.0);
    }
}

bool solveThroughPair(int a, int b, const ThroughReadings &readings, const ThroughParameters &t,
                      ErrorTermSet &terms)
{
    // Seen from b the through is mirrored: its t22 faces b and t12 carries b's wave to a.
    Trace elBA, elAB, etBA, etAB;
    // The order counts: each solveTransmission uses the load match found above it, and && stops at
    // the first failure. For the direction driven from b, t11 swaps with t22 and t21 with t12.
    // Results go to local traces first, so a failure in the second direction cannot leave the
    // first one half written in `terms`. Each load match has the length of its reflection reading,
    // so saa must be at least as long as sba, and sbb as long as sab.
    const bool solved =
        solveLoadMatch(readings.saa, terms.ED[a], terms.ES[a], terms.ER[a], t.t11, t.t21, t.t12,
                       t.t22, elBA)
        && solveLoadMatch(readings.sbb, terms.ED[b], terms.ES[b], terms.ER[b], t.t22, t.t12,
                          t.t21, t.t11, elAB)
        && solveTransmission(readings.sba, t.t11, t.t21, t.t12, t.t22, terms.ES[a], elBA, etBA)
        && solveTransmission(readings.sab, t.t22, t.t12, t.t21, t.t11, terms.ES[b], elAB, etAB);
    if (!solved)
        return false;
    terms.EL[b][a] = elBA;
    terms.ET[b][a] = etBA;
    terms.EL[a][b] = elAB;
    terms.ET[a][b] = etAB;
    terms.EX[b][a] = Trace(readings.saa.size(), Complex());
    terms.EX[a][b] = Trace(readings.saa.size(), Complex());
    return true;
}
