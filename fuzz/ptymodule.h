#pragma once

// The scripted module of the pseudo-terminal fuzz targets: it answers each command line with
// the next reply of the input (a reply's first byte says how it is sent) and keeps every
// command it receives; and the checks those targets share.

#include "fuzz/fuzzcheck.h"
#include "module/coefficients.h"
#include "module/serialcal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace ptymodule {

// An over-long reply costs a megabyte over the pseudo-terminal (half a second); one per input.
constexpr int kMaxOverLong = 1;
// A command on its way to the module arrives within this.
constexpr int kArrivalWaitMs = 2000;

// A reply's first byte: the command echoed first, LF only instead of CR LF, its text repeated
// past the line limit (when the script allows it), no line end, nothing at all (both only
// while stalls are allowed). A download's reply is followed by END unless it stalls; a reply
// whose last line is a table line is followed by OK.
enum ReplyFlag : uint8_t { Echo = 1, LfOnly = 2, OverLong = 4, NoLineEnd = 8, Silent = 16 };

// What the link passes over when it waits for an answer: a table row, header or END.
inline bool isTableLine(const std::string &line)
{
    const QString text = decodeModuleLine(QByteArray::fromStdString(line));
    const CoefLineKind kind = text.isEmpty() ? CoefLineKind::Dropped : parseCoefficientLine(text, nullptr);
    return kind == CoefLineKind::Row || kind == CoefLineKind::Header || kind == CoefLineKind::End;
}

// The module's side: lives for the whole fuzzing process. Replies go out without blocking, so
// a new input's script drops what is left of the last one's.
class Module
{
public:
    Module()
    {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
        thread = std::thread([this] { run(); });
    }

    ~Module()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        ::close(master);
        ::close(slave);
    }

    void setScript(std::vector<std::string> chunks, bool overLongAllowed)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(chunks);
        slow = overLongAllowed;
        next = 0;
        overLong = 0;
        received.clear();
        ++generation;
    }
    // Whether a reply may come without a line end, or not at all.
    void allowStalls(bool allow)
    {
        std::lock_guard<std::mutex> lock(mutex);
        stalls = allow;
    }
    // Still sending a reply.
    bool busy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sending;
    }
    // Command lines received since the script was set, without their line end.
    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::string path;

private:
    std::string replyTo(const std::string &command)
    {
        const bool download = command.rfind(":COEFF:GET?", 0) == 0;
        const std::string chunk = next < script.size() ? script[next++] : std::string();
        const uint8_t flags = chunk.empty() ? 0 : uint8_t(chunk[0]);
        std::string body = chunk.empty() ? std::string() : chunk.substr(1);
        const std::string end = flags & LfOnly ? "\n" : "\r\n";
        if (flags & OverLong && slow && overLong < kMaxOverLong) {
            ++overLong;
            const std::string unit = body.empty() ? std::string("x") : body;
            while (int(body.size()) <= SerialCal::kMaxLineBytes)
                body += unit;
        }
        const bool stall = stalls && (flags & (NoLineEnd | Silent));
        if (stall && (flags & Silent))
            return std::string();
        std::string reply = flags & Echo ? command + end : std::string();
        reply += body;
        if (stall)
            return reply;
        reply += end;
        if (download)
            reply += "END" + end;
        else if (isTableLine(body.substr(body.rfind('\n') + 1)))
            reply += "OK" + end; // table lines are passed over: an answer after them saves the wait
        return reply;
    }

    void run()
    {
        std::string pending;
        std::string outgoing;
        unsigned seen = 0;
        char buf[4096];
        // What is still going out belongs to the script it was made from.
        const auto dropStale = [&] {
            if (seen != generation) {
                seen = generation;
                outgoing.clear();
            }
        };
        while (!stopping) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                dropStale();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                sending = !outgoing.empty();
            }
            pollfd p{master, short(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 5) <= 0)
                continue;
            if (p.revents & POLLOUT) {
                const ssize_t w = ::write(master, outgoing.data(), outgoing.size());
                if (w > 0)
                    outgoing.erase(0, size_t(w));
            }
            if (!(p.revents & POLLIN))
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                continue;
            pending.append(buf, size_t(n));
            std::lock_guard<std::mutex> lock(mutex);
            dropStale();
            for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                std::string command = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!command.empty() && command.back() == '\r')
                    command.pop_back();
                received.push_back(command);
                outgoing += replyTo(command);
            }
            sending = !outgoing.empty();
        }
    }

    int master = -1;
    int slave = -1; // kept open so the master never reads EIO
    std::atomic<bool> stopping{false};
    std::mutex mutex; // protects everything below
    std::vector<std::string> script;
    size_t next = 0;
    int overLong = 0;
    bool slow = false; // over-long replies allowed
    bool stalls = false;
    bool sending = false;
    std::vector<std::string> received;
    unsigned generation = 0;
    std::thread thread;
};

