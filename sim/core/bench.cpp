/*
 * Holds the state of a simulated network analyser and serves readings, fault switches and test
 * queries from it. A command handler calls access() and keeps the returned object while it works,
 * because that object owns the lock on the bench's one mutex. Its read() gets a sweep from the
 * channel's physics through measureRaw and adds noise. Methods such as logCommand and settingsDump
 * lock the same non-recursive mutex, so a thread must not call them while it still holds an
 * Access. The physics is built once in the constructor, whereas reset() rebuilds the state from
 * the initial configuration.
 */
#include "sim/core/bench.h"

#include "sim/core/modulemodel.h"
#include "sim/core/scpiparse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace sim {

namespace {

// Which S-parameter a "Sij" text names; false for anything else.
bool sParam(const std::string &text, int *i, int *j)
{
    // One digit is taken per port, so "s21" gives 2 and 1 while "S1010" is refused. The outputs
    // are written only on success.
    std::string t = upper(trimmed(text));
    if (t.size() != 3 || t[0] != 'S' || !std::isdigit(static_cast<unsigned char>(t[1]))
        || !std::isdigit(static_cast<unsigned char>(t[2])))
        return false;
    *i = t[1] - '0';
    *j = t[2] - '0';
    return true;
}

// Deterministic noise in [-1, 1) from a few integers (splitmix64).
double noiseUnit(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // The top 53 bits divided by 2^52 give [0, 2), and subtracting 1 centres that on zero. A
    // double holds 53 bits exactly, so no result rounds up to 1.
    return static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0;
}

// Readings repeat exactly only when the data is frozen, so the trace carries a noise far
// below anything a calibration resolves.
constexpr double kTraceNoise = 1e-13;

} // namespace

// Zero or negative points give an empty axis.
std::vector<double> ChannelState::axis() const
{
    std::vector<double> a;
    a.reserve(static_cast<std::size_t>(std::max(points, 0)));
    for (int k = 0; k < points; ++k) {
        // A single point sits at the start frequency, which also avoids dividing by points - 1 =
        // 0. With 1 to 2 GHz in 5 points, k = 1 gives 1.25 GHz before printing.
        double f = points == 1 ? startHz : startHz + (stopHz - startHz) * k / (points - 1);
        double printed = 0;
        // Going through the printed text and back drops the digits a client never sees, so the
        // physics is evaluated at the very frequencies the client reads.
        parseNumber(formatSetting(f), &printed);
        a.push_back(printed);
    }
    return a;
}

// Null for an unknown channel. The pointer is good only while the caller holds the lock, since
// reset() replaces the whole map.
ChannelState *VnaState::channel(int number)
{
    auto it = channels.find(number);
    return it == channels.end() ? nullptr : &it->second;
}

// Takes over a lock that is already held, and the state stays guarded until this object is
// destroyed. References and channel pointers obtained through it must not outlive it.
Bench::Access::Access(Bench &b, std::unique_lock<std::mutex> l)
    : state(b.state), bench(b), lock(std::move(l))
{
}

Bench::Access Bench::access()
{
    return Access(*this, std::unique_lock<std::mutex>(mutex));
}

// A slow-sweep fault above zero replaces the channel's own time, whatever that is.
double Bench::Access::sweepTimeOf(const ChannelState &ch) const
{
    return state.faults.slowSweep > 0 ? state.faults.slowSweep : ch.sweepTime;
}

