/*
 * Simulates a calibration module whose ports present an open, short, load or through. The
 * constructor draws the standards from a seed and samples them into two sets of tables, the second
 * slightly shifted; gamma and through interpolate in those same tables, so measured and tabulated
 * values agree. setState records what each port was told and what it really shows, which differ
 * for a stuck port. Text commands enter through control, which hands faults to applyFault. One
 * mutex guards port states, faults, warm-up and log, while currentTable reads the choice of table
 * set from two atomics without it.
 */
#include "sim/core/modulemodel.h"

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace sim {

namespace {

// "1:2,2:1": instrument port 1 on module port 2 and 2 on 1; instrument ports 1..64.
bool parseCabling(const std::string &text, std::vector<int> *cabling)
{
    // Entry i of the result is the module port on instrument port i + 1, so "1:2,2:1" gives {2,
    // 1}. Instrument ports that are skipped get 0: "3:1" gives {0, 0, 1}.
    std::size_t at = 0;
    while (at < text.size()) {
        // The last item has no comma, so the text's size takes its place; at then moves past the
        // end and the loop stops.
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string instrumentText = item.substr(0, colon);
        const std::string moduleText = item.substr(colon + 1);
        char *end = nullptr;
        const long instrument = std::strtol(instrumentText.c_str(), &end, 10);
        // strtol leaves end on the terminator for an empty text too, so emptiness needs its own
        // test.
        if (*end || instrumentText.empty() || instrument < 1 || instrument > 64)
            return false;
        const long module = std::strtol(moduleText.c_str(), &end, 10);
        if (*end || moduleText.empty() || module < 0 || module > ModuleModel::kPorts)
            return false;
        // Grows the list but never shrinks it, so pairs may come in any order; a repeated
        // instrument port keeps the last value given.
        if (cabling->size() < std::size_t(instrument))
            cabling->resize(std::size_t(instrument), 0);
        (*cabling)[std::size_t(instrument) - 1] = int(module);
        at = comma + 1;
    }
    return !cabling->empty();
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kZ0 = 50.0;
constexpr double kSettleStartOffset = 6.0; // degrees below settled when warming starts
constexpr double kNeverSettlesSeconds = 1e7; // "unstable": months of warming

// Uniform random numbers from one generator. Each call advances it, so the order of the calls
// decides which value a seed gives to which parameter.
struct Draw
{
    std::mt19937 rng;
    double operator()(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
};

// Phase factor of length 1 for a delay: 250 ps at 1 GHz is a quarter turn, so the result points to
// -90 degrees.
cplx delay(double hz, double seconds)
{
    return std::polar(1.0, -2 * kPi * hz * seconds);
}

// Skin-effect loss of a short coaxial section: dB at 1 GHz, scaled with sqrt(f).
double lossFactor(double hz, double dbAt1G)
{
    // With 0.2 dB at 1 GHz, 4 GHz doubles the loss to 0.4 dB, a factor of about 0.955. Dividing by
    // 20 makes it a factor for amplitudes, not for power.
    return std::pow(10.0, -dbAt1G * std::sqrt(hz / 1e9) / 20.0);
}

// Offsets and delays are one-way times in seconds, losses are one-way dB at 1 GHz, and c1 and c2
// multiply the frequency in GHz and its square.
struct OpenStd { double c0, c1, c2, offset, lossDb; };
struct ShortStd { double l0, offset, lossDb; };
struct LoadStd { double mag0, magSlope, phase0, offset; };
struct ThroughStd { double delay, lossDb, match1, match2, phase1, phase2; };

cplx openGamma(const OpenStd &s, double hz)
{
    const double f = hz / 1e9;
    const double c = s.c0 + s.c1 * f + s.c2 * f * f; // fringing capacitance, farad
    // The 1e-30 keeps the divisor from being zero at 0 Hz, where the open then reflects with a
    // factor of practically 1.
    const cplx zc = 1.0 / cplx(0, 2 * kPi * hz * c + 1e-30);
    const cplx g = (zc - kZ0) / (zc + kZ0);
    // The wave runs to the standard and back, so both the delay and the loss of the offset count
    // twice.
    return g * delay(hz, 2 * s.offset) * lossFactor(hz, 2 * s.lossDb);
}

cplx shortGamma(const ShortStd &s, double hz)
{
    const cplx zl(0, 2 * kPi * hz * s.l0);
    const cplx g = (zl - kZ0) / (zl + kZ0);
    return g * delay(hz, 2 * s.offset) * lossFactor(hz, 2 * s.lossDb);
}

cplx loadGamma(const LoadStd &s, double hz)
{
    // The magnitude grows in a straight line from mag0 at 0 Hz to mag0 + magSlope at kStopHz.
    const double mag = s.mag0 + s.magSlope * (hz / ModuleModel::kStopHz);
    return std::polar(mag, s.phase0) * delay(hz, 2 * s.offset);
}

// The order is S11, S21, S12, S22, on which the reversals in the constructor and in through()
// rely. Transmission is the same both ways, so t fills both middle places.
std::array<cplx, 4> throughS(const ThroughStd &s, double hz)
{
    const cplx t = delay(hz, s.delay) * lossFactor(hz, s.lossDb);
    const double f = hz / ModuleModel::kStopHz;
    // The mismatch rises from 30 percent of match1 at 0 Hz to all of it at kStopHz.
    const cplx s11 = std::polar(s.match1 * (0.3 + 0.7 * f), s.phase1) * delay(hz, s.delay * 0.1);
    const cplx s22 = std::polar(s.match2 * (0.3 + 0.7 * f), s.phase2) * delay(hz, s.delay * 0.13);
    return {s11, t, t, s22};
}

std::string upper(std::string s)
{
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF, which a plain char above 127 may be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// These words are part of the table names and are also what SET accepts and STATE? prints, so a
// change here reaches all three.
const char *kindName(PortPresentation::Kind k)
{
    switch (k) {
    case PortPresentation::Open: return "OPEN";
    case PortPresentation::Short: return "SHORT";
    case PortPresentation::Load: return "LOAD";
    case PortPresentation::Through: return "THROUGH";
    case PortPresentation::None: break;
    }
    return "NONE";
}

// stoi throws on text without a number and on overflow; both become false here. Text after the
// number is refused through used, but out has been written by then, so callers must not use it
// after a false.
bool parseInt(const std::string &v, int &out)
{
    try {
        std::size_t used = 0;
        out = std::stoi(v, &used);
        return used == v.size();
    } catch (...) {
        return false;
    }
}

bool parseDouble(const std::string &v, double &out)
{
    try {
        std::size_t used = 0;
        out = std::stod(v, &used);
        return used == v.size();
    } catch (...) {
        return false;
    }
}

bool parseBool(const std::string &v, bool &out)
{
    // An empty value counts as on, which lets a bare fault name switch the fault on.
    const std::string u = upper(v);
    if (u.empty() || u == "1" || u == "ON" || u == "TRUE") { out = true; return true; }
    if (u == "0" || u == "OFF" || u == "FALSE") { out = false; return true; }
    return false;
}

} // namespace

// The same seed gives the same tables with a given standard library. The output of mt19937 is
// fixed by the standard, but that of uniform_real_distribution is not, so another library may give
// other values.
ModuleModel::ModuleModel(unsigned seedValue) : seed(seedValue)
{
    Draw draw{std::mt19937(seedValue)};
    std::vector<double> ghz(kRows);
    for (int i = 0; i < kRows; ++i) {
        // Dividing by kRows - 1 puts the first row on kStartHz and the last on kStopHz.
        const double hz = kStartHz + (kStopHz - kStartHz) * i / (kRows - 1);
        ghz[i] = hz / 1e9;
    }
    // Samples a function at the common frequencies. A row holds real and imaginary parts in turn:
    // 2 numbers for a reflection, 8 for a through.
    auto makeTable = [&](auto valueAt) {
        FactoryTable t;
        t.ghz = ghz;
        t.values.reserve(kRows);
        // The stream sends "%.17g", which reads back to the bit: table and stream agree as they are.
        for (double g : ghz) {
            // Computed at g * 1e9, the frequency interpolate() also derives from the table, not at
            // the hz from before the division, which may differ in the last bit.
            const auto values = valueAt(g * 1e9);
            std::vector<double> row(2 * values.size());
            for (std::size_t k = 0; k < values.size(); ++k) {
                row[2 * k] = values[k].real();
                row[2 * k + 1] = values[k].imag();
            }
            t.values.push_back(std::move(row));
        }
        return t;
    };
    // A re-characterisation measures the same standards a little differently (aged connectors,
    // a new reference): offsets, losses and the load's match move, the identity stays.
    constexpr double kShiftSeconds = 0.8e-12;
    for (int p = 1; p <= kPorts; ++p) {
        // The members of a braced list are evaluated from left to right, so the order of draws is
        // defined. Adding, removing or moving a draw changes the values that follow it for every
        // seed.
        const OpenStd o{draw(45e-15, 60e-15), draw(-3e-15, 3e-15), draw(0.5e-15, 1.5e-15), draw(25e-12, 35e-12), draw(0.02, 0.05)};
        const ShortStd s{draw(5e-12, 15e-12), draw(25e-12, 35e-12), draw(0.02, 0.05)};
        const LoadStd l{draw(0.01, 0.015), draw(0.005, 0.015), draw(-kPi, kPi), draw(20e-12, 40e-12)};
        // Derived from the first set without new draws, so the shifts leave the random sequence
        // alone.
        const OpenStd o2{o.c0 * 1.03, o.c1, o.c2, o.offset + kShiftSeconds, o.lossDb + 0.01};
        const ShortStd s2{s.l0, s.offset + kShiftSeconds, s.lossDb + 0.01};
        const LoadStd l2{l.mag0 + 0.003, l.magSlope, l.phase0 + 0.3, l.offset};
        const OpenStd *opens[2] = {&o, &o2};
        const ShortStd *shorts[2] = {&s, &s2};
        const LoadStd *loads[2] = {&l, &l2};
        // tables[0] gets the standards as drawn and tables[1] the shifted ones, under the same
        // names.
        for (int c = 0; c < 2; ++c) {
            const OpenStd oc = *opens[c];
            const ShortStd sc = *shorts[c];
            const LoadStd lc = *loads[c];
            tables[c][tableName(PortPresentation::Open, p)] = makeTable([oc](double hz) { return std::array<cplx, 1>{openGamma(oc, hz)}; });
            tables[c][tableName(PortPresentation::Short, p)] = makeTable([sc](double hz) { return std::array<cplx, 1>{shortGamma(sc, hz)}; });
            tables[c][tableName(PortPresentation::Load, p)] = makeTable([lc](double hz) { return std::array<cplx, 1>{loadGamma(lc, hz)}; });
        }
    }
    for (int a = 1; a <= kPorts; ++a) {
        // Starting at a + 1 draws each pair of ports once; the opposite direction is derived
        // below.
        for (int b = a + 1; b <= kPorts; ++b) {
            const ThroughStd t{draw(150e-12, 350e-12), draw(0.2, 0.5), draw(0.02, 0.05), draw(0.02, 0.05), draw(-kPi, kPi), draw(-kPi, kPi)};
            const ThroughStd t2{t.delay + 2 * kShiftSeconds, t.lossDb + 0.02, t.match1, t.match2, t.phase1 + 0.2, t.phase2 - 0.2};
            const ThroughStd *throughs[2] = {&t, &t2};
            for (int c = 0; c < 2; ++c) {
                const ThroughStd tc = *throughs[c];
                const FactoryTable &forward = tables[c][tableName(PortPresentation::Through, a, b)] =
                    makeTable([tc](double hz) { return throughS(tc, hz); });
                // The same through seen from its second port: T22, T12, T21, T11.
                FactoryTable reverse = forward;
                for (auto &row : reverse.values)
                    if (row.size() >= 8)
                        row = {row[6], row[7], row[4], row[5], row[2], row[3], row[0], row[1]};
                // The name is put together by hand because tableName() sorts the ports: for ports
                // 2 and 1 it would give "P12_THROUGH" again and this would overwrite the forward
                // table instead of adding "P21_THROUGH".
                tables[c]["P" + std::to_string(b) + std::to_string(a) + "_THROUGH"] = std::move(reverse);
            }
        }
    }
}

// Sorts the ports of a through, so 3 and 1 give "P13_THROUGH" just as 1 and 3 do; the other kinds
// ignore the partner and give names like "P2_LOAD". currentTable() picks ports out of the name
// digit by digit, so a port must stay a single digit.
std::string ModuleModel::tableName(PortPresentation::Kind kind, int port, int partner)
{
    if (kind == PortPresentation::Through)
        return "P" + std::to_string(std::min(port, partner)) + std::to_string(std::max(port, partner)) + "_THROUGH";
    return "P" + std::to_string(port) + "_" + kindName(kind);
}

// Neither the set nor the name depends on case. An unknown one gives null; otherwise the pointer
// leads into the model's own tables and must not be freed.
const FactoryTable *ModuleModel::table(const std::string &set, const std::string &name) const
{
    if (upper(set) != "FACTORY")
        return nullptr;
    return currentTable(upper(name));
}

const FactoryTable *ModuleModel::currentTable(const std::string &name) const
{
    // Starts from the set chosen for the whole module; one recharacterised port can then move its
    // own tables to the second set. With port 2, "P12_THROUGH" has the digits "12" and switches,
    // while "P1_OPEN" stays. The name must be in upper case already.
    int c = characterisation.load();
    const int port = recharacterisedPort.load();
    // "P2_LOAD", "P12_THROUGH": the digits after the P are the ports the table belongs to.
    if (port > 0 && name.size() > 1 && name[0] == 'P'
        && name.substr(1, name.find('_') - 1).find(char('0' + port)) != std::string::npos)
        c = 1;
    const auto it = tables[c].find(name);
    return it == tables[c].end() ? nullptr : &it->second;
}

// Picks the complex number at index value in each row and needs the frequencies in ascending
// order. Outside the table the nearest end value holds, and a row too short for the index counts
// as 0.
cplx ModuleModel::interpolate(const FactoryTable &t, std::size_t value, double hz)
{
    const std::size_t n = t.ghz.size();
    auto freq = [&](std::size_t i) { return t.ghz[i] * 1e9; };
    auto val = [&](std::size_t i) {
        const auto &r = t.values[i];
        return r.size() > 2 * value + 1 ? cplx(r[2 * value], r[2 * value + 1]) : cplx();
    };
    if (n == 0)
        return {};
    if (n == 1 || hz <= freq(0))
        return val(0);
    if (hz >= freq(n - 1))
        return val(n - 1);
    std::size_t lo = 0, hi = n - 1;
    // The two returns above ensure freq(lo) <= hz < freq(hi), and each step keeps it so, until lo
    // and hi are neighbours.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (freq(mid) <= hz)
            lo = mid;
        else
            hi = mid;
    }
    const double span = freq(hi) - freq(lo);
    const double t01 = span == 0 ? 0.0 : (hz - freq(lo)) / span;
    const cplx a = val(lo), b = val(hi);
    // Real and imaginary parts are interpolated separately. At 1.25 GHz between rows at 1 and 2
    // GHz, t01 is 0.25 and the result lies a quarter of the way from a to b.
    return {a.real() + (b.real() - a.real()) * t01, a.imag() + (b.imag() - a.imag()) * t01};
}

cplx ModuleModel::gamma(int port, PortPresentation::Kind kind, double hz) const
{
    if (port < 1 || port > kPorts)
        return {};
    if (kind == PortPresentation::None)
        return releasedGamma(port, hz);
    // A through needs two ports and has no reflection table of its own; through() serves it.
    if (kind == PortPresentation::Through)
        return {};
    // The pointer can be used unchecked because the constructor stored open, short and load for
    // every port in both sets, and the port has been checked above.
    return interpolate(*currentTable(tableName(kind, port)), 0, hz);
}

std::array<cplx, 4> ModuleModel::through(int from, int to, double hz) const
{
    if (from < 1 || to < 1 || from > kPorts || to > kPorts || from == to)
        return {};
    // The sorted name finds the table of the lower port, whichever way round the ports were given.
    const FactoryTable &t = *currentTable(tableName(PortPresentation::Through, from, to));
    std::array<cplx, 4> s;
    for (std::size_t k = 0; k < 4; ++k)
        s[k] = interpolate(t, k, hz);
    // Seen from the higher port, S11, S21, S12, S22 become S22, S12, S21, S11, which is the list
    // reversed.
    if (from > to)
        std::reverse(s.begin(), s.end());
    return s;
}

// Depends on the port and frequency alone, not on the seed or the characterisation. Port 1 reaches
// a magnitude of 0.08 + 0.01 + 0.05 = 0.14 at kStopHz.
cplx ModuleModel::releasedGamma(int port, double hz) const
{
    // A released port sits on the module's internal, poorly matched termination.
    const double mag = 0.08 + 0.01 * port + 0.05 * (hz / kStopHz);
    return std::polar(mag, 0.7 * port) * delay(hz, 2 * (60e-12 + 5e-12 * port));
}

// What the port really shows, which for a stuck port may differ from commanded(). A port out of
// range reads as a default state.
PortPresentation ModuleModel::presented(int port) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return port >= 1 && port <= kPorts ? presentedState[port] : PortPresentation{};
}

PortPresentation ModuleModel::commanded(int port) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return port >= 1 && port <= kPorts ? commandedState[port] : PortPresentation{};
}

// The caller must hold the mutex. A through occupies two ports, so releasing one end releases the
// other as well, provided that end still points back here.
void ModuleModel::releaseLocked(int port)
{
    // Copied first, because the next line wipes the partner that is needed below.
    const PortPresentation old = commandedState[port];
    commandedState[port] = PortPresentation{};
    // A stuck port takes note of the command but goes on showing its old state.
    if (faultSet.stuckPort != port)
        presentedState[port] = PortPresentation{};
    if (old.kind == PortPresentation::Through && old.partner >= 1 && old.partner <= kPorts
        && commandedState[old.partner].kind == PortPresentation::Through
        && commandedState[old.partner].partner == port) {
        commandedState[old.partner] = PortPresentation{};
        if (faultSet.stuckPort != old.partner)
            presentedState[old.partner] = PortPresentation{};
    }
}

// Arguments are checked before anything changes, so a refused call leaves all ports as they were.
bool ModuleModel::setState(int port, PortPresentation state)
{
    if (port < 1 || port > kPorts)
        return false;
    if (state.kind == PortPresentation::Through
        && (state.partner < 1 || state.partner > kPorts || state.partner == port))
        return false;
    if (state.kind != PortPresentation::Through)
        state.partner = 0;
    std::lock_guard<std::mutex> lock(mutex);
    releaseLocked(port);
    // The partner may belong to another through, which must be broken too. With 1 and 2 joined,
    // joining 3 to 2 releases 3, then 2 and with it 1, and then connects 3 and 2.
    if (state.kind == PortPresentation::Through)
        releaseLocked(state.partner);
    auto put = [this](int p, PortPresentation s) {
        commandedState[p] = s;
        if (faultSet.stuckPort != p)
            presentedState[p] = s;
    };
    put(port, state);
    // Both ends are recorded, each naming the other; releaseLocked() relies on that.
    if (state.kind == PortPresentation::Through)
        put(state.partner, PortPresentation{PortPresentation::Through, port});
    return true;
}

void ModuleModel::releaseAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (int p = 1; p <= kPorts; ++p) {
        commandedState[p] = PortPresentation{};
        if (faultSet.stuckPort != p)
            presentedState[p] = PortPresentation{};
    }
}

