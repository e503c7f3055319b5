/*
 * Reads command lines from a descriptor, works out each reply from the module model and its fault
 * switches, and writes it back, optionally paced like a serial line. One thread does the serving:
 * run() collects bytes into lines, handleLine() passes each to respond() and sends the result
 * through writeAll(). respond() is static and touches no descriptor, so the dialogue can also be
 * exercised without a running server. The descriptors belong to the serving thread while it runs;
 * stop() sets the shared stopping flag and joins before it closes them.
 */
#include "sim/core/moduleserver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Longest single wait in the serving thread, in milliseconds, and so roughly how long stop() may
// have to wait for an idle thread to notice the flag.
constexpr int kPollMs = 50;

// The character goes through unsigned char because toupper is undefined for negative values, which
// bytes above 127 would give where char is signed.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Also removes the carriage return left over when a CR LF line has been split at the line feed.
std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// An empty prefix means the switch is off and matches nothing. A line shorter than the prefix
// never matches: "PORT" does not match "PORT?", while "port? 1" does.
bool matchesPrefix(const std::string &line, const std::string &prefix)
{
    if (prefix.empty())
        return false;
    if (prefix == "*")
        return true;
    return upper(line).compare(0, prefix.size(), upper(prefix)) == 0;
}

// Takes exactly one digit from 1 to kPorts, so "0", "5" and "12" are refused and port is left as
// it was.
bool toPort(const std::string &w, int &port)
{
    if (w.size() != 1 || w[0] < '1' || w[0] > '0' + ModuleModel::kPorts)
        return false;
    port = w[0] - '0';
    return true;
}

std::string stateText(const PortPresentation &s)
{
    switch (s.kind) {
    case PortPresentation::Open: return "OPEN";
    case PortPresentation::Short: return "SHORT";
    case PortPresentation::Load: return "LOAD";
    case PortPresentation::Through: return "THROUGH " + std::to_string(s.partner);
    case PortPresentation::None: break;
    }
    return "NONE";
}

// Expects a word already in upper case; k is written only on success.
bool parseKind(const std::string &w, PortPresentation::Kind &k)
{
    static const std::pair<const char *, PortPresentation::Kind> names[] = {
        {"OPEN", PortPresentation::Open},   {"SHORT", PortPresentation::Short},
        {"LOAD", PortPresentation::Load},   {"THROUGH", PortPresentation::Through},
        {"THRU", PortPresentation::Through}, {"NONE", PortPresentation::None},
    };
    for (const auto &n : names) {
        if (w == n.first) {
            k = n.second;
            return true;
        }
    }
    return false;
}

// 17 significant digits are enough for a double to survive the trip through text unchanged, so a
// reader gets exactly the value held in the table.
std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The table as a damaged module streams it; the module's standards stay what the true table says.
FactoryTable mangled(const FactoryTable &t, const std::string &kind)
{
    FactoryTable out = t;
    const std::size_t n = out.ghz.size();
    // Swaps two neighbouring rows in the middle, frequency and values together: with 10 rows, rows
    // 5 and 6 trade places, so the frequencies stop rising there while each row stays correct in
    // itself.
    if (kind == "unordered" && n >= 4) {
        std::swap(out.ghz[n / 2], out.ghz[n / 2 + 1]);
        std::swap(out.values[n / 2], out.values[n / 2 + 1]);
    } else if (kind == "one-value") {
        // Cuts each row to its first re,im pair; a through row of 8 numbers keeps 2, a reflection
        // row stays as it is.
        for (auto &row : out.values)
            row.resize(std::min<std::size_t>(row.size(), 2));
    } else if (kind == "narrow") {
        // Drops rows from the end until the last frequency is at most half the original one: a
        // table ending at 9 GHz keeps the rows up to 4.5.
        const double half = out.ghz.empty() ? 0 : out.ghz.back() / 2;
        while (!out.ghz.empty() && out.ghz.back() > half) {
            out.ghz.pop_back();
            out.values.pop_back();
        }
    }
    return out;
}

