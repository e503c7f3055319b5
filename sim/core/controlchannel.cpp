/*
 * Turns one line of text into a call on the bench and the bench's answer into reply lines. A
 * connection comes in through serve, which hands each received line to execute and sends the
 * joined result back; execute can also be called directly, without a socket. The first word picks
 * the command in either case, and small helpers split words, check channel numbers and add the
 * closing status line. Nothing is remembered here between lines: lasting state sits in the bench.
 */
#include "sim/core/controlchannel.h"

#include "sim/core/bench.h"
#include "sim/core/scpiparse.h"

#include <sstream>

namespace sim {

namespace {

// Longest entry text, in bytes, that LOG and LOG TIMES print whole; LOG FULL ignores it.
constexpr std::size_t kLogPreview = 160;
constexpr std::size_t kMaxLine = 1u << 20; // control lines are short; cut off a runaway peer

// Runs of whitespace collapse, so no word is empty. A blank line gives an empty vector, which
// execute must test before it reads w[0].
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Lines already gathered stay ahead of the ERR line; MODULE relies on this to pass on its reply
// when it fails.
std::vector<std::string> fail(std::vector<std::string> lines, const std::string &reason)
{
    lines.push_back("ERR " + reason);
    return lines;
}

std::vector<std::string> ok(std::vector<std::string> lines = {})
{
    lines.push_back("OK");
    return lines;
}

// Splits at the first '=', so "A=b=c" gives "A" and "b=c". Without '=' the value is empty, which
// makes "A" and "A=" look the same to the caller.
void splitFault(const std::string &text, std::string *name, std::string *value)
{
    const std::size_t eq = text.find('=');
    *name = text.substr(0, eq);
    *value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

// Accepts channels 1 to 16. The size test comes first so that a missing word is refused rather
// than read, and *ch is left alone on failure.
bool channelArg(const std::vector<std::string> &w, std::size_t i, int *ch)
{
    long n = 0;
    if (w.size() <= i || !parseInteger(w[i], &n) || n < 1 || n > 16)
        return false;
    *ch = static_cast<int>(n);
    return true;
}

const char *const kHelp[] = {
    "PING",
    "FAULT SET NAME[=VALUE] ... | FAULT CLEAR NAME|all ... | FAULT LIST",
    "LOG [FULL|TIMES] | LOG COUNT | LOG CLEAR",
    "STATE",
    "HOLD? | RELEASE",
    "CAL CH | ARRAY CH KEY | COMPARE CH | AXIS CH | TERMS CH HZ...|AXIS",
    "MODULE ...",
};

} // namespace

std::vector<std::string> ControlChannel::execute(const std::string &line)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return fail({}, "empty command");
    // Only these copies are upper-cased; w keeps the caller's spelling for fault names and error
    // messages.
    const std::string cmd = upper(w[0]);
    const std::string sub = w.size() > 1 ? upper(w[1]) : std::string();

    if (cmd == "PING")
        return ok();
    if (cmd == "HELP")
        return ok(std::vector<std::string>(std::begin(kHelp), std::end(kHelp)));

    if (cmd == "FAULT") {
        if (sub == "LIST")
            return ok(bench.faults());
        if ((sub != "SET" && sub != "CLEAR") || w.size() < 3)
            return fail({}, "FAULT SET|CLEAR NAME[=VALUE]... or FAULT LIST");
        // Faults are applied from left to right and the first refusal ends the command without
        // undoing earlier ones: if B is refused in "FAULT SET A B C", A stays set and C is never
        // tried.
        for (std::size_t i = 2; i < w.size(); ++i) {
            std::string name, value, err;
            splitFault(w[i], &name, &value);
            const bool done = sub == "SET" ? bench.setFault(name, value, &err)
                                           : bench.clearFault(name, &err);
            if (!done)
                return fail({}, err.empty() ? "unknown fault " + name : err);
        }
        return ok();
    }

    if (cmd == "LOG") {
        if (sub == "CLEAR") {
            bench.clearCommandLog();
            return ok();
        }
        const std::vector<LogEntry> log = bench.commandLog();
        if (sub == "COUNT")
            return ok({std::to_string(log.size())});
        if (!sub.empty() && sub != "FULL" && sub != "TIMES")
            return fail({}, "LOG [FULL|TIMES|COUNT|CLEAR]");
        std::vector<std::string> out;
        out.reserve(log.size());
        for (const LogEntry &e : log) {
            std::string text = e.text;
            // A 500-byte text becomes its first 160 bytes plus "...[500 bytes]"; one of exactly
            // 160 is printed whole.
            if (sub != "FULL" && text.size() > kLogPreview)
                text = text.substr(0, kLogPreview) + "...[" + std::to_string(e.text.size()) + " bytes]";
            char ms[32];
            // The leading space belongs to the field, so leaving the time out does not leave a
            // double gap.
            std::snprintf(ms, sizeof ms, " %.3f", e.ms);
            out.push_back(std::to_string(e.seq) + (sub == "TIMES" ? ms : "") + " " + e.transport + " "
                          + std::to_string(e.session) + " " + text);
        }
        return ok(std::move(out));
    }