std::string ModuleModel::identity() const
{
    char buf[64];
    // The serial part is the seed's last five digits, padded with zeros: 123 gives SIM00123, and
    // so does 100123.
    std::snprintf(buf, sizeof buf, "QUELLIX,QX-4P9,SIM%05u,2.1.0", seed % 100000u);
    return buf;
}

// The caller must hold the mutex. Rises in a straight line to the settled value: with 30 degrees
// settled and 15 of 60 seconds gone, it returns 30 - 6 * 0.75 = 25.5.
double ModuleModel::temperatureLocked() const
{
    if (warmSeconds <= 0)
        return settledCelsius;
    const double elapsed = std::chrono::duration<double>(Clock::now() - warmStart).count();
    if (elapsed >= warmSeconds)
        return settledCelsius;
    return settledCelsius - kSettleStartOffset * (1.0 - elapsed / warmSeconds);
}

double ModuleModel::temperature() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return temperatureLocked();
}

// Goes by warm-up time alone, so setTemperature() does not make the module unstable.
bool ModuleModel::isStable() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return warmSeconds <= 0
        || std::chrono::duration<double>(Clock::now() - warmStart).count() >= warmSeconds;
}

// Sets the value warm-up ends at. During warm-up the whole curve moves with it, so the reading
// jumps at once.
void ModuleModel::setTemperature(double celsius)
{
    std::lock_guard<std::mutex> lock(mutex);
    settledCelsius = celsius;
}

