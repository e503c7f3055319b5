/*
 * Checks the error model in both directions. Raw readings computed from known terms and a known
 * network are compared with a written-out two-port formula and with waves iterated to rest;
 * readings from the same forward model are then fed to the corrections, which must give the
 * network back. A mistake shared by both directions could cancel in the second group, so the first
 * group is what pins the forward model down. Ports count from 1, and a pair names the receiving
 * port first and the driven port second.
 */
#include "sim/core/errormodel.h"
#include "randomnetwork.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace simtest;
using sim::cplx;
using sim::ErrorTerms;
using sim::SMatrix;

namespace {

// The forward model as the physical flow graph, by letting the waves bounce
// until they settle: the source port's adapter splits ER into e10*e01 and the
// receivers' tracking into e10*t, so the normalisation is not the model's own.
std::vector<cplx> bounce(const ErrorTerms &e, const SMatrix &s, int j, cplx e10)
{
    const int n = s.size();
    // Slot 0 stays unused so that port numbers index directly. a holds the waves entering the
    // network, b the waves leaving it.
    std::vector<cplx> a(n + 1), b(n + 1);
    for (int iter = 0; iter < 10000; ++iter) {
        for (int k = 1; k <= n; ++k)
            a[k] = k == j ? e10 + e.es[j] * b[k] : e.el(k, j) * b[k];
        double change = 0;
        for (int r = 1; r <= n; ++r) {
            cplx next = 0;
            for (int c = 1; c <= n; ++c)
                next += s(r, c) * a[c];
            change = std::max(change, std::abs(next - b[r]));
            b[r] = next;
        }
        // Settling needs the mismatch loops to lose amplitude on each pass. The pass limit ends
        // the loop even if rounding keeps the last digits moving.
        if (change < 1e-17)
            break;
    }
    std::vector<cplx> m(n + 1);
    // The waves are proportional to e10, so dividing by it removes the arbitrary split. Isolation
    // plays no part here, so agreement with rawColumn needs terms whose ex is zero.
    for (int k = 1; k <= n; ++k)
        m[k] = k == j ? e.ed[j] + e.er[j] / e10 * b[j] : e.et(k, j) / e10 * b[k];
    return m;
}

} // namespace

TEST(PhysicsForwardModel, TwoPortMatchesClosedForm)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 g(seed);
        const ErrorTerms e = randomTerms(g, 2);
        const SMatrix s = randomNetwork(g, 2);
        for (int j = 1; j <= 2; ++j) {
            const int k = 3 - j;
            // Driving j, k terminated by its load match.
            const cplx el = e.el(k, j), es = e.es[j];
            // Reflection seen looking into port j while port k ends in its load match. With s(j,
            // j) = 0.2, s(k, j) * s(j, k) = 0.25, el = 0.1 and s(k, k) = 0.5 it is 0.2 + 0.025 /
            // 0.95, about 0.226.
            const cplx gin = s(j, j) + s(k, j) * s(j, k) * el / (1.0 - s(k, k) * el);
            const cplx refl = e.ed[j] + e.er[j] * gin / (1.0 - es * gin);
            const cplx trans = e.et(k, j) * s(k, j)
                               / ((1.0 - es * s(j, j)) * (1.0 - el * s(k, k))
                                  - es * el * s(k, j) * s(j, k));
            const auto col = sim::rawColumn(e, s, j);
            EXPECT_LT(std::abs(col[j] - refl), 1e-14);
            EXPECT_LT(std::abs(col[k] - trans), 1e-14);
            EXPECT_EQ(sim::rawMeasurement(e, s, k, j), col[k]);
        }
    }
}

TEST(PhysicsForwardModel, NPortMatchesBouncingWaves)
{
    for (int n = 1; n <= 4; ++n) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE("ports " + std::to_string(n) + " seed " + std::to_string(seed));
            // The factor 31 is larger than the highest port count, so no two cases share a
            // generator seed: seed 1 gives 32 to 35, seed 2 starts at 63.
            std::mt19937 g(seed * 31 + n);
            const ErrorTerms e = randomTerms(g, n);
            const SMatrix s = randomNetwork(g, n);
            const cplx e10 = randomC(g, 0.7, 1.1);
            for (int j = 1; j <= n; ++j) {
                const auto model = sim::rawColumn(e, s, j);
                const auto flow = bounce(e, s, j, e10);
                for (int k = 1; k <= n; ++k)
                    EXPECT_LT(std::abs(model[k] - flow[k]), 1e-13) << "S" << k << j;
            }
        }
    }
}

TEST(PhysicsForwardModel, IsolationAddsToTransmissionOnly)
{
    std::mt19937 g(7);
    ErrorTerms e = randomTerms(g, 2);
    const SMatrix s = randomNetwork(g, 2);
    const auto without = sim::rawColumn(e, s, 1);
    e.ex(2, 1) = cplx(1e-3, -2e-3);
    const auto with = sim::rawColumn(e, s, 1);
    EXPECT_EQ(with[1], without[1]);
    // The change equals the whole new term only if ex(2, 1) was zero before.
    EXPECT_LT(std::abs(with[2] - without[2] - e.ex(2, 1)), 1e-16);
}

