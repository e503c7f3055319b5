/*
 * Tests the simulated VNA channel: its seeded error terms, the raw readings they give for the
 * module's standards, and the correction of those readings with uploaded arrays. The helpers build
 * a frequency axis, evaluate terms over it and assemble a Calibration from the channel's own true
 * terms. A test sets the module's states before it measures, because the channel reads what the
 * module presents at that moment. Expected values are worked out here from the error-model
 * equations or solved backwards from readings. The term accessors take the driving port first,
 * while measurements and calibration keys take the receiving port first, so indices swap where the
 * two meet.
 */
#include "sim/core/channelphysics.h"
#include "sim/core/modulemodel.h"
#include "randomnetwork.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

using namespace simtest;
using sim::Calibration;
using sim::ChannelPhysics;
using sim::cplx;
using sim::ModuleModel;
using sim::PortPresentation;
using sim::SMatrix;

namespace {

using Kind = PortPresentation::Kind;

// Evenly spaced with both ends included: for 41 points, k = 40 gives exactly the full span. The
// division by points - 1 means at least 2 points are needed.
std::vector<double> sweep(double start, double stop, int points)
{
    std::vector<double> axis;
    for (int k = 0; k < points; ++k)
        axis.push_back(start + (stop - start) * k / (points - 1));
    return axis;
}

// Calibration arrays are built point for point on this axis by default, so index k means the same
// frequency in arrays, readings and expected values.
const std::vector<double> kAxis = sweep(ModuleModel::kStartHz, ModuleModel::kStopHz, 41);

std::vector<cplx> over(const std::vector<double> &axis, const std::function<cplx(double)> &f)
{
    std::vector<cplx> v;
    for (double hz : axis)
        v.push_back(f(hz));
    return v;
}

// Largest distance in the complex plane between points of equal index. Differing lengths fail the
// test but do not stop it, so the loop covers only the common part to stay in bounds.
double worst(const std::vector<cplx> &a, const std::vector<cplx> &b)
{
    EXPECT_EQ(a.size(), b.size());
    double w = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        w = std::max(w, std::abs(a[k] - b[k]));
    return w;
}

// One-port terms carry the port twice in their key, so port 3 gets ED,3,3, ES,3,3 and ER,3,3.
void putOnePort(Calibration &cal, const ChannelPhysics &ph, int p, const std::vector<double> &axis)
{
    const std::string pp = std::to_string(p) + "," + std::to_string(p);
    cal.arrays["ED," + pp] = over(axis, [&](double f) { return ph.ed(p, f); });
    cal.arrays["ES," + pp] = over(axis, [&](double f) { return ph.es(p, f); });
    cal.arrays["ER," + pp] = over(axis, [&](double f) { return ph.er(p, f); });
}

// The arrays a correct calibration uploads: keys name the receiving port first.
Calibration trueCalibration(const ChannelPhysics &ph, const std::string &method,
                            const std::vector<int> &ports, const std::vector<double> &axis = kAxis)
{
    Calibration cal;
    cal.method = method;
    cal.ports = ports;
    cal.saved = cal.enabled = true;
    auto pair = [](const char *t, int i, int j) {
        return std::string(t) + "," + std::to_string(i) + "," + std::to_string(j);
    };
    // The one-way methods read the port list as receiver, then driver. For {2, 1}, ERES stores the
    // one-port terms of port 1 and ET,2,1; THRU stores ET,2,1 alone.
    if (method == "ERES" || method == "THRU") {
        const int rx = ports[0], tx = ports[1];
        if (method == "ERES")
            putOnePort(cal, ph, tx, axis);
        cal.arrays[pair("ET", rx, tx)] = over(axis, [&](double f) { return ph.et(tx, rx, f); });
        return cal;
    }
    for (int p : ports)
        putOnePort(cal, ph, p, axis);
    for (int i : ports)
        for (int j : ports) {
            if (i == j)
                continue;
            // The key has the receiver first and the accessor the driver first, so EL,2,1 is
            // filled from ph.el(1, 2). Dropping the swap would give the wrong arrays that
            // WrongArraysDoNotReturnTheNetwork expects to fail.
            cal.arrays[pair("EL", i, j)] = over(axis, [&](double f) { return ph.el(j, i, f); });
            cal.arrays[pair("ET", i, j)] = over(axis, [&](double f) { return ph.et(j, i, f); });
            // Isolation is zero, but the array still needs one value per axis point: an EX of
            // another length keeps the whole calibration from being applied.
            cal.arrays[pair("EX", i, j)] = std::vector<cplx>(axis.size());
        }
    return cal;
}

// Reading at a single frequency, received at port i and driven from port j; raw when no
// calibration is given.
cplx oneShot(const ChannelPhysics &ph, int i, int j, double hz, const ModuleModel &m,
             const Calibration *cal = nullptr)
{
    return ph.measure(i, j, {hz}, m, cal).at(0);
}

} // namespace