// Restarts the warm-up from now; 0 seconds makes the module settled immediately.
void ModuleModel::startWarming(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    warmStart = Clock::now();
    warmSeconds = seconds;
}

ModuleFaults ModuleModel::faults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return faultSet;
}

// Replaces the whole set, including one-shot counters that were partly counted down. The two
// characterisation fields are copied to atomics because currentTable() reads them without the
// lock.
void ModuleModel::setFaults(const ModuleFaults &f)
{
    std::lock_guard<std::mutex> lock(mutex);
    faultSet = f;
    characterisation.store(f.recharacterised ? 1 : 0);
    recharacterisedPort.store(f.recharacterisedPort);
    // A port that is no longer stuck follows what it was told.
    for (int p = 1; p <= kPorts; ++p) {
        if (faultSet.stuckPort != p)
            presentedState[p] = commandedState[p];
    }
}

bool ModuleModel::applyFault(const std::string &name, const std::string &value, std::string *err)
{
    auto fail = [&](const std::string &why) {
        if (err)
            *err = why;
        return false;
    };
    // Takes names with or without the prefix, so "module-echo" and "echo" are the same fault.
    if (name.compare(0, 7, "module-") == 0)
        return applyFault(name.substr(7), value, err);
    // The branches edit a copy that is stored at the end, so a value refused halfway changes
    // nothing.
    ModuleFaults f = faults();
    int i = 0;
    double d = 0;
    bool b = false;
    if (name == "echo") {
        if (!parseBool(value, b))
            return fail("echo takes on|off");
        f.echo = b;
    } else if (name == "error") {
        // A bare name stores "*", "off" stores an empty prefix, and other text is kept as given.
        f.errorPrefix = value.empty() ? "*" : value == "off" ? "" : value;
    } else if (name == "silent") {
        f.silentPrefix = value.empty() ? "*" : value == "off" ? "" : value;
    } else if (name == "reply") {
        const std::size_t arrow = value.find("=>");
        // Tested before the arrow, since "off" has none and would be refused. Other values add a
        // rule to those already present.
        if (value == "off")
            f.replies.clear();
        else if (arrow == std::string::npos || arrow == 0)
            return fail("reply takes PREFIX=>REPLY (off clears)");
        else
            f.replies.emplace_back(value.substr(0, arrow), value.substr(arrow + 2));
    } else if (name == "silence-after") {
        if (!parseInt(value, i))
            return fail("silence-after takes a row count (-1 = off)");
        f.silenceAfterRows = i;
    } else if (name == "baud") {
        if (value.empty())
            i = 115200;
        else if (!parseInt(value, i) || i < 0)
            return fail("baud takes a line rate (0 = unpaced)");
        f.baud = i;
    } else if (name == "recharacterised") {
        if (!parseBool(value, b))
            return fail("recharacterised takes on|off");
        f.recharacterised = b;
    } else if (name == "recharacterised-port") {
        if (!parseInt(value, i) || i < 0 || i > kPorts)
            return fail("recharacterised-port takes a port 1..4 (0 = off)");
        f.recharacterisedPort = i;
    } else if (name == "stuck") {
        if (!parseInt(value, i) || i < 0 || i > kPorts)
            return fail("stuck takes a port 1..4 (0 = off)");
        f.stuckPort = i;
    } else if (name == "error-at") {
        if (!parseInt(value, i) || i < 0)
            return fail(name + " takes a command count (0 = off)");
        f.errorAt = i;
    } else if (name == "silent-at" || name == "unplug-at") {
        // N, or N/ROWS: a table request hit streams ROWS rows before the fault takes it.
        const std::size_t slash = value.find('/');
        // The -1 stands for no /ROWS part: "3/10" gives count 3 and 10 rows, "3" gives count 3 and
        // -1.
        int rows = -1;
        if (!parseInt(value.substr(0, slash), i) || i < 0
            || (slash != std::string::npos && (!parseInt(value.substr(slash + 1), rows) || rows < 0)))
            return fail(name + " takes a command count (0 = off), optionally /ROWS");
        (name == "silent-at" ? f.silentAt : f.unplugAt) = i;
        (name == "silent-at" ? f.silentAtRows : f.unplugRows) = rows;
    } else if (name == "unplug-on") {
        const std::size_t slash = value.find('/');
        int rows = -1;
        if (value.empty() || (slash != std::string::npos && (!parseInt(value.substr(slash + 1), rows) || rows < 0)))
            return fail("unplug-on takes a command prefix, optionally /ROWS (off = none)");
        // Stored in upper case because countCommand() compares it with the upper-cased line.
        f.unplugOn = value == "off" ? "" : upper(value.substr(0, slash));
        // Shared with unplug-at, so whichever of the two is set last decides the row count for
        // both.
        f.unplugRows = rows;
    } else if (name == "mangle-table") {
        const std::size_t slash = value.find('/');
        const std::string kind = slash == std::string::npos ? "" : value.substr(slash + 1);
        if (value == "off" || value.empty()) {
            f.mangledTable.clear();
            f.mangleKind.clear();
        } else if (kind == "unordered" || kind == "one-value" || kind == "narrow") {
            f.mangledTable = upper(value.substr(0, slash));
            f.mangleKind = kind;
        } else {
            return fail("mangle-table takes NAME/unordered|one-value|narrow (off = none)");
        }
    } else if (name == "cabling") {
        std::vector<int> cabling;
        // Parsed into a local list, which "off" leaves empty; an empty list means port for port.
        if (value != "off" && !parseCabling(value, &cabling))
            return fail("cabling takes INSTRUMENT:MODULE pairs, e.g. 1:2,2:1 (module 0 = unplugged; off = port for port)");
        f.cabling = cabling;
    } else if (name == "warming") {
        if (!parseDouble(value, d) || d < 0)
            return fail("warming takes seconds");
        startWarming(d);
        return true;
    } else if (name == "unstable") {
        if (!parseBool(value.empty() ? std::string("on") : value, b))
            return fail("unstable takes on|off");
        // A warm-up longer than any test: unstable, and still warming at the start's slope.
        startWarming(b ? kNeverSettlesSeconds : 0);
        return true;
    } else if (name == "temperature") {
        if (!parseDouble(value, d))
            return fail("temperature takes degrees Celsius");
        setTemperature(d);
        return true;
    } else if (name == "reset") {
        // Returning here matters: f still holds the faults from before the reset, and setFaults(f)
        // at the end would bring them back. The faults go first so that no port is stuck when
        // releaseAll() runs.
        setFaults(ModuleFaults{});
        releaseAll();
        startWarming(0);
        return true;
    } else {
        return fail("unknown module fault: " + name);
    }
    setFaults(f);
    return true;
}