// The request is checked first, against the port count, the S21-only fault and the channel's
// measures, and each refusal returns an empty vector. Only then is frozen data looked up or a new
// sweep computed. A non-const channel is needed because a reading advances the sweep counter and
// may fill the frozen store.
std::vector<cplx> Bench::Access::read(ChannelState &ch, const std::string &sparam)
{
    int i = 0, j = 0;
    if (!sParam(sparam, &i, &j))
        return {};
    // Rebuilt from the digits so that lower-case requests match the names in measures and share
    // one key in frozenData.
    const std::string name = "S" + std::to_string(i) + std::to_string(j);
    if (i < 1 || j < 1 || i > state.config.ports || j > state.config.ports)
        return {};
    if (state.faults.s21OnlyOn(ch.number) && name != "S21")
        return {};
    // An empty measures list means no restriction.
    if (!ch.measures.empty() && std::find(ch.measures.begin(), ch.measures.end(), name) == ch.measures.end())
        return {};
    const bool frozen = state.faults.frozenOn(ch.number);
    // The first reading under the fault is computed as usual and stored below with its noise.
    // Later ones return that copy, so they repeat bit for bit and leave the sweep counter alone.
    if (frozen) {
        auto it = ch.frozenData.find(name);
        if (it != ch.frozenData.end())
            return it->second;
    }
    std::vector<cplx> data = bench.measureRaw(ch, i, j);
    // Each part has its own bits: the parameter (S21 gives 21, at most 99) fits below bit 8, the
    // sweep count starts there, the channel at bit 32 and the seed at bit 40. The count is raised
    // first, so two successive readings of one parameter differ in noise.
    const std::uint64_t base = (static_cast<std::uint64_t>(bench.seedValue) << 40)
        ^ (static_cast<std::uint64_t>(ch.number) << 32) ^ (++ch.sweeps << 8)
        ^ static_cast<std::uint64_t>(i * 10 + j);
    for (std::size_t k = 0; k < data.size(); ++k) {
        // Steps of two leave s for the real part and s + 1 for the imaginary part, so no two parts
        // of one sweep share a noise input.
        const std::uint64_t s = base * 1000003ULL + k * 2;
        data[k] += cplx(kTraceNoise * noiseUnit(s), kTraceNoise * noiseUnit(s + 1));
    }
    if (frozen)
        ch.frozenData[name] = data;
    return data;
}

// The data is computed at once and only its completion is put in the future, so waitForSweep()
// supplies the delay. Channels outside the scope keep the data of their previous sweep.
void Bench::Access::triggerSweep()
{
    double longest = 0;
    for (auto &entry : state.channels) {
        ChannelState &ch = entry.second;
        if (state.trigScope == "ACT" && ch.number != state.activeChannel)
            continue;
        // The definition is stored beside the data because trace 1 may be redefined before the
        // data is fetched.
        ch.sweptDef = ch.trace1();
        ch.sweptData = read(ch, ch.sweptDef);
        ch.swept = true;
        longest = std::max(longest, sweepTimeOf(ch));
    }
    // The channels count as sweeping in parallel, so the longest time decides: 0.02 s and 0.5 s
    // end after 500000 microseconds, not 520000. With no channel swept the end is now.
    state.sweepDoneAt = std::chrono::steady_clock::now()
        + std::chrono::microseconds(static_cast<long long>(longest * 1e6));
}

// The state comes from makeState, as it does in reset(). Physics exists just for the configured
// channels and is drawn from the seed, so the same seed and configuration give the same error
// terms.
Bench::Bench(const VnaConfig &config, unsigned seed)
    : initial(config), seedValue(seed), state(makeState(config)),
      moduleModel(std::make_unique<ModuleModel>(seed))
{
    for (const ChannelConfig &c : config.channels)
        physics[c.number] = std::make_unique<ChannelPhysics>(seed, c.number, config.ports);
}

// Defined here, where ModuleModel is a complete type, because the unique_ptr to it cannot be
// destroyed with the forward declaration in the header.
Bench::~Bench() = default;