TEST(PhysicsChannelTerms, SeededPerChannelAndRealistic)
{
    // One object serves as the reference; the others repeat it or change just the channel or the
    // seed. Repeated terms must match bit for bit, hence EXPECT_EQ without a tolerance.
    const ChannelPhysics a(7, 1, 4), same(7, 1, 4), otherChannel(7, 2, 4), otherSeed(8, 1, 4);
    const double hz = 2.5e9;
    for (int p = 1; p <= 4; ++p) {
        EXPECT_EQ(a.ed(p, hz), same.ed(p, hz));
        // The partner is the next port with wrap-around, 1 to 2 and 4 to 1, so a port is never
        // paired with itself.
        EXPECT_EQ(a.et(p, p % 4 + 1, hz), same.et(p, p % 4 + 1, hz));
        EXPECT_NE(a.es(p, hz), otherChannel.es(p, hz));
        EXPECT_NE(a.er(p, hz), otherSeed.er(p, hz));
    }
    // Distinct in each direction of a pair.
    EXPECT_NE(a.el(1, 2, hz), a.el(2, 1, hz));
    EXPECT_NE(a.et(1, 2, hz), a.et(2, 1, hz));

    // Gives one-port and two-port terms the same signature so that one loop can check them all.
    // The one-port entries ignore the second port.
    struct Range { const char *name; std::function<cplx(int, int, double)> f; double lo, hi; };
    const std::vector<Range> ranges{
        {"ED", [&](int p, int, double f) { return a.ed(p, f); }, 0.005, 0.03},
        {"ES", [&](int p, int, double f) { return a.es(p, f); }, 0.02, 0.08},
        {"ER", [&](int p, int, double f) { return a.er(p, f); }, 0.97, 1.07},
        {"EL", [&](int p, int q, double f) { return a.el(p, q, f); }, 0.02, 0.08},
        {"ET", [&](int p, int q, double f) { return a.et(p, q, f); }, 0.90, 1.05},
    };
    const auto dense = sweep(ModuleModel::kStartHz, ModuleModel::kStopHz, 9001); // ~1 MHz steps
    for (const auto &r : ranges)
        for (int p = 1; p <= 4; ++p)
            for (int q = 1; q <= 4; ++q) {
                if (q == p)
                    continue;
                double maxStep = 0;
                // Starting from the first point makes the first step zero; each later step
                // compares neighbours on the axis.
                cplx prev = r.f(p, q, dense[0]);
                for (double f : dense) {
                    const cplx v = r.f(p, q, f);
                    // The 1e-12 margin absorbs rounding at the limits. ASSERT ends the test at the
                    // first bad point rather than reporting up to 9001 of them.
                    ASSERT_GE(std::abs(v), r.lo - 1e-12) << r.name << p << q << " at " << f;
                    ASSERT_LE(std::abs(v), r.hi + 1e-12) << r.name << p << q << " at " << f;
                    maxStep = std::max(maxStep, std::abs(v - prev));
                    prev = v;
                }
                // At most a 2 ns electrical length: ~0.013 rad per MHz.
                EXPECT_LT(maxStep, 0.015) << r.name << p << q;
                EXPECT_EQ(a.ex(p, q, 1e9), cplx(0, 0));
            }
}

