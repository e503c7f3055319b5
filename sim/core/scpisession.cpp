/*
 * Answers one client's SCPI commands against the shared bench. handle() logs a line, applies
 * delays and cuts, and calls respond(), which lets configured faults answer first and otherwise
 * passes the parsed command to execute(). That serves the commands needing the whole bench or the
 * session's error queue itself and looks the others up in a table keyed by short-form path. Table
 * handlers work on a Context and report problems by queuing an error and returning no reply, so a
 * client learns of them through SYST:ERR?. The error queue belongs to the session; channel state,
 * trigger settings and faults are reached through the bench.
 */
#include "sim/core/scpisession.h"

#include "sim/core/bench.h"
#include "sim/core/scpiparse.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace sim {

namespace {

// What a table handler gets for one command. It refers to the caller's command and access, so it
// must not be kept after the handler returns.
struct Context
{
    const ScpiCommand &cmd;
    Bench::Access &access;
    std::function<void(int, const std::string &)> error;

    VnaState &state() { return access.state; }
    // The channel named by the suffix of node `node`, the active channel when there is none.
    ChannelState *channel(std::size_t node = 0)
    {
        // "SENS2:FREQ:STAR" picks channel 2, "SENS:FREQ:STAR" the active one. A null result has
        // already queued its error, so handlers just return none() without adding another.
        ChannelState *ch = state().channel(cmd.suffix(node, state().activeChannel));
        if (!ch)
            error(-114, "Header suffix out of range");
        return ch;
    }
};

using Handler = std::function<Response(Context &)>;

// An empty text still counts as a reply, unlike none(): the client then gets a bare line end
// rather than nothing at all.
Response reply(std::string text)
{
    Response r;
    r.hasReply = true;
    r.text = std::move(text);
    return r;
}

Response none()
{
    return Response{};
}

// A boolean setting: 1/0/ON/OFF.
bool parseBool(const std::string &arg, bool *v)
{
    const std::string a = upper(arg);
    if (a == "1" || a == "ON")
        *v = true;
    else if (a == "0" || a == "OFF")
        *v = false;
    else
        return false;
    return true;
}

bool parseSParam(const std::string &arg, int ports, std::string *out)
{
    const std::string a = upper(trimmed(arg));
    // Case is ignored and ports are single digits: with 2 ports "s21" is stored as "S21", while
    // "S31" is refused.
    if (a.size() != 3 || a[0] != 'S' || a[1] < '1' || a[1] > '0' + ports || a[2] < '1'
        || a[2] > '0' + ports)
        return false;
    *out = a;
    return true;
}

// Port lists such as "1,2" or "2,1": each port 1..ports.
bool parsePorts(const std::string &arg, int ports, std::vector<int> *out)
{
    std::vector<double> values;
    // The empty case is tested first because parseNumberList() accepts empty text as a list of no
    // values, and a port list needs at least one.
    if (arg.empty() || !parseNumberList(arg, &values))
        return false;
    out->clear();
    for (double v : values) {
        // Numbers are read as doubles, so the comparison with the truncated value is what refuses
        // "1.5". The order of the ports is kept.
        if (v != static_cast<int>(v) || v < 1 || v > ports)
            return false;
        out->push_back(static_cast<int>(v));
    }
    return true;
}

// A positive number setting; `lo`/`hi` bound it.
Handler numberSetting(double ChannelState::*field, double lo, double hi)
{
    return [field, lo, hi](Context &c) {
        ChannelState *ch = c.channel();
        if (!ch)
            return none();
        double v = 0;
        // The range test is written as a negated "inside" so that NaN, which parseNumber() can
        // return, is refused as well.
        if (!parseNumber(c.cmd.args, &v) || !(v >= lo && v <= hi)) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        ch->*field = v;
        // The data of the last triggered sweep no longer fits the new setting; clearing this makes
        // traceData() take a fresh reading.
        ch->swept = false;
        return none();
    };
}

// An on/off setting; `follow` (when given) carries it on, e.g. to the correction the data uses.
Handler flagSetting(bool ChannelState::*field, void (*follow)(ChannelState &, bool) = nullptr)
{
    // The handler outlives this call in the table, so the member pointer and the function pointer
    // are captured by value.
    return [field, follow](Context &c) {
        ChannelState *ch = c.channel();
        bool on = false;
        if (!ch)
            return none();
        if (!parseBool(c.cmd.args, &on)) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        ch->*field = on;
        if (follow)
            follow(*ch, on);
        return none();
    };
}

Handler flagQuery(bool ChannelState::*field)
{
    return [field](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(ch->*field ? "1" : "0") : none();
    };
}

Handler numberQuery(double ChannelState::*field)
{
    return [field](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(formatSetting(ch->*field)) : none();
    };
}

std::string traceData(Context &c, ChannelState &ch, const std::string &arg)
{
    // With this configuration the argument names the trace to read. In the other branches it is
    // ignored and trace 1 decides.
    if (c.state().config.siglent)
        return formatTrace(c.access.read(ch, arg));
    // Other instruments show what trace 1 holds: the last triggered sweep, or, when
    // sweeping freely or never triggered, a fresh reading.
    if (c.state().trigSource == "MAN" && ch.swept)
        return formatTrace(ch.sweptData);
    return formatTrace(c.access.read(ch, ch.trace1()));
}

// Begins a new correction for the channel. The argument is the port list, and a nonzero
// expectPorts fixes its length, so SOLT2 takes "1,2" but not "1". A client sends this first, then
// the coefficient arrays, then SAVE.
Response coefficientMethod(Context &c, const std::string &method, std::size_t expectPorts)
{
    ChannelState *ch = c.channel();
    if (!ch)
        return none();
    std::vector<int> ports;
    if (!parsePorts(c.cmd.args, c.state().config.ports, &ports)
        || (expectPorts && ports.size() != expectPorts)) {
        c.error(-224, "Illegal parameter value");
        return none();
    }
    // Replaces the whole calibration, so arrays sent for an earlier method are gone. enabled is
    // copied from corrStat because the fresh object would otherwise lose a correction state set
    // earlier.
    ch->cal = Calibration{};
    ch->cal.method = method;
    ch->cal.ports = ports;
    ch->cal.enabled = ch->corrStat;
    ch->calPresent = true;
    return none();
}

// Stores one error term as complex values. For "ED,1,1,0.1,0,0.2,0" the commas found are at 2, 4
// and 6, the key is "ED,1,1" and the array holds the two points 0.1+0i and 0.2+0i.
Response coefficientArray(Context &c)
{
    ChannelState *ch = c.channel();
    if (!ch)
        return none();
    const std::string &a = c.cmd.args;
    // Head "TERM,i,j," then the values; split off the head without copying the values.
    std::size_t p1 = a.find(','), p2 = std::string::npos, p3 = std::string::npos;
    if (p1 != std::string::npos)
        p2 = a.find(',', p1 + 1);
    if (p2 != std::string::npos)
        p3 = a.find(',', p2 + 1);
    static const std::set<std::string> terms = {"ED", "ES", "ER", "EL", "ET", "EX"};
    const std::string term = upper(trimmed(a.substr(0, p1)));
    long i = 0, j = 0;
    const int ports = c.state().config.ports;
    // The missing-comma test has to come first: the substr() calls after it rely on p1, p2 and p3
    // being real positions.
    if (p3 == std::string::npos || !terms.count(term)
        || !parseInteger(std::string_view(a).substr(p1 + 1, p2 - p1 - 1), &i)
        || !parseInteger(std::string_view(a).substr(p2 + 1, p3 - p2 - 1), &j) || i < 1
        || j < 1 || i > ports || j > ports) {
        c.error(-224, "Illegal parameter value");
        return none();
    }
    std::vector<double> values;
    // Values come as real and imaginary pairs, so an odd count is refused.
    if (!parseNumberList(std::string_view(a).substr(p3 + 1), &values) || values.size() % 2) {
        c.error(-224, "Illegal parameter value");
        return none();
    }
    // Arrays need a method command before them. The text is checked earlier, so a malformed array
    // reports -224 even when no method was given.
    if (!ch->calPresent) {
        c.error(-221, "Settings conflict");
        return none();
    }
    std::vector<cplx> arr(values.size() / 2);
    for (std::size_t k = 0; k < arr.size(); ++k)
        arr[k] = cplx(values[2 * k], values[2 * k + 1]);
    // Sending the same term and ports again replaces the array. saved goes back to false until the
    // next SAVE.
    ch->cal.arrays[term + "," + std::to_string(i) + "," + std::to_string(j)] = std::move(arr);
    ch->cal.saved = false;
    return none();
}

// Lists channel, trace and parameter in one quoted string, such as "CH1_TR1,S11,CH1_TR2,S21" for a
// channel with two traces.
std::string catalogue(VnaState &s)
{
    std::string out;
    for (const auto &entry : s.channels) {
        const ChannelState &ch = entry.second;
        // Both limits are needed because traces can hold more entries than traceCount, after the
        // count was lowered or a higher trace was defined.
        for (int t = 0; t < ch.traceCount && t < static_cast<int>(ch.traces.size()); ++t) {
            if (!out.empty())
                out += ',';
            out += "CH" + std::to_string(ch.number) + "_TR" + std::to_string(t + 1) + ","
                + ch.traces[t];
        }
    }
    return "\"" + out + "\"";
}

std::map<std::string, Handler> makeTable()
{
    std::map<std::string, Handler> t;
    auto add = [&t](const std::string &pattern, Handler h) {
        // Patterns pass through the same parser as client input, so "SERV:CHAN:ACTIVE?" is stored
        // as "SERV:CHAN:ACT?" and both spellings find it. path() leaves suffixes out, so handlers
        // read them from the command. Two patterns with the same short form would share a key, and
        // the later one would win.
        ScpiCommand c = parseScpi(pattern);
        t[c.path() + (c.query ? "?" : "")] = std::move(h);
    };

    add("*IDN?", [](Context &c) {
        return reply(c.state().faults.emptyIdentity ? std::string() : c.state().config.identity());
    });
    // Without the question mark this does nothing; the waiting form "*OPC?" is dealt with in
    // execute() and never gets here.
    add("*OPC", [](Context &) { return none(); });
    add("*ESR?", [](Context &) { return reply("0"); });
    add("*TST?", [](Context &) { return reply("0"); });

    add("SERV:PORT:COUN?", [](Context &c) { return reply(c.state().config.portCountText()); });
    add("SERV:CHAN:ACTIVE?", [](Context &c) { return reply(std::to_string(c.state().activeChannel)); });
    // Shared by the two commands that switch channels. An unknown number queues an error and
    // leaves the active channel as it was.
    auto activate = [](Context &c, int number) {
        if (!c.state().channel(number))
            c.error(-114, "Header suffix out of range");
        else
            c.state().activeChannel = number;
        return none();
    };
    add("SERV:CHAN:ACTIVE", [activate](Context &c) {
        long n = 0;
        if (!parseInteger(c.cmd.args, &n)) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        return activate(c, static_cast<int>(n));
    });
    // Here the channel number is the suffix of the second node: "DISP:WIND2:ACT" activates channel
    // 2, and without a suffix it is channel 1.
    add("DISP:WIND:ACT", [activate](Context &c) { return activate(c, c.cmd.suffix(1, 1)); });
    add("DISP:SPL?", [](Context &c) { return reply(c.state().config.layoutText()); });

    add("CALC:PAR:COUN?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(std::to_string(ch->traceCount)) : none();
    });
    add("CALC:PAR:COUN", [](Context &c) {
        ChannelState *ch = c.channel();
        long n = 0;
        if (!ch)
            return none();
        if (!parseInteger(c.cmd.args, &n) || n < 1 || n > 16) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        ch->traceCount = static_cast<int>(n);
        // New traces start as S11. Lowering the count removes none, so raising it again brings the
        // earlier definitions back.
        while (static_cast<int>(ch->traces.size()) < ch->traceCount)
            ch->traces.push_back("S11");
        return none();
    });
    add("CALC:PAR:DEF?", [](Context &c) {
        ChannelState *ch = c.channel();
        const int trace = c.cmd.suffix(1, 1);
        if (!ch)
            return none();
        if (trace < 1 || trace > ch->traceCount) {
            c.error(-114, "Header suffix out of range");
            return none();
        }
        return reply(ch->traces[static_cast<std::size_t>(trace - 1)]);
    });
    add("CALC:PAR:DEF", [](Context &c) {
        ChannelState *ch = c.channel();
        const int trace = c.cmd.suffix(1, 1);
        std::string def;
        if (!ch)
            return none();
        // Checked against the limit of 16, not traceCount: a trace may be defined ahead of time
        // and is listed once the count reaches it.
        if (trace < 1 || trace > 16) {
            c.error(-114, "Header suffix out of range");
            return none();
        }
        if (!parseSParam(c.cmd.args, c.state().config.ports, &def)) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        while (static_cast<int>(ch->traces.size()) < trace)
            ch->traces.push_back("S11");
        ch->traces[static_cast<std::size_t>(trace - 1)] = def;
        return none();
    });
    add("CALC:PAR:CAT?", [](Context &c) { return reply(catalogue(c.state())); });
    add("CALC:DATA:XAXIS?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(formatList(ch->axis())) : none();
    });

    add("SENS:FREQ:STAR?", numberQuery(&ChannelState::startHz));
    add("SENS:FREQ:STAR", numberSetting(&ChannelState::startHz, 1, 1e12));
    add("SENS:FREQ:STOP?", numberQuery(&ChannelState::stopHz));
    add("SENS:FREQ:STOP", numberSetting(&ChannelState::stopHz, 1, 1e12));
    add("SENS:FREQ:DATA?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(formatList(ch->axis())) : none();
    });
    add("SENS:BAND:RES?", numberQuery(&ChannelState::ifbw));
    add("SENS:BAND:RES", numberSetting(&ChannelState::ifbw, 1e-3, 1e9));
    add("SENS:BAND?", numberQuery(&ChannelState::ifbw));
    add("SENS:BAND", numberSetting(&ChannelState::ifbw, 1e-3, 1e9));
    add("SENS:SWE:TIME?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(formatSetting(c.access.sweepTimeOf(*ch))) : none();
    });
    add("SENS:SWE:TIME", numberSetting(&ChannelState::sweepTime, 0, 3600));
    add("SENS:SWE:POIN?", [](Context &c) {
        ChannelState *ch = c.channel();
        // The probe setting replaces the answer to this query: "silent" sends nothing and queues
        // no error, "zero" claims 0 points. The stored point count is not touched.
        if (!ch || ch->probe == "silent")
            return none();
        return reply(ch->probe == "zero" ? std::string("0") : std::to_string(ch->points));
    });
    add("SENS:SWE:POIN", [](Context &c) {
        ChannelState *ch = c.channel();
        long n = 0;
        if (!ch)
            return none();
        if (!parseInteger(c.cmd.args, &n) || n < 1 || n > 100001) {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        ch->points = static_cast<int>(n);
        ch->swept = false;
        return none();
    });
    add("SENS:CORR:STAT?", flagQuery(&ChannelState::corrStat));
    // The lambda copies the state into the current calibration. coefficientMethod() does the same
    // for a new one, so switching correction on works before or after the method command.
    add("SENS:CORR:STAT", flagSetting(&ChannelState::corrStat, [](ChannelState &ch, bool on) { ch.cal.enabled = on; }));
    add("SENS:CORR:TYPE?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(ch->corrType) : none();
    });
    add("SENS:DATA:CORR?", [](Context &c) {
        ChannelState *ch = c.channel();
        return ch ? reply(traceData(c, *ch, c.cmd.args)) : none();
    });
    add("SENS:CORR:COEF:METH:SOLT", [](Context &c) {
        // The suffix belongs to the fifth node, counted from 0 as 4, and is also the number of
        // ports expected.
        const int n = c.cmd.suffix(4, 1);
        if (n < 1 || n > 4) {
            c.error(-114, "Header suffix out of range");
            return none();
        }
        return coefficientMethod(c, "SOLT" + std::to_string(n), static_cast<std::size_t>(n));
    });
    add("SENS:CORR:COEF:METH:ERES", [](Context &c) { return coefficientMethod(c, "ERES", 2); });
    add("SENS:CORR:COEF:METH:THRU", [](Context &c) { return coefficientMethod(c, "THRU", 2); });
    add("SENS:CORR:COEF", coefficientArray);
    add("SENS:CORR:COEF:SAVE", [](Context &c) {
        ChannelState *ch = c.channel();
        if (!ch)
            return none();
        if (!ch->calPresent) {
            c.error(-221, "Settings conflict");
            return none();
        }
        ch->cal.saved = true;
        // Arms the special answer that respond() gives to the next "*OPC?", provided savedOpc is
        // set.
        c.state().faults.savedOpcPending = c.state().faults.savedOpc;
        // Builds the text that SENS:CORR:TYPE? returns: method SOLT2 on ports 1 and 2 gives
        // "SOLT2,1,2".
        ch->corrType = ch->cal.method;
        for (int p : ch->cal.ports)
            ch->corrType += "," + std::to_string(p);
        return none();
    });

    add("TRIG:SOUR?", [](Context &c) { return reply(c.state().trigSource); });
    add("TRIG:SOUR", [](Context &c) {
        // Shortened before the comparison, so "manual" is stored as "MAN", the spelling
        // traceData() tests for.
        const std::string v = shortForm(trimmed(c.cmd.args));
        if (v != "INT" && v != "MAN" && v != "EXT" && v != "BUS") {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        c.state().trigSource = v;
        return none();
    });
    add("TRIG:SCOP?", [](Context &c) { return reply(c.state().trigScope); });
    add("TRIG:SCOP", [](Context &c) {
        const std::string v = shortForm(trimmed(c.cmd.args));
        if (v != "ACT" && v != "ALL") {
            c.error(-224, "Illegal parameter value");
            return none();
        }
        c.state().trigScope = v;
        return none();
    });
    add("TRIG:SING", [](Context &c) {
        c.access.triggerSweep();
        return none();
    });
    add("TRIG", [](Context &c) {
        c.access.triggerSweep();
        return none();
    });
    add("INIT:CONT?", flagQuery(&ChannelState::initCont));
    add("INIT:CONT", flagSetting(&ChannelState::initCont));
    return t;
}