// Fields not copied here keep their defaults, so a fresh state has no calibration, no swept data
// and a sweep counter of zero. Trigger settings and traces are put in upper case because later
// comparisons, such as the one with "ACT", are case-sensitive.
VnaState Bench::makeState(const VnaConfig &config)
{
    VnaState s;
    s.config = config;
    s.activeChannel = config.activeChannel;
    s.trigSource = upper(config.trigSource);
    s.trigScope = upper(config.trigScope);
    for (const ChannelConfig &c : config.channels) {
        ChannelState ch;
        ch.number = c.number;
        ch.points = c.points;
        ch.ifbw = c.ifbw;
        ch.startHz = c.startHz;
        ch.stopHz = c.stopHz;
        ch.sweepTime = c.sweepTime;
        for (const std::string &t : c.traces)
            ch.traces.push_back(upper(t));
        ch.traceCount = static_cast<int>(c.traces.size());
        ch.initCont = c.initCont;
        ch.corrType = c.corrType;
        ch.measures = c.measures;
        ch.probe = c.probe;
        s.channels[c.number] = ch;
    }
    return s;
}

// Fault switches survive, so a client's reset does not undo what a test has set up. Uploaded
// calibrations and frozen data go, and sweepDoneAt returns to the clock's epoch, which leaves no
// sweep to wait for.
void Bench::reset()
{
    std::lock_guard<std::mutex> g(mutex);
    VnaFaults keep = state.faults;
    state = makeState(initial);
    state.faults = keep;
}

// Takes no lock, as the caller already holds it through an Access. Despite the name, the result is
// corrected when the channel has a calibration that measure() can apply.
std::vector<cplx> Bench::measureRaw(const ChannelState &ch, int i, int j) const
{
    auto it = physics.find(ch.number);
    if (it == physics.end())
        return {};
    return it->second->measure(i, j, ch.axis(), *moduleModel, ch.calPresent ? &ch.cal : nullptr);
}

// Numbers start at 1 and are not given out again, not even after reset().
int Bench::newSession()
{
    std::lock_guard<std::mutex> g(mutex);
    return ++sessions;
}

void Bench::logCommand(const std::string &transport, int session, const std::string &text)
{
    std::lock_guard<std::mutex> g(mutex);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The sequence number keeps counting across clearCommandLog(), so entries from before and
    // after a clear can still be told apart.
    log.push_back(LogEntry{++logSeq, transport, session, text, ms});
}

std::vector<LogEntry> Bench::commandLog() const
{
    std::lock_guard<std::mutex> g(mutex);
    return log;
}

void Bench::clearCommandLog()
{
    std::lock_guard<std::mutex> g(mutex);
    log.clear();
}

// A text match fires once and returns before the countdown is touched. The countdown fires on the
// call that brings it to zero: with dropAfter = 3 the third call returns true, and the resting 0
// then means off.
bool Bench::consumeDrop(const std::string &text)
{
    std::lock_guard<std::mutex> g(mutex);
    VnaFaults &f = state.faults;
    // Only the command is put in upper case here, so dropOn has to hold upper-case text to match.
    if (!f.dropOn.empty() && upper(text).find(f.dropOn) != std::string::npos) {
        f.dropOn.clear();
        return true;
    }
    if (f.dropAfter > 0 && --f.dropAfter == 0)
        return true;
    return false;
}

bool Bench::consumeSilence()
{
    std::lock_guard<std::mutex> g(mutex);
    VnaFaults &f = state.faults;
    // The test for above zero comes first, so a switch that is off stays at 0 instead of counting
    // below it.
    return f.silenceAt > 0 && --f.silenceAt == 0;
}

bool Bench::consumeCut()
{
    std::lock_guard<std::mutex> g(mutex);
    VnaFaults &f = state.faults;
    return f.cutAt > 0 && --f.cutAt == 0;
}