// rowsThenStop >= 0: the stream stops after that many rows, without END.
std::vector<std::string> streamTable(const ModuleModel &model, const ModuleFaults &f, const std::string &set,
                                     const std::string &name, int rowsThenStop)
{
    const FactoryTable *found = model.table(set, name);
    if (!found)
        return {"ERROR"};
    // Declared outside the if because found may point to it for the rest of the function.
    FactoryTable damaged;
    if (!f.mangledTable.empty() && f.mangledTable == upper(name)) {
        damaged = mangled(*found, f.mangleKind);
        found = &damaged;
    }
    const FactoryTable &t = *found;
    std::vector<std::string> lines;
    lines.reserve(t.ghz.size() + 6);
    // Judged from the undamaged table, since a "one-value" table has lost the columns that tell a
    // through from a reflection. The header therefore still announces four parameters over rows
    // that carry one.
    const bool thru = model.table(set, name)->values.front().size() > 2;
    lines.push_back("START " + upper(set) + " " + upper(name));
    // POINTS counts the rows of the table being streamed, after any damage, but not an early stop:
    // a stream cut by rowsThenStop still announces the full number.
    lines.push_back("OPTION FREQ=GHZ FORMAT=RI POINTS=" + std::to_string(t.ghz.size()));
    lines.push_back(std::string("! ") + (thru ? "GHz T11 T21 T12 T22 (re im)" : "GHz GAMMA (re im)"));
    lines.push_back("# GHZ S RI R 50");
    for (std::size_t i = 0; i < t.ghz.size(); ++i) {
        // With rowsThenStop 0 only the four header lines go out; a negative value never stops the
        // stream.
        if (rowsThenStop >= 0 && int(i) >= rowsThenStop)
            return lines;
        std::string row = number(t.ghz[i]);
        for (double v : t.values[i]) {
            row += ' ';
            row += number(v);
        }
        lines.push_back(std::move(row));
    }
    lines.push_back("END");
    return lines;
}

// Expects upper-case words, as respond() makes them, and allows one leading colon.
bool isTableRequest(const std::vector<std::string> &w)
{
    if (w.size() != 3)
        return false;
    const std::string head = w[0][0] == ':' ? w[0].substr(1) : w[0];
    return head == "COEFF:GET?" || head == "COEF:GET?";
}

std::string temperatureText(double c)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", c);
    return buf;
}

} // namespace

ModuleServer::ModuleServer(ModuleModel &m) : model(m) {}

ModuleServer::~ModuleServer()
{
    stop();
}

bool ModuleServer::startPty(std::string *err)
{
    int master = -1, s = -1;
    char name[256] = {};
    if (openpty(&master, &s, name, nullptr, nullptr) != 0) {
        if (err)
            *err = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Raw mode turns off echo and line-end translation, so the bytes pass through the terminal
    // unchanged in both directions.
    termios tio{};
    tcgetattr(s, &tio);
    cfmakeraw(&tio);
    tcsetattr(s, TCSANOW, &tio);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    slaveFd = s;
    slave = name;
    return startFd(master);
}

bool ModuleServer::startFd(int descriptor)
{
    // A server that already has a thread refuses a second descriptor; on this path the caller's
    // descriptor is not taken over.
    if (thread.joinable() || descriptor < 0)
        return false;
    fd = descriptor;
    // Non-blocking, so that a peer that stops reading cannot hold the thread inside write(), where
    // it would not see the stopping flag.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    stopping = false;
    thread = std::thread([this] { run(); });
    return true;
}

// Joining comes before closing, otherwise the thread could use a descriptor number already given
// to something else. After an unplug both descriptors are already -1 and only the join is left; a
// repeated call does nothing more.
void ModuleServer::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
        ::close(fd);
    if (slaveFd >= 0)
        ::close(slaveFd);
    fd = slaveFd = -1;
}

void ModuleServer::run()
{
    // Holds the incomplete tail of a command between reads, as one read may end mid-line or bring
    // several lines.
    std::string pending;
    char buf[4096];
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // With no slave open, poll() returns at once with a hangup and read() fails with EIO, so
        // without the pause below the loop would spin.
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) {
            if (errno == EIO) // no slave open at the moment
                ::usleep(kPollMs * 1000);
            continue;
        }
        if (n <= 0)
            break; // peer of a socketpair went away
        pending.append(buf, std::size_t(n));
        // fd is checked for each line because an unplug inside handleLine() sets it to -1; the
        // lines still pending are then dropped unanswered.
        for (std::size_t lf; fd >= 0 && (lf = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            handleLine(line);
        }
    }
}

void ModuleServer::handleLine(const std::string &line)
{
    bool unplug = false;
    const std::vector<std::string> reply = respond(model, line, &unplug);
    // Pacing starts afresh for each reply, so idle time between commands is not credited to the
    // next one.
    paceStart = std::chrono::steady_clock::now();
    pacedBytes = 0;
    for (const std::string &l : reply) {
        if (!writeAll(l + "\r\n"))
            return;
    }
    if (unplug)
        unplugNow();
}