TEST(PhysicsChannelTerms, TermSetUsesReceivingThenDrivingIndex)
{
    const ChannelPhysics ph(3, 1, 3);
    const auto e = ph.terms(1e9);
    for (int from = 1; from <= 3; ++from)
        for (int to = 1; to <= 3; ++to)
            if (from != to) {
                // The term set is indexed like an S-matrix, so its el(2, 1) is the accessor's
                // el(1, 2), the load match at port 2 while port 1 drives.
                EXPECT_EQ(e.el(to, from), ph.el(from, to, 1e9));
                EXPECT_EQ(e.et(to, from), ph.et(from, to, 1e9));
            }
}

// What each VNA port sees is what the module presents.
TEST(PhysicsModulePresentation, StandardsReleasedPortsAndThrough)
{
    ModuleModel m(5);
    const ChannelPhysics ph(11, 1, 4);
    const double hz = 3.3e9;
    // Raw reflection of a standard G through the one-port error model. With G = 0 only the
    // directivity ED is left; the denominator accounts for the signal bouncing between the
    // standard and the source match.
    auto onePort = [&](int p, cplx g) {
        return ph.ed(p, hz) + ph.er(p, hz) * g / (1.0 - ph.es(p, hz) * g);
    };

    m.setState(1, {Kind::Open, 0});
    m.setState(2, {Kind::Short, 0});
    m.setState(3, {Kind::Load, 0});
    for (int p = 1; p <= 3; ++p) {
        const Kind k = m.presented(p).kind;
        EXPECT_LT(std::abs(oneShot(ph, p, p, hz, m) - onePort(p, m.gamma(p, k, hz))), 1e-15) << p;
    }
    // Port 4 has not been set, so it must show the module's released reflection.
    EXPECT_LT(std::abs(oneShot(ph, 4, 4, hz, m) - onePort(4, m.releasedGamma(4, hz))), 1e-15);
    EXPECT_EQ(oneShot(ph, 2, 1, hz, m), cplx(0, 0)); // nothing connects separate standards

    // A through 3-1 (set from the higher port) is the table's pair seen from 1.
    m.releaseAll();
    m.setState(3, {Kind::Through, 1});
    const auto t = m.through(1, 3, hz);
    for (int drive : {1, 3}) {
        // Picks the other end of the through: 4 - 1 = 3 and 4 - 3 = 1.
        const int rx = 4 - drive;
        // t holds S11, S21, S12 and S22 with port 1 as the first port. Driving from port 3 turns
        // the network round, so the four values are taken in reverse order: S11 becomes t[3] and
        // S21 becomes t[2].
        const cplx s11 = drive == 1 ? t[0] : t[3], s21 = drive == 1 ? t[1] : t[2];
        const cplx s12 = drive == 1 ? t[2] : t[1], s22 = drive == 1 ? t[3] : t[0];
        const cplx es = ph.es(drive, hz), el = ph.el(drive, rx, hz);
        // Denominator for the reflections between source match, through and load match. If both
        // matches were zero it would be 1, and the reading would be just ET times S21.
        const cplx d = (1.0 - es * s11) * (1.0 - el * s22) - es * el * s21 * s12;
        EXPECT_LT(std::abs(oneShot(ph, rx, drive, hz, m) - ph.et(drive, rx, hz) * s21 / d), 1e-15);
    }
    // Port 2 takes no part in the through and shows its released reflection again after
    // releaseAll.
    EXPECT_LT(std::abs(oneShot(ph, 2, 2, hz, m) - onePort(2, m.releasedGamma(2, hz))), 1e-15);

    // A stuck partner does not close the through.
    std::string err;
    m.releaseAll();
    // The open has to be set before the fault, because the test needs port 2 held in that state
    // when port 1 asks for the through.
    m.setState(2, {Kind::Open, 0});
    ASSERT_TRUE(m.applyFault("stuck", "2", &err)) << err;
    m.setState(1, {Kind::Through, 2});
    ASSERT_EQ(m.presented(2).kind, Kind::Open);
    EXPECT_EQ(oneShot(ph, 2, 1, hz, m), cplx(0, 0));
    EXPECT_LT(std::abs(oneShot(ph, 2, 2, hz, m) - onePort(2, m.gamma(2, Kind::Open, hz))), 1e-15);
}