// Both switches are examined on every command, so a text match does not stop the countdown, and
// one command that meets both is held once.
void Bench::holdIfDue(const std::string &text)
{
    std::unique_lock<std::mutex> l(mutex);
    VnaFaults &f = state.faults;
    bool due = f.holdAt > 0 && --f.holdAt == 0;
    if (!f.holdOn.empty() && upper(text).find(f.holdOn) != std::string::npos) {
        f.holdOn.clear();
        due = true;
    }
    if (!due)
        return;
    holding = true;
    // Cleared before the wait so that a release() made earlier does not let this command through.
    releaseAsked = false;
    // The wait gives up the mutex, which lets other sessions work and lets release() get in. The
    // predicate guards against spurious wake-ups.
    released.wait_for(l, std::chrono::milliseconds(kHoldLimitMs), [this] { return releaseAsked || stopping; });
    holding = false;
}

bool Bench::isHolding() const
{
    std::lock_guard<std::mutex> g(mutex);
    return holding;
}

// The flag is set under the lock, so a holder cannot miss it between testing the predicate and
// going to sleep.
void Bench::release()
{
    {
        std::lock_guard<std::mutex> g(mutex);
        releaseAsked = true;
    }
    released.notify_all();
}

bool Bench::setFault(const std::string &name, const std::string &value, std::string *err)
{
    std::lock_guard<std::mutex> g(mutex);
    if (isVnaFaultName(name)) {
        if (!setVnaFault(state.faults, name, value, err))
            return false;
        // This fault works by overwriting the stop frequency held in each channel, so queries and
        // the axis show it without a test of their own.
        if (name == "out-of-range")
            for (auto &c : state.channels)
                c.second.stopHz = state.faults.outOfRangeStopHz;
        return true;
    }
    return moduleModel->applyFault(name, value, err);
}

bool Bench::clearFault(const std::string &name, std::string *err)
{
    std::lock_guard<std::mutex> g(mutex);
    if (name == "all" || isVnaFaultName(name)) {
        // Noted before clearing, because stop frequencies are put back only if this call really
        // ended the fault. Otherwise clearing some other fault would discard stops that a client
        // has set.
        const bool wasOutOfRange = state.faults.outOfRangeStopHz > 0;
        clearVnaFault(state.faults, name);
        if (wasOutOfRange && state.faults.outOfRangeStopHz == 0)
            for (auto &c : state.channels)
                if (const ChannelConfig *cfg = initial.channel(c.first))
                    c.second.stopHz = cfg->stopHz;
        // Clearing everything covers the module too, through its own reset switch.
        if (name == "all")
            moduleModel->applyFault("reset", "", err);
        return true;
    }
    // The module's switches have no common "off" value.
    static const std::map<std::string, std::string> offValue = {
        {"echo", "off"}, {"error", "off"}, {"silent", "off"}, {"silence-after", "-1"},
        {"baud", "0"},   {"stuck", "0"},   {"warming", "0"}, {"recharacterised", "off"},
        {"error-at", "0"}, {"silent-at", "0"}, {"recharacterised-port", "0"}, {"reply", "off"},
    };
    // The prefix has 7 characters, so "module-echo" is looked up as "echo".
    const std::string bare = name.compare(0, 7, "module-") == 0 ? name.substr(7) : name;
    auto off = offValue.find(bare);
    if (off == offValue.end()) {
        *err = "unknown fault \"" + name + "\"";
        return false;
    }
    return moduleModel->applyFault(bare, off->second, err);
}

std::vector<std::string> Bench::faults() const
{
    std::lock_guard<std::mutex> g(mutex);
    return describeVnaFaults(state.faults);
}

// The end time is read again on each pass, so a sweep triggered meanwhile extends the wait. The
// mutex is free during the sleep, and the 50 ms slices bound how long a shutdown goes unnoticed.
void Bench::waitForSweep()
{
    for (;;) {
        std::chrono::steady_clock::time_point until;
        {
            std::lock_guard<std::mutex> g(mutex);
            until = state.sweepDoneAt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || stopping)
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(50)));
    }
}