// Built once on first use and only read afterwards, so sessions can share it.
const std::map<std::string, Handler> &table()
{
    static const std::map<std::string, Handler> t = makeTable();
    return t;
}

// Only the command is put in upper case, so a match text has to be upper case already to be found.
// An empty one fits every command.
bool matches(const std::string &command, const std::string &match)
{
    return match.empty() || upper(command).find(match) != std::string::npos;
}

} // namespace

ScpiSession::ScpiSession(Bench &bench, std::string transport)
    : bench(bench), transport(std::move(transport)), sessionId(bench.newSession())
{
}

void ScpiSession::pushError(int code, const std::string &text)
{
    // At 20 entries the newest gives way to the incoming error, so the oldest, which are read
    // first, survive.
    if (errors.size() >= 20)
        errors.pop_back();
    errors.push_back(std::to_string(code) + ",\"" + text + "\"");
}

// Logging comes first, so a command that is then dropped or silenced still shows in the log.
Response ScpiSession::handle(const std::string &commandLine)
{
    bench.logCommand(transport, sessionId, commandLine);
    bench.holdIfDue(commandLine);
    const bool cut = bench.consumeCut();
    Response r = respond(commandLine);
    if (cut && !r.drop) {
        // Carried out; the peer gets the first half of the reply (all of a one-byte one), no LF.
        r.drop = true;
        // Rounding up keeps 3 of 5 bytes and 1 of 1. Without a reply the text stays empty and only
        // the drop remains.
        r.text = r.text.substr(0, (r.text.size() + 1) / 2);
    }
    return r;
}