// A calibration that inverts the same model from the raw readings of the
// module's standards recovers the channel's true terms to rounding.
TEST(PhysicsRecovery, StandardsAndThroughGiveTheTrueTerms)
{
    ModuleModel m(17);
    const ChannelPhysics ph(19, 3, 2);
    // Sized 3 so that port numbers 1 and 2 index directly; entry 0 stays empty.
    std::map<Kind, std::vector<cplx>> raw[3];
    for (Kind k : {Kind::Open, Kind::Short, Kind::Load}) {
        m.setState(1, {k, 0});
        m.setState(2, {k, 0});
        for (int p = 1; p <= 2; ++p)
            raw[p][k] = ph.measure(p, p, kAxis, m, nullptr);
    }
    // The standards are read first and kept in raw, since the module now changes to the through
    // that all readings in the loop below use.
    m.releaseAll();
    m.setState(1, {Kind::Through, 2});
    SMatrix thru[2];
    double worstTerm = 0;
    for (std::size_t k = 0; k < kAxis.size(); ++k) {
        const double f = kAxis[k];
        cplx ed[3], es[3], er[3];
        for (int p = 1; p <= 2; ++p) {
            // m = ED + (ER - ED ES) G + ES m G, linear in the three unknowns.
            std::vector<cplx> a, b;
            for (Kind s : {Kind::Open, Kind::Short, Kind::Load}) {
                const cplx g = m.gamma(p, s, f), mv = raw[p][s][k];
                // One equation per standard, appended as the row 1, G, mG. Three standards give
                // the 3 x 3 system for the unknowns ED, ER - ED ES and ES, in that order.
                a.insert(a.end(), {1.0, g, mv * g});
                b.push_back(mv);
            }
            // Solves in place: b goes in as the readings and comes out as the unknowns.
            ASSERT_TRUE(sim::solveLinear(a, b));
            ed[p] = b[0];
            es[p] = b[2];
            // Adds ED ES back to the second unknown to get ER. For example, ED 0.01, ES 0.05 and
            // ER 1 give an unknown of 0.9995, and 0.9995 + 0.0005 is 1 again.
            er[p] = b[1] + b[0] * b[2];
            worstTerm = std::max({worstTerm, std::abs(ed[p] - ph.ed(p, f)),
                                  std::abs(es[p] - ph.es(p, f)), std::abs(er[p] - ph.er(p, f))});
        }
        const auto t12 = m.through(1, 2, f);
        for (int a = 1; a <= 2; ++a) {
            const int b = 3 - a;
            // The through as seen from the driving port a; from port 2 the four values are
            // reversed.
            const auto t = a == 1 ? t12 : std::array<cplx, 4>{t12[3], t12[2], t12[1], t12[0]};
            const cplx refl = ph.measure(a, a, {f}, m, nullptr)[0];
            const cplx trans = ph.measure(b, a, {f}, m, nullptr)[0];
            // Removes the one-port errors from the reflection reading, leaving the true reflection
            // looking into the through while port b terminates it with its load match.
            const cplx gin = (refl - ed[a]) / (er[a] + es[a] * (refl - ed[a]));
            // Solves Gin = S11 + S21 S12 EL / (1 - S22 EL) for EL. It needs the corrected gin, and
            // the tracking below needs this EL in its denominator, so the order of these steps is
            // fixed.
            const cplx el = (gin - t[0]) / (t[1] * t[2] + t[3] * (gin - t[0]));
            const cplx d = (1.0 - es[a] * t[0]) * (1.0 - el * t[3]) - es[a] * el * t[1] * t[2];
            const cplx et = trans * d / t[1];
            worstTerm = std::max({worstTerm, std::abs(el - ph.el(a, b, f)),
                                  std::abs(et - ph.et(a, b, f))});
        }
    }
    EXPECT_LT(worstTerm, 1e-12);
}