// Calibrated ports coupled among themselves; every other port is a separate
// one-port, so the calibrated sub-network does not depend on how they are terminated.
struct FullCase
{
    const char *name;
    int vnaPorts;
    std::vector<int> ports;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

class PhysicsFullCorrection : public ::testing::TestWithParam<FullCase>
{
};

TEST_P(PhysicsFullCorrection, TrueTermsRecoverTheNetwork)
{
    const FullCase &c = GetParam();
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 g(seed);
        const ErrorTerms e = randomTerms(g, c.vnaPorts);
        const SMatrix full = randomNetwork(g, c.vnaPorts);
        SMatrix s(c.vnaPorts);
        for (int i = 1; i <= c.vnaPorts; ++i)
            for (int j = 1; j <= c.vnaPorts; ++j) {
                // With ports {2, 4}, entry (2, 4) is copied, (1, 2) keeps the value the
                // constructor gave it, and (1, 1) is copied because it lies on the diagonal.
                const bool inside = std::count(c.ports.begin(), c.ports.end(), i)
                                    && std::count(c.ports.begin(), c.ports.end(), j);
                if (inside || i == j)
                    s(i, j) = full(i, j);
            }
        SMatrix raw(c.vnaPorts);
        for (int j = 1; j <= c.vnaPorts; ++j) {
            const auto col = sim::rawColumn(e, s, j);
            for (int i = 1; i <= c.vnaPorts; ++i)
                raw(i, j) = col[i];
        }
        SMatrix out;
        ASSERT_TRUE(sim::correctFull(e, raw, c.ports, out));
        EXPECT_LT(maxDiff(out, s, c.ports), 1e-12);

        // Load match and tracking filed under the other index order do not fit.
        if (c.ports.size() >= 2) {
            // Values are read from e and written to the copy, so the second half of an exchange
            // does not pick up an entry the first half has already replaced.
            ErrorTerms swapped = e;
            for (int i : c.ports)
                for (int j : c.ports)
                    if (i != j) {
                        swapped.el(i, j) = e.el(j, i);
                        swapped.et(i, j) = e.et(j, i);
                    }
            // Misfiled terms still solve, so the return value says nothing about their order; only
            // the distance from the known network does.
            ASSERT_TRUE(sim::correctFull(swapped, raw, c.ports, out));
            EXPECT_GT(maxDiff(out, s, c.ports), 1e-3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Subsets, PhysicsFullCorrection,
    ::testing::Values(FullCase{"OnePortOfTwo", 2, {2}}, FullCase{"TwoPort", 2, {1, 2}},
                      FullCase{"Ports2And4OfFour", 4, {2, 4}},
                      FullCase{"ThreeOfFour", 4, {1, 3, 4}},
                      FullCase{"FourPortUnordered", 4, {3, 1, 4, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PhysicsFullCorrection, OnePortIsTheOnePortFormula)
{
    std::mt19937 g(3);
    const ErrorTerms e = randomTerms(g, 1);
    SMatrix s(1);
    s(1, 1) = randomC(g, 0.1, 1.0);
    SMatrix raw(1), out;
    raw(1, 1) = sim::rawMeasurement(e, s, 1, 1);
    ASSERT_TRUE(sim::correctFull(e, raw, {1}, out));
    EXPECT_LT(std::abs(out(1, 1) - s(1, 1)), 1e-14);
    EXPECT_LT(std::abs(sim::correctOnePort(raw(1, 1), e.ed[1], e.es[1], e.er[1]) - s(1, 1)), 1e-14);
}

// Enhanced response leaves the receiver's load match uncorrected; it is exact
// when no wave comes back from the receiving port (a matched, one-way network).
TEST(PhysicsEnhancedResponse, ExactForMatchedOneWayNetwork)
{
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 g(seed);
        const ErrorTerms e = randomTerms(g, 2);
        // S12 and S22 are not set, which is what makes the network matched at port 2 and one-way.
        SMatrix s(2);
        s(1, 1) = randomC(g, 0.1, 0.9);
        s(2, 1) = randomC(g, 0.1, 0.9);
        const auto col = sim::rawColumn(e, s, 1);
        const cplx got = sim::correctEnhancedTransmission(col[2], col[1], e.ed[1], e.es[1],
                                                          e.er[1], e.et(2, 1));
        EXPECT_LT(std::abs(got - s(2, 1)), 1e-13) << "seed " << seed;
        // Plain normalisation leaves the source mismatch in.
        EXPECT_GT(std::abs(sim::correctResponse(col[2], 0, e.et(2, 1)) - s(2, 1)), 1e-4);
    }
}

TEST(PhysicsSolveLinear, RejectsSingularAndSolvesPivoted)
{
    std::vector<cplx> b{1, 2};
    // The second row is twice the first: 1 * 4 - 2 * 2 = 0. The vector carries the right-hand side
    // in and the solution out, so it is filled again before the next call.
    EXPECT_FALSE(sim::solveLinear({1, 2, 2, 4}, b));
    b = {cplx(2, 1), cplx(0, 3)};
    // Zero in the first pivot position needs a row swap.
    ASSERT_TRUE(sim::solveLinear({0, cplx(0, 1), 2, 1}, b));
    // The first row reads i * x1 = 2 + i, so x1 = 1 - 2i. The second then gives x0 = (3i - x1) / 2
    // = -0.5 + 2.5i.
    EXPECT_LT(std::abs(b[1] - cplx(2, 1) / cplx(0, 1)), 1e-15);
    EXPECT_LT(std::abs(2.0 * b[0] + b[1] - cplx(0, 3)), 1e-15);
}
