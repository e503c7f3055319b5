/*
 * Turns fault names and values given as text into the fields of a VnaFaults, and the fields back
 * into text. setVnaFault checks the value before it changes a switch, clearVnaFault puts the same
 * fields back to their defaults, and describeVnaFaults prints the switches that are on, in a fixed
 * order. The functions work on the VnaFaults passed in and take no lock, so a caller with several
 * threads must guard it. A new switch needs an entry in names() and a branch in the set, clear and
 * describe functions.
 */
#include "sim/core/faults.h"

#include "sim/core/scpiparse.h"

#include <cstdlib>

namespace sim {

namespace {

// A missing value means 0, the entry that covers all channels. The range is checked on the long
// before the cast, so a huge number cannot wrap into 0 to 16.
bool channelValue(const std::string &value, int *channel, std::string *err)
{
    if (value.empty()) {
        *channel = 0;
        return true;
    }
    long n = 0;
    if (!parseInteger(value, &n) || n < 0 || n > 16) {
        *err = "channel must be 0 to 16";
        return false;
    }
    *channel = static_cast<int>(n);
    return true;
}

// Writes {1, 3} as "=1,3". A set holding 0 gives no suffix, since 0 already covers the other
// entries; an empty set gives none either, so callers test for that first.
std::string channelList(const std::set<int> &s)
{
    if (s.count(0))
        return "";
    std::string out;
    for (int c : s)
        out += (out.empty() ? "=" : ",") + std::to_string(c);
    return out;
}

// A long reply stands for a hostile instrument's; the program refuses more than 16 MiB.
constexpr long long kMaxLongReplyBytes = 64LL << 20;
// FAULT LIST shows this much of a reply rule, as LOG cuts long commands.
constexpr std::size_t kShownReplyBytes = 160;

// Built on the first call and then kept. The strings must match those compared in setVnaFault and
// clearVnaFault; "all" is absent because it can only be cleared, not set.
const std::set<std::string> &names()
{
    static const std::set<std::string> n = {"frozen", "s21-only", "slow-sweep", "empty-idn",
                                            "silence", "error", "drop-after", "drop-on",
                                            "silence-at", "cut-at", "hold-at", "hold-on", "out-of-range", "reply",
                                            "long-reply", "saved-opc"};
    return n;
}

} // namespace

bool isVnaFaultName(const std::string &name)
{
    return names().count(name) > 0;
}

bool setVnaFault(VnaFaults &f, const std::string &name, const std::string &value, std::string *err)
{
    // The last else returns false without a message, so a text left over from an earlier call
    // would make an unknown name look like a bad value.
    err->clear();
    int ch = 0;
    if (name == "frozen" || name == "s21-only") {
        // Each call adds one channel to the set: frozen=1 followed by frozen=3 leaves both frozen.
        if (!channelValue(value, &ch, err))
            return false;
        (name == "frozen" ? f.frozen : f.s21Only).insert(ch);
    } else if (name == "slow-sweep") {
        double s = 4;
        // Written as !(s > 0) so that a NaN is refused as well; s <= 0 would let it pass.
        if (!value.empty() && (!parseNumber(value, &s) || !(s > 0) || s > 3600)) {
            *err = "slow-sweep wants seconds > 0";
            return false;
        }
        f.slowSweep = s;
    } else if (name == "empty-idn") {
        f.emptyIdentity = true;
    } else if (name == "silence") {
        f.silence = true;
        f.silenceMatch = upper(value);
    } else if (name == "error") {
        f.error = true;
        f.errorMatch = upper(value);
    } else if (name == "drop-after") {
        long n = 0;
        if (!parseInteger(value, &n) || n < 1) {
            *err = "drop-after wants a count >= 1";
            return false;
        }
        f.dropAfter = n;
    } else if (name == "silence-at" || name == "cut-at") {
        long n = 0;
        if (!parseInteger(value, &n) || n < 1) {
            *err = name + " wants a count >= 1";
            return false;
        }
        (name == "cut-at" ? f.cutAt : f.silenceAt) = n;
    } else if (name == "hold-at") {
        long n = 0;
        if (!parseInteger(value, &n) || n < 1) {
            *err = "hold-at wants a count >= 1";
            return false;
        }
        f.holdAt = n;
    } else if (name == "hold-on") {
        if (value.empty()) {
            *err = "hold-on wants a text";
            return false;
        }
        f.holdOn = upper(value);
    } else if (name == "drop-on") {
        if (value.empty()) {
            *err = "drop-on wants a text";
            return false;
        }
        f.dropOn = upper(value);
    } else if (name == "reply") {
        // Splits at the first "=>", so the reply may contain another one. Only the text to match
        // is upper-cased; the reply keeps its case and may be empty.
        const std::size_t arrow = value.find("=>");
        if (arrow == std::string::npos || arrow == 0) {
            *err = "reply wants TEXT=>REPLY";
            return false;
        }
        f.replies.emplace_back(upper(value.substr(0, arrow)), value.substr(arrow + 2));
    } else if (name == "long-reply") {
        const std::size_t arrow = value.find("=>");
        // Searching from the arrow on keeps a colon in the match text, as in ":SWE=>5:A", from
        // being taken for the separator.
        const std::size_t colon = arrow == std::string::npos ? arrow : value.find(':', arrow);
        char *end = nullptr;
        // The number must end exactly at the colon, which refuses stray characters after the
        // digits. A number too large for long long comes back as the largest one and then fails
        // the upper limit.
        const long long bytes =
            colon == std::string::npos ? 0 : std::strtoll(value.c_str() + arrow + 2, &end, 10);
        const std::string piece = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        if (arrow == 0 || colon == std::string::npos || end != value.c_str() + colon || bytes < 1
            || bytes > kMaxLongReplyBytes || piece.empty()) {
            *err = "long-reply wants TEXT=>BYTES:PIECE, BYTES from 1 to " + std::to_string(kMaxLongReplyBytes);
            return false;
        }
        std::string text;
        text.reserve(std::size_t(bytes));
        // For 5 bytes of "AB" the loop stops at "ABABAB" and the resize cuts that to "ABABA". An
        // empty piece would keep the loop running forever, hence the check above.
        while (text.size() < std::size_t(bytes))
            text += piece;
        text.resize(std::size_t(bytes));
        f.replies.emplace_back(upper(value.substr(0, arrow)), std::move(text));
    } else if (name == "saved-opc") {
        f.savedOpc = true;
        f.savedOpcReply = value;
        // Setting the switch again forgets a SAVE noted earlier, so it takes a new one to arm the
        // reply.
        f.savedOpcPending = false;
    } else if (name == "out-of-range") {
        double hz = 12e9;
        if (!value.empty() && (!parseNumber(value, &hz) || !(hz > 0))) {
            *err = "out-of-range wants a stop frequency in Hz";
            return false;
        }
        f.outOfRangeStopHz = hz;
    } else {
        return false;
    }
    return true;
}

// A name resets just its own fields, except that reply and long-reply share one list, so either
// name removes the rules of both.
bool clearVnaFault(VnaFaults &f, const std::string &name)
{
    if (name == "all")
        f = VnaFaults{};
    else if (name == "frozen")
        f.frozen.clear();
    else if (name == "s21-only")
        f.s21Only.clear();
    else if (name == "slow-sweep")
        f.slowSweep = 0;
    else if (name == "empty-idn")
        f.emptyIdentity = false;
    else if (name == "silence")
        f.silence = false, f.silenceMatch.clear();
    else if (name == "error")
        f.error = false, f.errorMatch.clear();
    else if (name == "drop-after")
        f.dropAfter = 0;
    else if (name == "drop-on")
        f.dropOn.clear();
    else if (name == "silence-at")
        f.silenceAt = 0;
    else if (name == "cut-at")
        f.cutAt = 0;
    else if (name == "hold-at")
        f.holdAt = 0;
    else if (name == "hold-on")
        f.holdOn.clear();
    else if (name == "out-of-range")
        f.outOfRangeStopHz = 0;
    else if (name == "reply" || name == "long-reply")
        f.replies.clear();
    else if (name == "saved-opc")
        f.savedOpc = false, f.savedOpcReply.clear(), f.savedOpcPending = false;
    else
        return false;
    return true;
}

std::vector<std::string> describeVnaFaults(const VnaFaults &f)
{
    std::vector<std::string> out;
    if (!f.frozen.empty())
        out.push_back("frozen" + channelList(f.frozen));
    if (!f.s21Only.empty())
        out.push_back("s21-only" + channelList(f.s21Only));
    if (f.slowSweep > 0)
        out.push_back("slow-sweep=" + formatSetting(f.slowSweep));
    if (f.emptyIdentity)
        out.push_back("empty-idn");
    if (f.silence)
        out.push_back("silence" + (f.silenceMatch.empty() ? "" : "=" + f.silenceMatch));
    if (f.error)
        out.push_back("error" + (f.errorMatch.empty() ? "" : "=" + f.errorMatch));
    if (f.dropAfter > 0)
        out.push_back("drop-after=" + std::to_string(f.dropAfter));
    if (!f.dropOn.empty())
        out.push_back("drop-on=" + f.dropOn);
    if (f.silenceAt > 0)
        out.push_back("silence-at=" + std::to_string(f.silenceAt));
    if (f.cutAt > 0)
        out.push_back("cut-at=" + std::to_string(f.cutAt));
    if (f.holdAt > 0)
        out.push_back("hold-at=" + std::to_string(f.holdAt));
    if (!f.holdOn.empty())
        out.push_back("hold-on=" + f.holdOn);
    if (f.outOfRangeStopHz > 0)
        out.push_back("out-of-range=" + formatSetting(f.outOfRangeStopHz));
    // Rules appear in the order they were added. One made by long-reply is listed as reply= too,
    // because just its finished text was stored.
    for (const auto &r : f.replies)
        out.push_back("reply=" + r.first + "=>"
                      + (r.second.size() > kShownReplyBytes
                             ? r.second.substr(0, kShownReplyBytes) + "...[" + std::to_string(r.second.size()) + " bytes]"
                             : r.second));
    if (f.savedOpc)
        out.push_back("saved-opc=" + f.savedOpcReply);
    return out;
}

} // namespace sim