// The caller must hold the mutex. Locking here as well would block settingsDump(), which already
// has it.
std::vector<std::string> Bench::dumpLocked() const
{
    std::vector<std::string> out;
    out.push_back("ACTIVE " + std::to_string(state.activeChannel));
    out.push_back("TRIG:SOUR " + state.trigSource);
    out.push_back("TRIG:SCOP " + state.trigScope);
    for (const auto &entry : state.channels) {
        const ChannelState &c = entry.second;
        const std::string p = "CH" + std::to_string(c.number) + " ";
        out.push_back(p + "FREQ:STAR " + formatSetting(c.startHz));
        out.push_back(p + "FREQ:STOP " + formatSetting(c.stopHz));
        out.push_back(p + "SWE:POIN " + std::to_string(c.points));
        out.push_back(p + "BAND:RES " + formatSetting(c.ifbw));
        out.push_back(p + "SWE:TIME " + formatSetting(c.sweepTime));
        out.push_back(p + "INIT:CONT " + (c.initCont ? "1" : "0"));
        out.push_back(p + "CORR:STAT " + (c.corrStat ? "1" : "0"));
        out.push_back(p + "CORR:TYPE " + c.corrType);
        out.push_back(p + "PAR:COUN " + std::to_string(c.traceCount));
        // Both bounds are needed: hidden traces lie beyond traceCount, and the count may exceed
        // the definitions that exist.
        for (int t = 0; t < c.traceCount && t < static_cast<int>(c.traces.size()); ++t)
            out.push_back(p + "PAR" + std::to_string(t + 1) + ":DEF " + c.traces[t]);
    }
    return out;
}

std::vector<std::string> Bench::settingsDump() const
{
    std::lock_guard<std::mutex> g(mutex);
    return dumpLocked();
}

// An unknown channel gives no lines, while a known one without calibration gives "METHOD NONE".
// Otherwise the first line reads like "METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 0", followed by one
// line per array with its length.
std::vector<std::string> Bench::calibrationReport(int channel) const
{
    std::lock_guard<std::mutex> g(mutex);
    auto it = state.channels.find(channel);
    if (it == state.channels.end())
        return {};
    const ChannelState &c = it->second;
    std::vector<std::string> out;
    if (!c.calPresent) {
        out.push_back("METHOD NONE");
        return out;
    }
    std::string ports;
    for (int p : c.cal.ports)
        ports += (ports.empty() ? "" : ",") + std::to_string(p);
    out.push_back("METHOD " + c.cal.method + " PORTS " + ports + " SAVED "
                  + (c.cal.saved ? "1" : "0") + " ENABLED " + (c.cal.enabled ? "1" : "0"));
    for (const auto &a : c.cal.arrays)
        out.push_back("ARRAY " + a.first + " " + std::to_string(a.second.size()));
    return out;
}

// The array is copied out under the lock, and *out is left untouched when the result is false.
bool Bench::calibrationArray(int channel, const std::string &key, std::vector<cplx> *out) const
{
    std::lock_guard<std::mutex> g(mutex);
    auto it = state.channels.find(channel);
    if (it == state.channels.end() || !it->second.calPresent)
        return false;
    auto a = it->second.cal.arrays.find(key);
    if (a == it->second.cal.arrays.end())
        return false;
    *out = a->second;
    return true;
}

bool Bench::channelAxis(int channel, std::vector<double> *out) const
{
    std::lock_guard<std::mutex> g(mutex);
    auto it = state.channels.find(channel);
    if (it == state.channels.end())
        return false;
    *out = it->second.axis();
    return true;
}