// Counts one command against the one-shot faults and returns the one that fires, if any. A counter
// set to 3 fires on the third call and then rests at 0, which means off.
ModuleModel::OneShot ModuleModel::countCommand(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    OneShot hit = OneShot::None;
    if (!faultSet.unplugOn.empty() && upper(line).compare(0, faultSet.unplugOn.size(), faultSet.unplugOn) == 0) {
        faultSet.unplugOn.clear();
        hit = OneShot::Unplug;
    }
    // Each counter is decremented even after another fault has hit, so their counts stay in step
    // with the commands. If two run out on the same command the earlier test wins and the other is
    // used up without effect.
    if (faultSet.silentAt > 0 && --faultSet.silentAt == 0 && hit == OneShot::None)
        hit = OneShot::Silent;
    if (faultSet.errorAt > 0 && --faultSet.errorAt == 0 && hit == OneShot::None)
        hit = OneShot::Error;
    if (faultSet.unplugAt > 0 && --faultSet.unplugAt == 0 && hit == OneShot::None)
        hit = OneShot::Unplug;
    return hit;
}

std::string ModuleModel::describe() const
{
    std::ostringstream out;
    {
        // The inner block frees the mutex before temperature() and isStable() lock it themselves;
        // a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex);
        for (int p = 1; p <= kPorts; ++p) {
            const PortPresentation s = commandedState[p];
            out << p << ':' << kindName(s.kind);
            if (s.kind == PortPresentation::Through)
                out << ' ' << s.partner;
            out << ' ';
        }
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "temp=%.2f stable=%s", temperature(), isStable() ? "TRUE" : "FALSE");
    out << buf;
    return out.str();
}

