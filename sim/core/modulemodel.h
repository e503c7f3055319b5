#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

using cplx = std::complex<double>;

struct PortPresentation
{
    enum Kind { None, Open, Short, Load, Through } kind = None;
    int partner = 0; // the other port of a through, else 0
};

// One factory table as the module streams it: ghz[i] is the frequency exactly as
// written (formatted to round-trip), values[i] holds re,im pairs (1 or 4 values).
struct FactoryTable
{
    std::vector<double> ghz;
    std::vector<std::vector<double>> values;
};

// Switches that make the module misbehave. Prefixes match the start of a command
// line without regard to case; "*" matches every command.
struct ModuleFaults
{
    bool echo = false;            // send every command line back before the reply
    std::string errorPrefix;      // answer "ERROR" to matching commands
    std::string silentPrefix;     // answer matching commands with nothing at all
    int silenceAfterRows = -1;    // a table stream stops after this many data rows (no END)
    int baud = 0;                 // pace everything sent at this line rate (10 bits a byte); 0 = unpaced
    int stuckPort = 0;            // this port reports what it is told but keeps presenting its old state
    bool recharacterised = false; // standards and tables of the second characterisation, same identity
    int recharacterisedPort = 0;  // only this port's standards, tables and throughs are of the second one (0 off)
    int errorAt = 0;              // the Nth command line from now is answered "ERROR" (one-shot; 0 off)
    int silentAt = 0;             // the Nth command line from now gets nothing at all (one-shot; 0 off)
    int silentAtRows = -1;        // a table request hit by silentAt still streams this many rows (-1: nothing)
    int unplugAt = 0;             // the Nth command line from now: the module disappears (one-shot; 0 off)
    int unplugRows = -1;          // a table request hit by unplugAt or unplugOn streams this many rows first (-1: nothing)
    std::string unplugOn;         // the first command line starting with this: the module disappears (one-shot)
    std::string mangledTable;     // this table is streamed damaged, as mangleKind says (empty: none)
    std::string mangleKind;       // "unordered", "one-value" or "narrow"
    // Command lines starting with the first (any case) are answered with the second, without
    // effect; the first rule that matches wins.
    std::vector<std::pair<std::string, std::string>> replies;
    // The module port each instrument port is cabled to (element 0: instrument port 1; 0: not
    // cabled). Empty: instrument port p on module port p, as far as the module has ports.
    std::vector<int> cabling;
};

// The calibration module: its four ports, standards, factory tables, temperature
// and fault switches. Thread-safe; ports are 1..4.
class ModuleModel
{
public:
    static constexpr int kPorts = 4;
    static constexpr int kRows = 1202;
    static constexpr double kStartHz = 300e3;
    static constexpr double kStopHz = 9e9;

    explicit ModuleModel(unsigned seed = 1);

    // What the port physically presents now (faults applied).
    PortPresentation presented(int port) const;
    // What the module was told and reports through ":PORT? n".
    PortPresentation commanded(int port) const;
    // Actual reflection of a standard: exactly the linear interpolation of the
    // streamed table, with the frequency the program derives from the text (GHz*1e9).
    cplx gamma(int port, PortPresentation::Kind kind, double hz) const;
    // T11,T21,T12,T22 seen from `from` to `to`; reversed order when from > to.
    std::array<cplx, 4> through(int from, int to, double hz) const;
    cplx releasedGamma(int port, double hz) const;

    // Switches a port; a through also connects the partner back, and whatever a
    // port was through-connected to before is released. False for a bad port.
    bool setState(int port, PortPresentation state);
    void releaseAll();

    std::string identity() const;
    double temperature() const;
    bool isStable() const;
    void setTemperature(double celsius);
    // Unstable and rising towards the settled temperature for the next `seconds`.
    void startWarming(double seconds);

    // Counts one received command line down on the one-shot switches; which one it hit.
    enum class OneShot { None, Error, Silent, Unplug };
    OneShot countCommand(const std::string &line);

    ModuleFaults faults() const;
    void setFaults(const ModuleFaults &faults);

    // Table by set and name ("FACTORY", "P1_OPEN", "P12_THROUGH"); null when unknown.
    const FactoryTable *table(const std::string &set, const std::string &name) const;
    static std::string tableName(PortPresentation::Kind kind, int port, int partner = 0);

    // Fault switches by name, for --fault and the control channel. Names, each also
    // accepted with a "module-" prefix (the bench's own faults take the bare names):
    //   echo[=on|off]  error[=PREFIX|off]  silent[=PREFIX|off]  silence-after=ROWS (-1 off)
    //   baud[=RATE] (default 115200, 0 off)  stuck=PORT (0 off)  recharacterised[=on|off]
    //   recharacterised-port=PORT (0 off)  reply=PREFIX=>REPLY (repeatable; off clears)
    //   error-at=N  silent-at=N[/ROWS]  unplug-at=N[/ROWS] (0 off)  unplug-on=PREFIX[/ROWS] (off)
    //   mangle-table=NAME/unordered|one-value|narrow (off: none)
    //   cabling=I:M,I:M...  (instrument port I on module port M; unlisted ports unplugged; off)
    //   warming=SECONDS  unstable[=on|off]
    //   temperature=CELSIUS  reset (faults off, ports released, settled)
    // PREFIX defaults to "*" (every command). False with `err` set for an unknown
    // name or a bad value.
    bool applyFault(const std::string &name, const std::string &value, std::string *err = nullptr);
    // One control-channel line after "MODULE": "FAULT NAME[=VALUE]", "RESET",
    // "STATE?" (commanded and presented states), "LOG?" (commands received), "CLEARLOG",
    // "SET PORT STATE [PARTNER]". Reply lines in `reply`; false on error.
    bool control(const std::string &args, std::vector<std::string> *reply);
    // "1:OPEN 2:THROUGH 3 3:THROUGH 2 4:NONE temp=31.50 stable=TRUE" (commanded states).
    std::string describe() const;

    // Every command line the module received, in order.
    void logCommand(const std::string &line);
    std::vector<std::string> commandLog() const;
    void clearCommandLog();

private:
    using Clock = std::chrono::steady_clock;

    static cplx interpolate(const FactoryTable &t, std::size_t value, double hz);
    // A table of the characterisation in force for it: the factory one, or the re-characterised
    // one (for every table, or for those of one port); null when unknown.
    const FactoryTable *currentTable(const std::string &name) const;
    void releaseLocked(int port);
    double temperatureLocked() const;

    // Both characterisations are built at construction and never change, so readers need no lock.
    std::map<std::string, FactoryTable> tables[2];
    std::atomic<int> characterisation{0}; // index into tables
    std::atomic<int> recharacterisedPort{0}; // its tables are of tables[1] whatever characterisation says

    mutable std::mutex mutex; // protects everything below
    std::array<PortPresentation, kPorts + 1> commandedState{};
    std::array<PortPresentation, kPorts + 1> presentedState{};
    ModuleFaults faultSet;
    double settledCelsius = 31.5;
    Clock::time_point warmStart{};
    double warmSeconds = 0;
    unsigned seed;
    std::vector<std::string> log;
};

} // namespace sim
