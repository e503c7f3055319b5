#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The VNA's fault switches. Channel sets hold channel numbers; 0 stands for every channel.
struct VnaFaults
{
    std::set<int> frozen;       // data no longer updates (every read repeats the first one)
    std::set<int> s21Only;      // the channel measures S21 and nothing else
    double slowSweep = 0;       // seconds per sweep when > 0 (":SWE:TIME?" and *OPC?)
    bool emptyIdentity = false; // "*IDN?" answers an empty line
    bool silence = false;       // queries get no reply ...
    std::string silenceMatch;   // ... only those containing this text, when not empty
    bool error = false;         // queries are answered "ERROR" ...
    std::string errorMatch;     // ... only those containing this text, when not empty
    long dropAfter = 0;         // the connection drops on the Nth command from now (one-shot)
    std::string dropOn;         // the connection drops on the first command containing this (one-shot)
    long silenceAt = 0;         // the Nth command from now is ignored: no effect, no reply (one-shot)
    long cutAt = 0;             // the Nth command from now: half its reply, then the connection closes (one-shot)
    long holdAt = 0;            // the Nth command from now waits for the control channel's RELEASE (one-shot)
    std::string holdOn;         // the first command containing this waits likewise (one-shot)
    double outOfRangeStopHz = 0; // stop frequency forced onto every channel while set
    // Queries containing the first text are answered the second instead (first match wins).
    std::vector<std::pair<std::string, std::string>> replies;
    // The first *OPC? after a coefficient SAVE answers this instead (once per SAVE), when set.
    bool savedOpc = false;
    std::string savedOpcReply;
    bool savedOpcPending = false; // a SAVE happened and its *OPC? has not been asked yet

    bool frozenOn(int channel) const { return frozen.count(0) || frozen.count(channel); }
    bool s21OnlyOn(int channel) const { return s21Only.count(0) || s21Only.count(channel); }
};

// "frozen[=CH]", "s21-only[=CH]", "slow-sweep[=S]", "empty-idn", "silence[=TEXT]",
// "error[=TEXT]", "drop-after=N", "drop-on=TEXT", "silence-at=N", "cut-at=N", "hold-at=N",
// "out-of-range[=HZ]", "reply=TEXT=>REPLY" (repeatable: every one adds a rule),
// "long-reply=TEXT=>BYTES:PIECE" (a rule whose reply is PIECE repeated to BYTES bytes).
// False with `err` set for an unknown name (err empty then) or a bad value.
bool setVnaFault(VnaFaults &f, const std::string &name, const std::string &value, std::string *err);
// False for an unknown name. "all" clears everything.
bool clearVnaFault(VnaFaults &f, const std::string &name);
// One "name[=value]" per active switch.
std::vector<std::string> describeVnaFaults(const VnaFaults &f);
bool isVnaFaultName(const std::string &name);

} // namespace sim
