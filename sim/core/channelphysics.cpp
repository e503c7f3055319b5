/*
 * Computes what a channel would read in one sweep. measure() takes a snapshot of the module's
 * switches and hands measureNetwork a function that builds the S-matrix seen by the instrument
 * ports at a frequency. For each point measureNetwork combines that matrix with the channel's own
 * error terms and, if makePlan accepted the uploaded calibration, has corrected() work back from
 * the result with the uploaded arrays. Where no correction applies, the raw reading is returned.
 * The error terms are smooth curves drawn once in the constructor from seed, channel and ports, so
 * they can be evaluated at any frequency and repeat between runs.
 */
#include "sim/core/channelphysics.h"

#include "sim/core/modulemodel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Salts keep the terms of one channel independent of each other.
enum Salt : unsigned { SaltED = 1, SaltES, SaltER, SaltEL, SaltET };

// A bijective scrambler: neighbouring keys give unrelated results, and equal keys give equal ones.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Portable uniform draws, so the terms are the same on every platform.
class Draw
{
public:
    explicit Draw(std::uint64_t key) : state(key) {}
    double uniform(double lo, double hi)
    {
        // Each draw advances the state, so the order of calls decides which value goes where.
        state = mix(state);
        // The shift leaves 53 bits and the factor 2^-53 scales them to [0, 1), so hi itself is
        // excluded before rounding.
        return lo + (hi - lo) * static_cast<double>(state >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t state;
};

std::string upper(std::string s)
{
    // The cast to unsigned char is required, as toupper is undefined for negative char values.
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds texts such as "EL,2,1", the form in which the calibration's arrays are keyed. A change
// here would make resolve() find none of them.
std::string key(const char *term, int first, int second)
{
    return std::string(term) + "," + std::to_string(first) + "," + std::to_string(second);
}

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// How an uploaded calibration applies to the sweep: which correction, over
// which ports, with which arrays.
enum Term { ED, ES, ER, EL, ET, EX, TermCount };
// Indexed by Term, so the order has to follow the enum.
const char *const kTermNames[TermCount] = {"ED", "ES", "ER", "EL", "ET", "EX"};

// How an uploaded calibration applies to the sweep: which correction, over
// which ports, with which arrays (looked up once per sweep, not per point).
struct Plan
{
    // Raw is the default and means that no correction is made.
    enum Kind { Raw, Full, Enhanced, Response } kind = Raw;
    std::vector<int> ports; // Full: the calibrated ports
    // Used by the Enhanced and Response kinds, which correct in one direction only.
    int receive = 0, drive = 0;
    int n = 0;
    // A flat table of pointers into the Calibration's own map, null where an array is missing. The
    // plan must not outlive that object or a change to its arrays.
    std::vector<const std::vector<cplx> *> arrays; // [term][first][second]

    void resolve(const Calibration &cal, int nPorts)
    {
        n = nPorts;
        // Ports count from 1, so each index gets n + 1 places and place 0 stays empty. For n = 2
        // that makes 6 * 3 * 3 = 54 entries.
        arrays.assign(static_cast<std::size_t>(TermCount * (n + 1) * (n + 1)), nullptr);
        for (int t = 0; t < TermCount; ++t)
            for (int i = 1; i <= n; ++i)
                for (int j = 1; j <= n; ++j) {
                    const auto it = cal.arrays.find(key(kTermNames[t], i, j));
                    if (it != cal.arrays.end())
                        arrays[slot(static_cast<Term>(t), i, j)] = &it->second;
                }
    }
    std::size_t slot(Term t, int i, int j) const
    {
        // For n = 2, EL (term 3) with ports 2,1 lands at (3 * 3 + 2) * 3 + 1 = 34. Ports are not
        // checked here, so callers must keep them within 0..n.
        return static_cast<std::size_t>((t * (n + 1) + i) * (n + 1) + j);
    }
    const std::vector<cplx> *array(Term t, int first, int second) const
    {
        return arrays[slot(t, first, second)];
    }
    // Isolation is optional; everything else is checked to be there beforehand.
    cplx value(Term t, int first, int second, std::size_t point) const
    {
        const auto *a = array(t, first, second);
        return a ? (*a)[point] : cplx();
    }
};

// Decides once per sweep whether the calibration can be used. Any doubt about ports, method or
// array lengths returns the Raw plan, so an incomplete upload leaves the readings uncorrected and
// raises no error.
Plan makePlan(const Calibration *cal, std::size_t points, int nPorts)
{
    Plan raw;
    if (!cal || !cal->saved || !cal->enabled)
        return raw;
    // This has to come before any array lookup, because slot() trusts its port numbers. A port
    // listed twice is refused as well.
    for (int port : cal->ports)
        if (port < 1 || port > nPorts
            || std::count(cal->ports.begin(), cal->ports.end(), port) != 1)
            return raw;
    Plan p;
    p.resolve(*cal, nPorts);

    // A required array must be there and cover the sweep; isolation is optional
    // but must fit when given.
    auto has = [&](Term term, int first, int second) {
        const auto *a = p.array(term, first, second);
        return a && a->size() == points;
    };
    auto fitsIfGiven = [&](int first, int second) {
        const auto *a = p.array(EX, first, second);
        return !a || a->size() == points;
    };
    auto hasOnePort = [&](int port) {
        return has(ED, port, port) && has(ES, port, port) && has(ER, port, port);
    };

    // Method names are compared without regard to case.
    const std::string method = upper(cal->method);
    if (method.rfind("SOLT", 0) == 0) {
        // The number after SOLT has to equal the count of ports, so "SOLT2" goes with exactly two.
        const std::string digits = method.substr(4);
        const bool numeral = !digits.empty() && digits.size() <= 2
                             && std::all_of(digits.begin(), digits.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
        // The order matters: stoul throws when there are no digits, so numeral is tested first,
        // and its limit of two digits rules out overflow. The last test refuses "SOLT0" with an
        // empty list, where the counts would agree.
        if (!numeral || std::stoul(digits) != cal->ports.size() || cal->ports.empty())
            return raw;
        // Two ports need ten arrays: ED, ES and ER for each port, plus EL and ET in both
        // directions. EX may add two more.
        for (int i : cal->ports) {
            if (!hasOnePort(i))
                return raw;
            for (int j : cal->ports)
                if (i != j && !(has(EL, i, j) && has(ET, i, j) && fitsIfGiven(i, j)))
                    return raw;
        }
        p.kind = Plan::Full;
        p.ports = cal->ports;
        return p;
    }
    // The list order carries meaning here: the receiving port comes first and the driving port
    // second. Ports 2,1 therefore describe S21.
    if ((method == "ERES" || method == "THRU") && cal->ports.size() == 2) {
        p.receive = cal->ports[0];
        p.drive = cal->ports[1];
        if (!has(ET, p.receive, p.drive) || !fitsIfGiven(p.receive, p.drive))
            return raw;
        // Enhanced response also corrects the driving port's reflection, so it needs the one-port
        // terms of that port but none of the receiving one.
        if (method == "ERES" && !hasOnePort(p.drive))
            return raw;
        p.kind = method == "ERES" ? Plan::Enhanced : Plan::Response;
        return p;
    }
    return raw;
}

bool contains(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Corrected S_ij at one point; nullopt-like false when the plan does not cover it.
bool corrected(const Plan &plan, const ErrorTerms &e, const SMatrix &s, int i, int j,
               std::size_t k, cplx &out)
{
    switch (plan.kind) {
    case Plan::Raw:
        return false;
    case Plan::Full: {
        // A parameter that touches an uncalibrated port stays raw.
        if (!contains(plan.ports, i) || !contains(plan.ports, j))
            return false;
        SMatrix raw(s.size());
        // Correcting even one parameter takes the raw readings of all calibrated ports, so every
        // one of them is driven in turn. Columns of other ports are left as constructed.
        for (int c : plan.ports) {
            const auto col = rawColumn(e, s, c);
            for (int r = 1; r <= s.size(); ++r)
                raw(r, c) = col[static_cast<std::size_t>(r)];
        }
        ErrorTerms up(s.size());
        // The uploaded arrays at this point are put in the same form as the model's own terms.
        // Pair entries are indexed by receiving port, then driving port.
        for (int a : plan.ports) {
            const auto ua = static_cast<std::size_t>(a);
            up.ed[ua] = plan.value(ED, a, a, k);
            up.es[ua] = plan.value(ES, a, a, k);
            up.er[ua] = plan.value(ER, a, a, k);
            for (int b : plan.ports) {
                if (a == b)
                    continue;
                up.el(a, b) = plan.value(EL, a, b, k);
                up.et(a, b) = plan.value(ET, a, b, k);
                up.ex(a, b) = plan.value(EX, a, b, k);
            }
        }
        SMatrix c;
        // A failed solution is reported as not covered, and the caller then sends the raw value.
        if (!correctFull(up, raw, plan.ports, c))
            return false;
        out = c(i, j);
        return true;
    }
    case Plan::Enhanced: {
        const int d = plan.drive;
        // Only the driven column can be corrected. With receive 2 and drive 1, S11 and S21 are,
        // while S12 and S22 stay raw.
        if (j != d || (i != d && i != plan.receive))
            return false;
        const auto col = rawColumn(e, s, d);
        const cplx ed = plan.value(ED, d, d, k);
        const cplx es = plan.value(ES, d, d, k);
        const cplx er = plan.value(ER, d, d, k);
        const cplx mRefl = col[static_cast<std::size_t>(d)];
        if (i == d) {
            out = correctOnePort(mRefl, ed, es, er);
        } else {
            // Isolation is taken off the transmission before correction, and a missing EX array
            // counts as zero.
            const cplx mTrans = col[static_cast<std::size_t>(i)]
                                - plan.value(EX, i, d, k);
            out = correctEnhancedTransmission(mTrans, mRefl, ed, es, er,
                                              plan.value(ET, i, d, k));
        }
        return true;
    }
    case Plan::Response:
        // A response calibration covers a single parameter, and even the reflection at the driving
        // port stays raw.
        if (i != plan.receive || j != plan.drive)
            return false;
        out = correctResponse(rawMeasurement(e, s, i, j), plan.value(EX, i, j, k),
                              plan.value(ET, i, j, k));
        return true;
    }
    return false;
}

} // namespace

// The magnitude swings between lo and hi along a sine in frequency, while the phase falls linearly
// as it does in a cable. GHz times ns gives turns, so 1 GHz with a 0.5 ns delay turns the phase
// back by half a circle.
cplx ChannelPhysics::Smooth::at(double hz) const
{
    const double ghz = hz * 1e-9;
    const double mag = lo + (hi - lo) * (0.5 + 0.5 * std::sin(rate * ghz + offset));
    return std::polar(mag, phase0 - kTwoPi * ghz * delayNs);
}

// Seed, channel, salt and port pair are mixed in one after another, so each term gets its own
// stream of draws and adding another term does not disturb the existing ones.
ChannelPhysics::Smooth ChannelPhysics::make(unsigned salt, int a, int b, double lo, double hi,
                                            double delayLo, double delayHi) const
{
    std::uint64_t k = mix(seed);
    k = mix(k + static_cast<std::uint64_t>(channel));
    k = mix(k + salt);
    // The factor 64 keeps pairs distinct for ports below 64: (1, 2) gives 66 and (2, 1) gives 129.
    k = mix(k + static_cast<std::uint64_t>(a) * 64 + static_cast<std::uint64_t>(b));
    Draw d(k);
    Smooth s;
    s.lo = lo;
    s.hi = hi;
    // The draws share one generator, so reordering these four lines would change every error term
    // for a given seed.
    s.rate = d.uniform(0.1, 0.5);
    s.offset = d.uniform(0, kTwoPi);
    s.phase0 = d.uniform(-kTwoPi / 2, kTwoPi / 2);
    s.delayNs = d.uniform(delayLo, delayHi);
    return s;
}

ChannelPhysics::ChannelPhysics(unsigned seed, int channel, int vnaPorts)
    : seed(seed), channel(channel), nPorts(std::max(vnaPorts, 0))
{
    // One extra place lets port numbers index the tables directly, with place 0 unused.
    const auto n1 = static_cast<std::size_t>(nPorts + 1);
    edT.resize(n1);
    esT.resize(n1);
    erT.resize(n1);
    elT.resize(n1 * n1);
    etT.resize(n1 * n1);
    for (int p = 1; p <= nPorts; ++p) {
        // Directivity and source match: small, slowly turning; tracking: near
        // unity with the test cable's electrical length. Kept so that every raw
        // standard reading is plausible on the first sweep (an open above 0.85).
        edT[static_cast<std::size_t>(p)] = make(SaltED, p, p, 0.005, 0.03, 0.0, 0.3);
        esT[static_cast<std::size_t>(p)] = make(SaltES, p, p, 0.02, 0.08, 0.1, 0.5);
        erT[static_cast<std::size_t>(p)] = make(SaltER, p, p, 0.97, 1.07, 0.5, 2.0);
        for (int q = 1; q <= nPorts; ++q) {
            if (q == p)
                continue;
            // Row p is the driving port and column q the receiving one. el() and et() compute the
            // same index and must change together with this.
            const auto at = static_cast<std::size_t>(p) * n1 + static_cast<std::size_t>(q);
            elT[at] = make(SaltEL, p, q, 0.02, 0.08, 0.1, 0.5);
            etT[at] = make(SaltET, p, q, 0.90, 1.05, 0.5, 2.0);
        }
    }
}

// A port that validPort refuses reads as zero and does not index the table.
cplx ChannelPhysics::ed(int port, double hz) const
{
    return validPort(port) ? edT[static_cast<std::size_t>(port)].at(hz) : cplx();
}

cplx ChannelPhysics::es(int port, double hz) const
{
    return validPort(port) ? esT[static_cast<std::size_t>(port)].at(hz) : cplx();
}

cplx ChannelPhysics::er(int port, double hz) const
{
    return validPort(port) ? erT[static_cast<std::size_t>(port)].at(hz) : cplx();
}

cplx ChannelPhysics::el(int from, int to, double hz) const
{
    // Equal ports have no pair term: the constructor leaves the diagonal unfilled, so it must not
    // be read.
    if (!validPort(from) || !validPort(to) || from == to)
        return {};
    return elT[static_cast<std::size_t>(from * (nPorts + 1) + to)].at(hz);
}

cplx ChannelPhysics::et(int from, int to, double hz) const
{
    if (!validPort(from) || !validPort(to) || from == to)
        return {};
    return etT[static_cast<std::size_t>(from * (nPorts + 1) + to)].at(hz);
}

// The model has no leakage between ports, so the true isolation is zero at every frequency.
cplx ChannelPhysics::ex(int, int, double) const { return {}; }

ErrorTerms ChannelPhysics::terms(double hz) const
{
    ErrorTerms e(nPorts);
    for (int p = 1; p <= nPorts; ++p) {
        const auto up = static_cast<std::size_t>(p);
        e.ed[up] = ed(p, hz);
        e.es[up] = es(p, hz);
        e.er[up] = er(p, hz);
        for (int q = 1; q <= nPorts; ++q) {
            if (q == p)
                continue;
            // The indices swap here: ErrorTerms is addressed by receiving port first, the
            // accessors by driving port first. For p = 1 and q = 2, e.el(2, 1) takes el(1, 2).
            e.el(q, p) = el(p, q, hz);
            e.et(q, p) = et(p, q, hz);
        }
    }
    return e;
}

namespace {

// What every module port presents in one sweep, and where the instrument's ports are cabled.
struct Presentations
{
    // Place 0 is unused, as module ports count from 1.
    std::vector<PortPresentation> ports; // by module port
    std::vector<int> cabling;            // ModuleFaults::cabling
};

// An instrument port whose cable ends in the air sees its open end.
const cplx kOpenCableEnd(0.98, 0.0);

// Works in two passes. The first maps instrument ports to module ports and back, and the second
// fills the matrix from what each module port presents. A through that joins two instrument ports
// fills four entries at once and marks both ports as done.
SMatrix networkAt(const ModuleModel &module, const Presentations &pres, int vnaPorts, double hz)
{
    SMatrix s(vnaPorts);
    // The module port of each instrument port (0: none), and the instrument port on each
    // module port (0: none; the first, where two share one).
    std::vector<int> moduleOf(static_cast<std::size_t>(vnaPorts + 1), 0);
    std::vector<int> vnaOn(static_cast<std::size_t>(ModuleModel::kPorts + 1), 0);
    for (int p = 1; p <= vnaPorts; ++p) {
        // Without a cabling list port p goes to module port p, and ports past the module's last
        // have none. With the list 2,1 instrument port 1 sits on module port 2, and ports beyond
        // the end of the list are unconnected.
        const int m = pres.cabling.empty() ? (p <= ModuleModel::kPorts ? p : 0)
                                           : (std::size_t(p) <= pres.cabling.size() ? pres.cabling[std::size_t(p) - 1] : 0);
        moduleOf[static_cast<std::size_t>(p)] = m;
        // An entry above zero indexes vnaOn directly, so it must lie within kPorts.
        if (m > 0 && vnaOn[static_cast<std::size_t>(m)] == 0)
            vnaOn[static_cast<std::size_t>(m)] = p;
    }
    std::vector<bool> done(static_cast<std::size_t>(vnaPorts + 1), false);
    for (int p = 1; p <= vnaPorts; ++p) {
        if (done[static_cast<std::size_t>(p)])
            continue;
        done[static_cast<std::size_t>(p)] = true;
        const int m = moduleOf[static_cast<std::size_t>(p)];
        if (m == 0) {
            // Ports beyond the module's see a matched termination; a cable left off, its end.
            if (!pres.cabling.empty())
                s(p, p) = kOpenCableEnd;
            continue;
        }
        const PortPresentation &pp = pres.ports[static_cast<std::size_t>(m)];
        switch (pp.kind) {
        case PortPresentation::None:
            s(p, p) = module.releasedGamma(m, hz);
            break;
        case PortPresentation::Open:
        case PortPresentation::Short:
        case PortPresentation::Load:
            s(p, p) = module.gamma(m, pp.kind, hz);
            break;
        case PortPresentation::Through: {
            const int mq = pp.partner;
            // A partner that is out of range or the port itself gives no line to compute, so the
            // port is treated as released.
            if (mq < 1 || mq > ModuleModel::kPorts || mq == m) {
                s(p, p) = module.releasedGamma(m, hz);
                break;
            }
            const auto t = module.through(m, mq, hz);
            const PortPresentation &pq = pres.ports[static_cast<std::size_t>(mq)];
            // The line connects only if both switches select each other.
            const bool backToP = pq.kind == PortPresentation::Through && pq.partner == m;
            const int q = vnaOn[static_cast<std::size_t>(mq)];
            // The far port must also carry an instrument port of its own that has not been filled
            // yet, or entries already set would be overwritten.
            if (backToP && q > 0 && q != p && !done[static_cast<std::size_t>(q)]) {
                // The four values are reflection at p, transmission from p to q, transmission from
                // q to p, and reflection at q.
                s(p, p) = t[0];
                s(q, p) = t[1];
                s(p, q) = t[2];
                s(q, q) = t[3];
                done[static_cast<std::size_t>(q)] = true;
            } else {
                // The through line ends in the partner's switch, which is not
                // connected back (a stuck port) or has no VNA port on it.
                const cplx g = module.releasedGamma(mq, hz);
                // This is the input reflection of a two-port ended in g. With t = 0, 0.9, 0.9, 0
                // and g = 0.5 it gives 0.81 * 0.5 = 0.405.
                s(p, p) = t[0] + t[1] * t[2] * g / (1.0 - t[3] * g);
            }
            break;
        }
        }
    }
    return s;
}

// Copies the switch states and the cabling, so later changes in the module do not reach a sweep
// already in progress.
Presentations snapshot(const ModuleModel &module, int vnaPorts)
{
    Presentations pres;
    // Sized for the larger of the two port counts, and places beyond the module's ports keep their
    // default presentation.
    pres.ports.resize(static_cast<std::size_t>(std::max(vnaPorts, ModuleModel::kPorts) + 1));
    for (int p = 1; p <= ModuleModel::kPorts; ++p)
        pres.ports[static_cast<std::size_t>(p)] = module.presented(p);
    pres.cabling = module.faults().cabling;
    return pres;
}

} // namespace

// Takes a fresh snapshot on each call, so two calls may see different switch states. A sweep that
// needs one state throughout goes through measure().
SMatrix ChannelPhysics::presentedNetwork(const ModuleModel &module, int vnaPorts, double hz)
{
    return networkAt(module, snapshot(module, vnaPorts), vnaPorts, hz);
}

std::vector<cplx> ChannelPhysics::measure(int i, int j, const std::vector<double> &axisHz,
                                          const ModuleModel &module, const Calibration *cal) const
{
    // One sweep sees one switch state.
    const Presentations pres = snapshot(module, nPorts);
    return measureNetwork(
        i, j, axisHz,
        [&](double hz) { return networkAt(module, pres, nPorts, hz); }, cal);
}

// Gives the tracking that a plain through measurement would yield: the raw reading over the line
// divided by the line's own transmission. Taking it from rawMeasurement, not from et(), includes
// whatever the other error terms add to the reading.
std::vector<cplx> ChannelPhysics::responseTracking(int from, int to,
                                                   const std::vector<double> &axisHz,
                                                   const ModuleModel &module) const
{
    if (!validPort(from) || !validPort(to) || from == to || from > ModuleModel::kPorts
        || to > ModuleModel::kPorts)
        return {};
    // The switch setting is made up here and not read from the module: both ports select each
    // other, and the empty cabling joins port p to port p.
    Presentations pres;
    pres.ports.resize(static_cast<std::size_t>(std::max(nPorts, ModuleModel::kPorts) + 1));
    pres.ports[static_cast<std::size_t>(from)] = {PortPresentation::Through, to};
    pres.ports[static_cast<std::size_t>(to)] = {PortPresentation::Through, from};
    std::vector<cplx> out;
    out.reserve(axisHz.size());
    for (double hz : axisHz) {
        // Entry 1 is the transmission from the first port to the second, the direction of the
        // reading S(to, from).
        const cplx t21 = module.through(from, to, hz)[1];
        out.push_back(rawMeasurement(terms(hz), networkAt(module, pres, nPorts, hz), to, from) / t21);
    }
    return out;
}

// The network function is called once per axis point, in order. Ports that validPort refuses give
// an empty vector; otherwise the result has one value per frequency.
std::vector<cplx> ChannelPhysics::measureNetwork(int i, int j, const std::vector<double> &axisHz,
                                                 const std::function<SMatrix(double)> &network,
                                                 const Calibration *cal) const
{
    if (!validPort(i) || !validPort(j))
        return {};
    // The axis length goes in because an array of any other length cannot be matched to the
    // points, which makes the plan Raw.
    const Plan plan = makePlan(cal, axisHz.size(), nPorts);
    std::vector<cplx> out;
    out.reserve(axisHz.size());
    for (std::size_t k = 0; k < axisHz.size(); ++k) {
        const double hz = axisHz[k];
        SMatrix s = network(hz);
        // The network may have its own port count. A 2-port network on a 4-port channel fills the
        // upper left 2 by 2 block, and a larger one is cut to size.
        if (s.size() != nPorts) {
            SMatrix fitted(nPorts);
            for (int r = 1; r <= std::min(nPorts, s.size()); ++r)
                for (int c = 1; c <= std::min(nPorts, s.size()); ++c)
                    fitted(r, c) = s(r, c);
            s = fitted;
        }
        const ErrorTerms e = terms(hz);
        const cplx raw = rawMeasurement(e, s, i, j);
        cplx value;
        // Arrays that cannot be inverted at a point leave that point uncorrected
        // rather than sending inf or nan.
        out.push_back(corrected(plan, e, s, i, j, k, value) && finite(value) ? value : raw);
    }
    return out;
}

} // namespace sim