// With the true terms uploaded, every standard the module presents reads as
// its factory value, so a correct calibration verifies at the rounding limit.
TEST(PhysicsCorrection, TrueArraysReturnTheModuleStandards)
{
    ModuleModel m(9);
    const ChannelPhysics ph(21, 2, 4);
    struct Case { const char *method; std::vector<int> ports; };
    // Lists such as {2, 4} and {1, 3, 4} make port number and list position differ, which catches
    // code that mixes them up.
    const std::vector<Case> cases{{"SOLT1", {3}}, {"SOLT2", {1, 2}}, {"SOLT2", {2, 4}},
                                  {"SOLT3", {1, 3, 4}}, {"SOLT4", {1, 2, 3, 4}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " port " + std::to_string(c.ports[0]));
        const Calibration cal = trueCalibration(ph, c.method, c.ports);
        for (Kind k : {Kind::Open, Kind::Short, Kind::Load}) {
            // The ports outside the calibration get the standard too, but only the calibrated ones
            // are compared.
            for (int p = 1; p <= 4; ++p)
                m.setState(p, {k, 0});
            for (int p : c.ports) {
                const auto want = over(kAxis, [&](double f) { return m.gamma(p, k, f); });
                EXPECT_LT(worst(ph.measure(p, p, kAxis, m, &cal), want), 1e-12);
            }
        }
        // Each pair is taken once with the lower list position first; the single port of SOLT1
        // makes no pair and skips this part.
        for (std::size_t x = 0; x < c.ports.size(); ++x)
            for (std::size_t y = x + 1; y < c.ports.size(); ++y) {
                const int a = c.ports[x], b = c.ports[y];
                m.releaseAll();
                m.setState(a, {Kind::Through, b});
                std::vector<std::array<cplx, 4>> t;
                for (double f : kAxis)
                    t.push_back(m.through(a, b, f));
                // Pulls one S-parameter out of the rows: 0 is S11, 1 is S21, 2 is S12 and 3 is
                // S22, with port a as the first port.
                auto part = [&](int idx) {
                    std::vector<cplx> v;
                    for (const auto &row : t)
                        v.push_back(row[idx]);
                    return v;
                };
                EXPECT_LT(worst(ph.measure(a, a, kAxis, m, &cal), part(0)), 1e-12);
                EXPECT_LT(worst(ph.measure(b, a, kAxis, m, &cal), part(1)), 1e-12);
                EXPECT_LT(worst(ph.measure(a, b, kAxis, m, &cal), part(2)), 1e-12);
                EXPECT_LT(worst(ph.measure(b, b, kAxis, m, &cal), part(3)), 1e-12);
            }
    }
}