    if (cmd == "STATE")
        return ok(bench.settingsDump());
    if (cmd == "HOLD?")
        return ok({bench.isHolding() ? "1" : "0"});
    if (cmd == "RELEASE") {
        bench.release();
        return ok();
    }

    int ch = 0;
    if (cmd == "CAL") {
        if (!channelArg(w, 1, &ch))
            return fail({}, "CAL CH");
        std::vector<std::string> r = bench.calibrationReport(ch);
        return r.empty() ? fail({}, "no channel " + w[1]) : ok(std::move(r));
    }
    if (cmd == "ARRAY") {
        std::vector<cplx> values;
        if (!channelArg(w, 1, &ch) || w.size() != 3)
            return fail({}, "ARRAY CH KEY");
        // The key is upper-cased before the lookup, so "et,2,1" finds "ET,2,1".
        if (!bench.calibrationArray(ch, upper(w[2]), &values))
            return fail({}, "no array " + w[2] + " on channel " + w[1]);
        return ok({formatTrace(values)});
    }
    if (cmd == "COMPARE") {
        if (!channelArg(w, 1, &ch))
            return fail({}, "COMPARE CH");
        std::vector<std::string> r = bench.compareWithTrueTerms(ch);
        return r.empty() ? fail({}, "no uploaded calibration on channel " + w[1]) : ok(std::move(r));
    }
    if (cmd == "AXIS") {
        std::vector<double> axis;
        // The axis is requested only once ch is valid; either failure gives the same reply.
        if (!channelArg(w, 1, &ch) || !bench.channelAxis(ch, &axis))
            return fail({}, "AXIS CH");
        std::string s;
        for (double f : axis)
            s += (s.empty() ? "" : ",") + formatValue(f);
        return ok({s});
    }
    if (cmd == "TERMS") {
        if (!channelArg(w, 1, &ch) || w.size() < 3)
            return fail({}, "TERMS CH HZ...");
        std::vector<double> freqs;
        for (std::size_t i = 2; i < w.size(); ++i) {
            double hz = 0;
            // AXIS can be mixed with plain numbers and the order is kept: "TERMS 1 1e9 AXIS"
            // reports 1e9 first, then the channel's points. Repeated frequencies are reported
            // again.
            if (upper(w[i]) == "AXIS") {
                std::vector<double> axis;
                if (!bench.channelAxis(ch, &axis))
                    return fail({}, "no channel " + w[1]);
                freqs.insert(freqs.end(), axis.begin(), axis.end());
            } else if (parseNumber(w[i], &hz)) {
                freqs.push_back(hz);
            } else {
                return fail({}, "not a frequency: " + w[i]);
            }
        }
        std::vector<std::string> out;
        for (double hz : freqs) {
            const std::vector<std::string> t = bench.trueTerms(ch, hz);
            // One frequency without terms drops the lines gathered so far, so a reply holds either
            // all requested points or none.
            if (t.empty())
                return fail({}, "no error model for channel " + w[1]);
            for (const std::string &l : t)
                out.push_back(formatValue(hz) + " " + l);
        }
        return ok(std::move(out));
    }
    if (cmd == "MODULE") {
        // Takes the argument from the line itself because joining w would lose the inner spacing:
        // "MODULE a  b" passes on "a  b". A bare "MODULE" finds no blank, both searches give npos,
        // and the bench gets an empty string.
        const std::size_t at = line.find_first_not_of(" \t", line.find_first_of(" \t"));
        std::vector<std::string> reply;
        const bool done = bench.moduleCommand(at == std::string::npos ? "" : line.substr(at), &reply);
        return done ? ok(std::move(reply)) : fail(std::move(reply), "module command failed");
    }
    return fail({}, "unknown command " + w[0]);
}

bool ControlChannel::listen(const std::string &addr, unsigned short port, std::string *err)
{
    // The handler captures this, so the object must outlive any connection still being served.
    return server.listen(addr, port, [this](int fd) { serve(fd); }, err);
}

void ControlChannel::serve(int fd)
{
    // The reply is joined first and sent in one call, whose result goes back to the line loop.
    serveLines(fd, kMaxLine, [this, fd](const std::string &line) {
        std::string out;
        for (const std::string &l : execute(line))
            out += l + "\n";
        return sendAll(fd, out.data(), out.size());
    });
}

} // namespace sim