// On success reply gets the requested lines, or nothing when there are none; on failure it gets
// the reason and the result is false.
bool ModuleModel::control(const std::string &args, std::vector<std::string> *reply)
{
    std::istringstream in(args);
    std::vector<std::string> w;
    // Splits at white space, so a fault value containing a space makes too many words and ends up
    // as an unknown command.
    for (std::string x; in >> x;)
        w.push_back(x);
    auto fail = [&](const std::string &why) {
        reply->push_back(why);
        return false;
    };
    if (w.empty())
        return fail("MODULE needs a command: FAULT, RESET, STATE?, LOG?, CLEARLOG, SET");
    const std::string cmd = upper(w[0]);
    if (cmd == "FAULT" && w.size() == 2) {
        // Only the first "=" separates name and value: "reply=A=>B" gives "reply" and "A=>B".
        const std::size_t eq = w[1].find('=');
        std::string err;
        if (!applyFault(w[1].substr(0, eq), eq == std::string::npos ? "" : w[1].substr(eq + 1), &err))
            return fail(err);
        return true;
    }
    if (cmd == "RESET" && w.size() == 1)
        return applyFault("reset", "");
    if (cmd == "STATE?" && w.size() == 1) {
        // The first line shows what the ports were told and the second what they present, so a
        // stuck port shows up as a difference.
        reply->push_back(describe());
        std::string line = "presented";
        for (int p = 1; p <= kPorts; ++p) {
            const PortPresentation s = presented(p);
            line += " " + std::to_string(p) + ":" + kindName(s.kind);
            if (s.kind == PortPresentation::Through)
                line += " " + std::to_string(s.partner);
        }
        reply->push_back(line);
        return true;
    }
    if (cmd == "LOG?" && w.size() == 1) {
        const std::vector<std::string> l = commandLog();
        reply->insert(reply->end(), l.begin(), l.end());
        return true;
    }
    if (cmd == "CLEARLOG" && w.size() == 1) {
        clearCommandLog();
        return true;
    }
    if (cmd == "SET" && (w.size() == 3 || w.size() == 4)) {
        int port = 0, partner = 0;
        PortPresentation::Kind kind = PortPresentation::None;
        const std::string k = upper(w[2]);
        bool known = false;
        for (auto c : {PortPresentation::None, PortPresentation::Open, PortPresentation::Short,
                       PortPresentation::Load, PortPresentation::Through}) {
            if (k == kindName(c)) {
                kind = c;
                known = true;
            }
        }
        // A THROUGH without a partner leaves partner at 0, which setState() refuses, so it gets
        // the same usage text as a misspelt kind.
        if (!known || !parseInt(w[1], port) || (w.size() == 4 && !parseInt(w[3], partner))
            || !setState(port, PortPresentation{kind, partner}))
            return fail("SET PORT OPEN|SHORT|LOAD|NONE|THROUGH PARTNER");
        return true;
    }
    return fail("unknown module command: " + args);
}

// The log grows with every call until clearCommandLog() empties it.
void ModuleModel::logCommand(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
}

// Returns a copy, so the caller can go through it while other threads add lines.
std::vector<std::string> ModuleModel::commandLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void ModuleModel::clearCommandLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

} // namespace sim
