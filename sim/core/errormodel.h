#pragma once

#include <complex>
#include <vector>

// The VNA's 12-term error model (N-port form) as pure functions: the forward
// model that turns an actual network into raw readings, and its inverse for the
// correction methods the bench applies.
namespace sim {

using cplx = std::complex<double>;

// A square matrix over ports 1..n; (i, j) is row i, column j. For S-parameters
// and raw readings i is the receiving and j the driving port.
class SMatrix
{
public:
    explicit SMatrix(int n = 0) : n(n), v(static_cast<std::size_t>(n * n)) {}
    int size() const { return n; }
    cplx &operator()(int i, int j) { return v[idx(i, j)]; }
    cplx operator()(int i, int j) const { return v[idx(i, j)]; }

private:
    std::size_t idx(int i, int j) const { return static_cast<std::size_t>((i - 1) * n + (j - 1)); }
    int n;
    std::vector<cplx> v;
};

// Every error term of an n-port VNA at one frequency. Per-port vectors are
// indexed by port (slot 0 unused). el/et/ex are indexed (receiving, driving):
// el(k, j) is the load match of port k while j drives, et(k, j) the
// transmission tracking from j into k. Constructed ideal: ER = ET = 1, rest 0.
struct ErrorTerms
{
    explicit ErrorTerms(int n = 0);
    int ports() const { return el.size(); }
    std::vector<cplx> ed, es, er;
    SMatrix el, et, ex;
};

// Raw readings of every receiver while port j drives the network s: element k
// (1..n; slot 0 unused) is the reading m_kj.
//   m_jj = ED_j + ER_j Gin / (1 - ES_j Gin)
//   m_kj = EX_kj + ET_kj b_k / (1 - ES_j Gin)
// with b the network's outgoing waves for a unit wave into port j while every
// other port k is terminated by EL_kj, and Gin = b_j.
std::vector<cplx> rawColumn(const ErrorTerms &e, const SMatrix &s, int j);
cplx rawMeasurement(const ErrorTerms &e, const SMatrix &s, int i, int j);

// One-port correction of a reflection reading.
cplx correctOnePort(cplx m, cplx ed, cplx es, cplx er);

// Full (SOLT) correction over `ports` from the raw readings of every driving
// port among them. Entries outside `ports` are copied from `raw`. False when the
// readings cannot be inverted (then `out` is not to be used).
bool correctFull(const ErrorTerms &e, const SMatrix &raw, const std::vector<int> &ports,
                 SMatrix &out);

// Enhanced response: transmission reading `mTrans` from the source port whose
// reflection reading at the same point is `mRefl`; load match is not corrected.
cplx correctEnhancedTransmission(cplx mTrans, cplx mRefl, cplx ed, cplx es, cplx er, cplx et);

// Thru normalisation.
cplx correctResponse(cplx mTrans, cplx ex, cplx et);

// Solves a x = b in place (a is n x n row-major, b has n entries) by Gaussian
// elimination with partial pivoting. False when a is singular.
bool solveLinear(std::vector<cplx> a, std::vector<cplx> &b);

} // namespace sim
