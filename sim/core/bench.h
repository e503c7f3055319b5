#pragma once

#include "sim/core/channelphysics.h"
#include "sim/core/faults.h"
#include "sim/core/vnaconfig.h"

#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

using cplx = std::complex<double>;

class ModuleModel;

// One channel as the instrument holds it now.
struct ChannelState
{
    int number = 1;
    int points = 201;
    double ifbw = 1000;
    double startHz = 10e6;
    double stopHz = 6e9;
    double sweepTime = 0.02;
    // Definitions of every trace the channel has had; the first traceCount are shown.
    // Hiding a trace keeps its definition, so a count put back shows the same traces.
    std::vector<std::string> traces;
    int traceCount = 1;
    bool initCont = true;
    bool corrStat = false;
    std::string corrType = "NONE";
    std::vector<std::string> measures;
    std::string probe = "answer";

    bool calPresent = false; // a METH command was seen
    Calibration cal;

    // Trace 1 of the last triggered sweep (the data the other-instrument dialect reads).
    bool swept = false;
    std::string sweptDef;
    std::vector<cplx> sweptData;
    unsigned long sweeps = 0; // readings taken so far; seeds the trace noise
    std::map<std::string, std::vector<cplx>> frozenData;

    // The stimulus frequencies, exactly as the frequency-axis queries print them.
    std::vector<double> axis() const;
    std::string trace1() const { return traces.empty() ? "S11" : traces.front(); }
};

struct VnaState
{
    VnaConfig config;
    std::map<int, ChannelState> channels;
    int activeChannel = 1;
    std::string trigSource = "INT";
    std::string trigScope = "ALL";
    VnaFaults faults;
    std::chrono::steady_clock::time_point sweepDoneAt{};

    ChannelState *channel(int number);
};

struct LogEntry
{
    unsigned long seq = 0;
    std::string transport; // "raw", "vxi11", ...
    int session = 0;
    std::string text;
    double ms = 0; // arrival, milliseconds since the bench started
};

// The simulated VNA with its calibration module: instrument state, physics, faults
// and the log of every command received. Thread-safe: every member takes the lock.
class Bench
{
public:
    explicit Bench(const VnaConfig &config, unsigned seed = 1);
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    unsigned seed() const { return seedValue; }
    bool siglent() const { return initial.siglent; }
    const VnaConfig &initialConfig() const { return initial; }

    // Locked access to the instrument state for a command handler.
    class Access
    {
    public:
        VnaState &state;
        Bench &bench;
        // One reading of `sparam` ("S21") on the channel: empty when the channel does
        // not measure it. Faults (frozen, S21 only) and trace noise applied.
        std::vector<cplx> read(ChannelState &ch, const std::string &sparam);
        // Triggers one sweep of the channels the trigger scope names.
        void triggerSweep();
        double sweepTimeOf(const ChannelState &ch) const;

    private:
        friend class Bench;
        Access(Bench &b, std::unique_lock<std::mutex> l);
        std::unique_lock<std::mutex> lock;
    };
    Access access();

    void reset(); // back to the configuration the bench started with (*RST)

    int newSession();
    void logCommand(const std::string &transport, int session, const std::string &text);
    std::vector<LogEntry> commandLog() const;
    void clearCommandLog();
    // True when the fault switches say this command drops its connection.
    bool consumeDrop(const std::string &text);
    // True when this command is the one "silence-at" counts down to (one-shot); counts every command.
    bool consumeSilence();
    // True when this command is the one "cut-at" counts down to (one-shot); counts every command.
    bool consumeCut();
    // When this command is the one "hold-at" counts down to (it counts every command) or the first
    // that "hold-on" matches, waits until release() (at most kHoldLimitMs, so a harness that
    // forgets cannot hang the bench).
    void holdIfDue(const std::string &text);
    static constexpr int kHoldLimitMs = 10000;
    bool isHolding() const;
    void release();

    // VNA faults first; names the VNA does not know go to the module ("module-" prefix
    // reaches module faults whose bare name the VNA also uses).
    bool setFault(const std::string &name, const std::string &value, std::string *err);
    bool clearFault(const std::string &name, std::string *err);
    std::vector<std::string> faults() const;

    // Waits (in short slices, so a stop ends it) until the last triggered sweep is complete.
    void waitForSweep();
    void shutdown()
    {
        stopping = true;
        released.notify_all();
    }
    bool isStopping() const { return stopping; }

    // Test-harness views, one text line per item.
    std::vector<std::string> settingsDump() const;
    std::vector<std::string> calibrationReport(int channel) const;
    bool calibrationArray(int channel, const std::string &key, std::vector<cplx> *out) const;
    bool channelAxis(int channel, std::vector<double> *out) const;
    // The true error terms of `channel` at `hz`: "ED 1 re im", "EL 2,1 re im" (receiving, driving) ...
    std::vector<std::string> trueTerms(int channel, double hz) const;
    // Every stored array of `channel` against the true term it stands for, on the
    // channel's axis: "ED,1,1 <points> <worst |a-t|> <worst |a-t|/|t|>" (relative 0 for EX).
    // A length other than the axis, or an array of no known term, reads "<key> <points> mismatch".
    std::vector<std::string> compareWithTrueTerms(int channel) const;

    const ChannelPhysics *physicsOf(int channel) const;
    // The module cabled to the VNA ports, port p to port p.
    ModuleModel &module() const { return *moduleModel; }
    // The control channel's "MODULE ..." lines: the module model's own control
    // interface unless a hook replaces it (reply lines, false on error).
    using ModuleCommandHook = std::function<bool(const std::string &args, std::vector<std::string> *reply)>;
    void setModuleCommandHook(ModuleCommandHook hook);
    bool moduleCommand(const std::string &args, std::vector<std::string> *reply);

private:
    static VnaState makeState(const VnaConfig &config);
    std::vector<cplx> measureRaw(const ChannelState &ch, int i, int j) const;
    std::vector<std::string> dumpLocked() const;

    const VnaConfig initial;
    const unsigned seedValue;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    mutable std::mutex mutex; // protects state, log, session counter and the hook
    std::condition_variable released; // a held command may go on (with `mutex`)
    bool holding = false;
    bool releaseAsked = false;
    VnaState state;
    std::vector<LogEntry> log;
    unsigned long logSeq = 0;
    int sessions = 0;
    std::unique_ptr<ModuleModel> moduleModel;
    std::map<int, std::unique_ptr<ChannelPhysics>> physics; // per channel, fixed at start
    ModuleCommandHook moduleHook;
    std::atomic<bool> stopping{false};
};

} // namespace sim