std::vector<std::string> Bench::trueTerms(int channel, double hz) const
{
    std::lock_guard<std::mutex> g(mutex);
    auto it = physics.find(channel);
    if (it == physics.end())
        return {};
    const ChannelPhysics &ph = *it->second;
    const int n = ph.ports();
    std::vector<std::string> out;
    auto line = [&](const std::string &name, const std::string &idx, cplx v) {
        out.push_back(name + " " + idx + " " + formatValue(v.real()) + " " + formatValue(v.imag()));
    };
    for (int p = 1; p <= n; ++p) {
        const std::string idx = std::to_string(p);
        line("ED", idx, ph.ed(p, hz));
        line("ES", idx, ph.es(p, hz));
        line("ER", idx, ph.er(p, hz));
    }
    for (int to = 1; to <= n; ++to)
        for (int from = 1; from <= n; ++from) {
            if (to == from)
                continue;
            // The printed index is receiving, driving, whereas the model takes from, to. The line
            // "EL 2,1" therefore holds el(1, 2).
            const std::string idx = std::to_string(to) + "," + std::to_string(from);
            line("EL", idx, ph.el(from, to, hz));
            line("ET", idx, ph.et(from, to, hz));
            line("EX", idx, ph.ex(from, to, hz));
        }
    return out;
}

// Needs no lock because the map is filled in the constructor and not changed afterwards. The
// pointer lives as long as the bench.
const ChannelPhysics *Bench::physicsOf(int channel) const
{
    auto it = physics.find(channel);
    return it == physics.end() ? nullptr : it->second.get();
}

std::vector<std::string> Bench::compareWithTrueTerms(int channel) const
{
    std::lock_guard<std::mutex> g(mutex);
    auto ch = state.channels.find(channel);
    auto ph = physics.find(channel);
    if (ch == state.channels.end() || ph == physics.end() || !ch->second.calPresent)
        return {};
    const std::vector<double> axis = ch->second.axis();
    const ChannelPhysics &p = *ph->second;
    std::vector<std::string> out;
    for (const auto &entry : ch->second.cal.arrays) {
        const std::string &key = entry.first;
        const std::vector<cplx> &values = entry.second;
        const std::string head = key + " " + std::to_string(values.size());
        const std::string term = key.substr(0, 2);
        int i = 0, j = 0;
        // The two leading letters are skipped and both indices must parse: "EL,2,1" gives i = 2
        // and j = 1.
        const bool indexed = std::sscanf(key.c_str() + 2, ",%d,%d", &i, &j) == 2;
        const bool perPort = term == "ED" || term == "ES" || term == "ER";
        // Per-port terms need equal indices and pair terms different ones. The length test also
        // keeps values[k] within bounds in the loop below.
        if (!indexed || values.size() != axis.size() || (perPort && i != j) || (!perPort && i == j)) {
            out.push_back(head + " mismatch");
            continue;
        }
        double worstAbs = 0, worstRel = 0;
        for (std::size_t k = 0; k < axis.size(); ++k) {
            const double f = axis[k];
            // Array indices are (receiving, driving); the model's pair terms take (from, to).
            const cplx truth = term == "ED" ? p.ed(i, f) : term == "ES" ? p.es(i, f)
                : term == "ER"                  ? p.er(i, f)
                : term == "EL"                  ? p.el(j, i, f)
                : term == "ET"                  ? p.et(j, i, f)
                                                : p.ex(j, i, f);
            const double d = std::abs(values[k] - truth);
            worstAbs = std::max(worstAbs, d);
            // A true term of zero has no relative error, so it counts only in the absolute figure.
            if (std::abs(truth) > 0)
                worstRel = std::max(worstRel, d / std::abs(truth));
        }
        out.push_back(head + " " + formatValue(worstAbs) + " " + formatValue(worstRel));
    }
    return out;
}

void Bench::setModuleCommandHook(ModuleCommandHook hook)
{
    std::lock_guard<std::mutex> g(mutex);
    moduleHook = std::move(hook);
}

// The hook is copied out and called without the lock, so it may itself call bench methods that
// take the mutex.
bool Bench::moduleCommand(const std::string &args, std::vector<std::string> *reply)
{
    ModuleCommandHook hook;
    {
        std::lock_guard<std::mutex> g(mutex);
        hook = moduleHook;
    }
    if (!hook)
        return moduleModel->control(args, reply);
    return hook(args, reply);
}

} // namespace sim