Response ScpiSession::respond(const std::string &commandLine)
{
    // Drop and silence are consumed before parsing, so even a blank line can use one up. Either
    // way the command is not carried out.
    if (bench.consumeDrop(commandLine)) {
        Response r;
        r.drop = true;
        return r;
    }
    if (bench.consumeSilence())
        return none();
    const ScpiCommand cmd = parseScpi(commandLine);
    if (cmd.nodes.empty())
        return none();
    {
        auto acc = bench.access();
        VnaFaults &f = acc.state.faults;
        // Answers one "*OPC?" after a SAVE, then disarms itself. It is tested before the other
        // faults here, so they cannot hide it.
        if (f.savedOpcPending && cmd.query && cmd.path() == "*OPC") {
            f.savedOpcPending = false;
            return reply(f.savedOpcReply);
        }
        // This also applies to settings, which are then not carried out. The two checks below
        // concern queries only, and the first matching entry in replies wins.
        if (f.silence && matches(commandLine, f.silenceMatch))
            return none();
        if (cmd.query && f.error && matches(commandLine, f.errorMatch))
            return reply("ERROR");
        if (cmd.query)
            for (const auto &r : f.replies)
                if (matches(commandLine, r.first))
                    return reply(r.second);
    }
    // Called outside the block above, so its access has ended before execute() waits for a sweep,
    // resets the bench or asks for an access of its own.
    return execute(cmd);
}