// Reads away what is left of a reply (an over-long line's tail, a second line) once the
// operation is over, so that it never answers the next command: the harness stays in step and
// every input means the same on every run. Not after a download: what a stopped one leaves is
// the link's own to discard.
inline void drain(SerialCal &cal, Module &module)
{
    for (int waited = 0; module.busy() && waited < kArrivalWaitMs; ++waited)
        cal.readLine(1);
    while (!cal.readLine(0).isNull()) {
    }
}

// An answer is one line, and never a line of a table stream.
inline void checkReply(const QString &reply)
{
    FUZZ_CHECK(!reply.contains(QChar(0)) && !reply.contains(QLatin1Char('\n')));
    FUZZ_CHECK(!isTableLine(reply.toStdString()));
}

// A command the harness sends; a switch may be followed by the link's read-back of its port
// (when the module answered something other than OK).
struct Sent
{
    std::string text;
    int readBackPort = 0;
};

// Whether `all` is `expected`, each switch followed or not by the read-back of its port.
inline bool sameCommands(const std::vector<std::string> &all, const std::vector<Sent> &expected)
{
    size_t at = 0;
    for (const Sent &e : expected) {
        if (at >= all.size() || all[at] != e.text)
            return false;
        ++at;
        if (e.readBackPort > 0 && at < all.size() && all[at] == ":PORT? " + std::to_string(e.readBackPort))
            ++at;
    }
    return at == all.size();
}

// Everything the module received this input is exactly `expected`. A late reply can answer a
// command before the module has read it, so the commands' arrival is waited for.
inline void checkCommands(Module &module, const std::vector<Sent> &expected, const QStringList &errors)
{
    std::vector<std::string> all = module.commands();
    for (int waited = 0; !sameCommands(all, expected) && waited < kArrivalWaitMs; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        all = module.commands();
    }
    const bool same = sameCommands(all, expected);
    if (!same) {
        for (size_t i = 0; i < std::max(all.size(), expected.size()); ++i)
            std::fprintf(stderr, "command %zu: sent '%s', expected '%s'\n", i, i < all.size() ? all[i].c_str() : "",
                         i < expected.size() ? expected[i].text.c_str() : "");
        for (const QString &e : errors)
            std::fprintf(stderr, "link said: %s\n", qPrintable(e));
    }
    FUZZ_CHECK(same);
    for (const std::string &command : all)
        for (const char c : command)
            FUZZ_CHECK(uchar(c) >= 0x20 && uchar(c) != 0x7f);
}

// The module and its link for the whole fuzzing process, opened once; `errors` is what the
// link said during the current input, shown when a check fails.
struct Bench
{
    Module module;
    SerialCal cal;
    QStringList errors;
};

// The process's bench, this input's errors cleared.
inline Bench &bench()
{
    static Bench b;
    static const bool opened = !b.module.path.empty() && b.cal.open(QString::fromStdString(b.module.path))
        && QObject::connect(&b.cal, &SerialCal::error, [](const QString &e) { b.errors << e; });
    FUZZ_CHECK(opened);
    b.errors.clear();
    return b;
}

// The input after its first byte: one reply per command, separated by 0xFF.
inline std::vector<std::string> replies(const uint8_t *data, size_t size)
{
    std::vector<std::string> chunks(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0xff)
            chunks.emplace_back();
        else
            chunks.back().push_back(char(data[i]));
    }
    return chunks;
}

} // namespace ptymodule