// Response and enhanced response are exact where their model holds: a matched
// network that sends nothing back (load match then cannot matter), and for the
// response a matched source side too.
TEST(PhysicsCorrection, ResponseAndEnhancedResponse)
{
    const ChannelPhysics ph(4, 1, 2);
    std::mt19937 g(4);
    const cplx s11 = randomC(g, 0.2, 0.6);
    const cplx s21 = randomC(g, 0.3, 0.9);
    auto oneWay = [&](bool matchedInput) {
        // The inner lambda captures by copy because it outlives the call that holds matchedInput.
        // It ignores the frequency, so the expected values are constant over the axis.
        return [=](double) {
            SMatrix s(2);
            s(1, 1) = matchedInput ? 0.0 : s11;
            s(2, 1) = s21;
            return s;
        };
    };
    const std::vector<cplx> want21(kAxis.size(), s21), want11(kAxis.size(), s11);

    // Port 2 receives and port 1 drives, so the calibrated transmission is S21.
    const Calibration thru = trueCalibration(ph, "THRU", {2, 1});
    EXPECT_LT(worst(ph.measureNetwork(2, 1, kAxis, oneWay(true), &thru), want21), 1e-12);
    // Only the calibrated transmission is normalised.
    EXPECT_EQ(ph.measureNetwork(1, 1, kAxis, oneWay(false), &thru),
              ph.measureNetwork(1, 1, kAxis, oneWay(false), nullptr));

    const Calibration eres = trueCalibration(ph, "ERES", {2, 1});
    // The input now reflects s11. ERES holds the source terms of port 1, so it must still return
    // the exact transmission, and the reflection as well.
    EXPECT_LT(worst(ph.measureNetwork(2, 1, kAxis, oneWay(false), &eres), want21), 1e-12);
    EXPECT_LT(worst(ph.measureNetwork(1, 1, kAxis, oneWay(false), &eres), want11), 1e-12);
    // Thru normalisation alone keeps the source mismatch.
    EXPECT_GT(worst(ph.measureNetwork(2, 1, kAxis, oneWay(false), &thru), want21), 1e-3);
}

TEST(PhysicsCorrection, ResponseTrackingOfTheModuleThrough)
{
    ModuleModel m(12);
    const ChannelPhysics ph(13, 1, 4);
    // Asked for before any port is set, so the result cannot depend on the through being closed at
    // the time. Port 4 drives and port 2 receives.
    const auto et = ph.responseTracking(4, 2, kAxis, m);
    ASSERT_EQ(et.size(), kAxis.size());
    m.setState(2, {Kind::Through, 4});
    // A standard on a port outside the through must not change the transmission reading.
    m.setState(1, {Kind::Short, 0});
    const auto raw = ph.measure(2, 4, kAxis, m, nullptr);
    double w = 0;
    for (std::size_t k = 0; k < kAxis.size(); ++k) {
        const double f = kAxis[k];
        const auto t = m.through(4, 2, f);
        const cplx es = ph.es(4, f), el = ph.el(4, 2, f);
        const cplx d = (1.0 - es * t[0]) * (1.0 - el * t[3]) - es * el * t[1] * t[2];
        // The value is the true tracking with the match reflections left in, ET / d. The next
        // check reaches the same number from the other side, as the raw reading divided by the S21
        // of the module's through.
        w = std::max(w, std::abs(et[k] - ph.et(4, 2, f) / d));
        w = std::max(w, std::abs(et[k] - raw[k] / t[1]));
    }
    EXPECT_LT(w, 1e-13);
}

// A calibration the channel cannot apply leaves the data raw.
TEST(PhysicsCorrection, NotAppliedUnlessSavedEnabledAndComplete)
{
    ModuleModel m(2);
    const ChannelPhysics ph(6, 1, 2);
    m.setState(1, {Kind::Through, 2});
    const auto raw = ph.measure(2, 1, kAxis, m, nullptr);
    const Calibration good = trueCalibration(ph, "SOLT2", {1, 2});
    // Shows that the intact calibration does change the data; otherwise the equality with raw
    // below would prove nothing.
    ASSERT_GT(worst(ph.measure(2, 1, kAxis, m, &good), raw), 1e-3);

    struct Case { const char *name; std::function<void(Calibration &)> spoil; };
    const std::vector<Case> cases{
        {"not saved", [](Calibration &c) { c.saved = false; }},
        {"correction off", [](Calibration &c) { c.enabled = false; }},
        {"array missing", [](Calibration &c) { c.arrays.erase("EL,2,1"); }},
        {"array short", [](Calibration &c) { c.arrays["ER,1,1"].pop_back(); }},
        {"isolation of another length", [](Calibration &c) { c.arrays["EX,1,2"].resize(3); }},
        {"port count differs", [](Calibration &c) { c.method = "SOLT3"; }},
        {"port beyond the VNA", [](Calibration &c) { c.ports = {1, 3}; }},
        {"unknown method", [](Calibration &c) { c.method = "TRL"; }},
    };
    for (const auto &c : cases) {
        // Each case spoils a fresh copy, so exactly one thing is wrong at a time.
        Calibration cal = good;
        c.spoil(cal);
        // Compared exactly, without a tolerance: a calibration that is not applied must leave
        // every point untouched, not merely close.
        EXPECT_EQ(ph.measure(2, 1, kAxis, m, &cal), raw) << c.name;
    }
}