Response ScpiSession::execute(const ScpiCommand &cmd)
{
    // "sense1:frequency:start?" becomes "SENS:FREQ:STAR?", the form used both in the comparisons
    // below and in the table.
    const std::string key = cmd.path() + (cmd.query ? "?" : "");
    if (key == "*OPC?") {
        bench.waitForSweep();
        return reply("1");
    }
    if (key == "*WAI") {
        bench.waitForSweep();
        return none();
    }
    if (key == "*RST") {
        bench.reset();
        return none();
    }
    if (key == "*CLS") {
        // Clears this session's queue only. *RST above is the reverse: it resets the bench and
        // leaves the queued errors in place.
        errors.clear();
        return none();
    }
    if (key == "SYST:ERR?" || key == "SYST:ERR:NEXT?") {
        if (errors.empty())
            return reply("0,\"No error\"");
        // Reading removes the oldest entry, so a client can repeat the query until it gets code 0.
        std::string e = errors.front();
        errors.pop_front();
        return reply(e);
    }
    auto it = table().find(key);
    if (it == table().end()) {
        // An unknown query gets no reply either; the client sees only the queued error.
        pushError(-113, "Undefined header");
        return none();
    }
    auto acc = bench.access();
    Context c{cmd, acc, [this](int code, const std::string &text) { pushError(code, text); }};
    return it->second(c);
}

} // namespace sim