// Runs on the serving thread itself, which cannot join itself; it only sets the flag, and the join
// is left to stop().
void ModuleServer::unplugNow()
{
    // Both ends go: the program's descriptor hangs up and the device node disappears.
    ::close(fd);
    if (slaveFd >= 0)
        ::close(slaveFd);
    fd = slaveFd = -1;
    stopping = true;
}

bool ModuleServer::writeAll(const std::string &bytes)
{
    const int baud = model.faults().baud;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Checked on each round, so a peer that never drains its side cannot keep stop() waiting.
        if (stopping)
            return false;
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kPollMs);
    }
    if (baud > 0) {
        // 8N1: ten bit times a byte
        pacedBytes += bytes.size();
        // The due time is computed from all bytes of the reply so far, not from this line alone,
        // so sleeping a little too long on one line is made up on the next. At 115200 baud, 1152
        // bytes are due 0.1 s after the start.
        const auto due = paceStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(pacedBytes * 10.0 / baud));
        while (!stopping && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(kPollMs)));
    }
    return true;
}

// The order of the checks decides which fault wins: one-shot silence or unplug, then the silent
// prefix, then errors, then canned replies, and only then the real command. A line caught earlier
// never changes a port. Blank lines are neither logged nor counted.
std::vector<std::string> ModuleServer::respond(ModuleModel &model, const std::string &raw, bool *unplug)
{
    const std::string line = trim(raw);
    if (unplug)
        *unplug = false;
    if (line.empty())
        return {};
    model.logCommand(line);
    const ModuleModel::OneShot shot = model.countCommand(line);
    // One copy serves the whole reply, so a switch changed meanwhile from another thread cannot
    // apply to half of it.
    const ModuleFaults f = model.faults();
    std::vector<std::string> out;
    // The echo precedes the fault checks, so even a silenced command is echoed.
    if (f.echo)
        out.push_back(line);
    if (shot == ModuleModel::OneShot::Silent || shot == ModuleModel::OneShot::Unplug) {
        if (unplug)
            *unplug = shot == ModuleModel::OneShot::Unplug;
        // A negative row count means no table lines at all; otherwise a table request is cut after
        // that many rows, as if the module died while streaming.
        const int rows = shot == ModuleModel::OneShot::Silent ? f.silentAtRows : f.unplugRows;
        const std::vector<std::string> w = words(upper(line));
        if (rows >= 0 && isTableRequest(w)) {
            const std::vector<std::string> s = streamTable(model, f, w[1], w[2], rows);
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }
    if (matchesPrefix(line, f.silentPrefix))
        return out;
    if (shot == ModuleModel::OneShot::Error || matchesPrefix(line, f.errorPrefix)) {
        out.push_back("ERROR");
        return out;
    }
    for (const auto &r : f.replies) {
        if (matchesPrefix(line, r.first)) {
            out.push_back(r.second);
            return out;
        }
    }

    const std::vector<std::string> w = words(upper(line));
    std::string head = w[0];
    if (head[0] == ':')
        head.erase(0, 1);
    int port = 0, partner = 0;
    PortPresentation::Kind kind = PortPresentation::None;

    if (head == "*IDN?" && w.size() == 1) {
        out.push_back(model.identity());
    } else if ((head == "TEMP?" || head == "TEMPERATURE?") && w.size() == 1) {
        out.push_back(temperatureText(model.temperature()));
    } else if ((head == "TEMP:STAB?" || head == "TEMP:STABLE?" || head == "TEMPERATURE:STAB?"
                || head == "TEMPERATURE:STABLE?") && w.size() == 1) {
        out.push_back(model.isStable() ? "TRUE" : "FALSE");
    } else if (head == "PORT?" && w.size() == 2 && toPort(w[1], port)) {
        out.push_back(stateText(model.commanded(port)));
    } else if (head == "PORT" && w.size() >= 3 && toPort(w[1], port) && parseKind(w[2], kind)) {
        const bool thru = kind == PortPresentation::Through;
        // "PORT 1 THROUGH 2" needs its partner and "PORT 1 OPEN" must have nothing after it;
        // partner stays 0 for anything but a through.
        const bool shapeOk = thru ? (w.size() == 4 && toPort(w[3], partner)) : w.size() == 3;
        if (shapeOk && model.setState(port, PortPresentation{kind, partner}))
            out.push_back("OK");
        else
            out.push_back("ERROR");
    } else if ((head == "COEFF:GET?" || head == "COEF:GET?") && w.size() == 3) {
        const std::vector<std::string> s = streamTable(model, f, w[1], w[2], f.silenceAfterRows);
        out.insert(out.end(), s.begin(), s.end());
    } else {
        out.push_back("ERROR");
    }
    return out;
}

} // namespace sim