// Arrays that are not the channel's terms visibly fail to correct.
TEST(PhysicsCorrection, WrongArraysDoNotReturnTheNetwork)
{
    ModuleModel m(3);
    const ChannelPhysics ph(8, 1, 2);
    m.setState(1, {Kind::Through, 2});
    std::vector<cplx> t21;
    for (double f : kAxis)
        t21.push_back(m.through(1, 2, f)[1]);
    const Calibration good = trueCalibration(ph, "SOLT2", {1, 2});
    // The intact arrays recover S21 within 1e-12, so an error above 1e-3 further down comes from
    // the spoiled array alone.
    ASSERT_LT(worst(ph.measure(2, 1, kAxis, m, &good), t21), 1e-12);

    struct Case { const char *name; std::function<void(Calibration &)> spoil; };
    const std::vector<Case> cases{
        {"load match indices swapped", [](Calibration &c) { std::swap(c.arrays["EL,1,2"], c.arrays["EL,2,1"]); }},
        {"tracking indices swapped", [](Calibration &c) { std::swap(c.arrays["ET,1,2"], c.arrays["ET,2,1"]); }},
        {"source match of the other port", [](Calibration &c) { c.arrays["ES,1,1"] = c.arrays["ES,2,2"]; }},
        {"another channel's terms", [&](Calibration &c) { c = trueCalibration(ChannelPhysics(8, 2, 2), "SOLT2", {1, 2}); }},
    };
    // These calibrations are complete and of the right length, so they are applied; only their
    // values are wrong, and that must show in S21 at one point of the axis at least.
    for (const auto &c : cases) {
        Calibration cal = good;
        c.spoil(cal);
        EXPECT_GT(worst(ph.measure(2, 1, kAxis, m, &cal), t21), 1e-3) << c.name;
    }
}

// A bench whose raw readings fail the program's plausibility limits would make every run
// retry; keep every seed, channel and port comfortably inside them.
TEST(PhysicsRawReadings, StandardsArePlausibleOnTheFirstSweep)
{
    ModuleModel m(1);
    for (unsigned seed : {1u, 2u, 7u, 42u}) {
        for (int channel = 1; channel <= 4; ++channel) {
            const ChannelPhysics ph(seed, channel, 4);
            for (Kind k : {Kind::Open, Kind::Short, Kind::Load}) {
                // All ports get the same standard before any is read, so each port's own
                // reflection is measured with its neighbours in the same state.
                for (int p = 1; p <= 4; ++p)
                    m.setState(p, {k, 0});
                for (int p = 1; p <= 4; ++p) {
                    for (const cplx v : ph.measure(p, p, kAxis, m, nullptr)) {
                        const double mag = std::abs(v);
                        // Open and short must reflect strongly and the load weakly. With the term
                        // limits checked above, a full reflection of magnitude 1 reads at least
                        // 0.97 / 1.08 - 0.03, about 0.87, and a perfect load at most 0.03. The
                        // rest of each margin is left for the module's own standards.
                        if (k == Kind::Open)
                            EXPECT_GT(mag, 0.85) << "seed " << seed << " ch " << channel << " port " << p;
                        else if (k == Kind::Short)
                            EXPECT_GT(mag, 0.55) << "seed " << seed << " ch " << channel << " port " << p;
                        else
                            EXPECT_LT(mag, 0.35) << "seed " << seed << " ch " << channel << " port " << p;
                    }
                }
            }
        }
    }
}
