// Every SerialCal operation against a scripted module on a pseudo-terminal, the way a run uses
// them: identify, read the port states (asking again for one that does not fit), write them
// back, switch a port, release all, temperature and its stability, a table download (stopped
// after some rows when asked), and a short exchange and a line read that may time out.
//
// Input: the first byte picks the harness's choices: bits 0-1 the switched port, bits 2-4 its
// standard, bit 5 a partner port. The values 0xA4 and 0xA5 also allow the slow paths, each
// costing the code's own fixed waits: identify's retry after an empty reply, an over-long
// line, a download that stalls until a stop ends it (any download is stopped after 150 ms,
// as an operator would), and with 0xA5 a download stopped after two rows. Then one reply per
// command, separated by 0xFF; a reply's first byte is how it is sent: bit 0 the command
// echoed first, bit 1 LF only instead of CR LF, bit 2 its text repeated past the line limit
// (slow), bit 3 no line end and bit 4 nothing at all (both only for the last exchange, or
// slow for the download). A download's reply is followed by END unless it stalls.
//
// Checked: replies without NUL or LF (one line each); four port states; written-back states are
// exactly the states read, one command each; the switching commands are exactly ours; a
// temperature is -1 or finite; the table keeps the download's rules and its progress counts
// up; nothing the module receives carries a control character.

#include "fuzz/fuzzcheck.h"
#include "engine/calrules.h"
#include "module/coefficients.h"
#include "module/serialcal.h"

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Short: every wait for a missing reply costs this much.
constexpr int kTimeoutMs = 10;
// First bytes 0xA4 and 0xA5 allow the slow paths; so few inputs take them that they cost little.
constexpr uint8_t kSlowPaths = 0xa4;
// An over-long reply costs a megabyte over the pseudo-terminal (half a second); one per input.
constexpr int kMaxOverLong = 1;
// A command on its way to the module arrives within this.
constexpr int kArrivalWaitMs = 2000;
constexpr int kSlowSettleMs = 20;
// A download not ended by its rows ends here, as an operator's stop would end it.
constexpr qint64 kDownloadStopMs = 150;
// A stopped download costs the link's resynchronisation (a 300 ms quiet wait): slow paths only.
constexpr int kStopAfterRows = 2;

enum ReplyFlag : uint8_t { Echo = 1, LfOnly = 2, OverLong = 4, NoLineEnd = 8, Silent = 16 };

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

    void setScript(std::vector<std::string> chunks, bool slowPaths)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(chunks);
        slow = slowPaths;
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
void drain(SerialCal &cal, Module &module)
{
    for (int waited = 0; module.busy() && waited < kArrivalWaitMs; ++waited)
        cal.readLine(1);
    while (!cal.readLine(0).isNull()) {
    }
}

void checkReply(const QString &reply)
{
    FUZZ_CHECK(!reply.contains(QChar(0)) && !reply.contains(QLatin1Char('\n')));
}

// Everything the module received this input is exactly `expected`. A late reply can answer a
// command before the module has read it, so the commands' arrival is waited for.
void checkCommands(Module &module, const std::vector<std::string> &expected)
{
    std::vector<std::string> all = module.commands();
    for (int waited = 0; all.size() < expected.size() && waited < kArrivalWaitMs; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        all = module.commands();
    }
    FUZZ_CHECK(all == expected);
    for (const std::string &command : all)
        for (const char c : command)
            FUZZ_CHECK(uchar(c) >= 0x20 && uchar(c) != 0x7f);
}

// How a state that fits is written back: upper case, one blank before a through partner.
std::string writtenBack(int port, const QString &state)
{
    const QStringList parts = state.trimmed().toUpper().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QStringLiteral(":PORT %1 %2").arg(port).arg(parts.join(QLatin1Char(' '))).toStdString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Module module;
    static SerialCal cal;
    static const bool opened = !module.path.empty() && cal.open(QString::fromStdString(module.path));
    FUZZ_CHECK(opened);
    if (size == 0)
        return 0;
    const uint8_t choice = data[0];
    const bool slow = (choice & 0xfe) == kSlowPaths;

    std::vector<std::string> chunks(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0xff)
            chunks.emplace_back();
        else
            chunks.back().push_back(char(data[i]));
    }
    module.setScript(chunks, slow);
    module.allowStalls(false);

    std::vector<std::string> expected{"*IDN?"};
    if (slow) {
        const QString identity = cal.identify();
        drain(cal, module);
        checkReply(identity);
        // Both asks are written before identify() returns; a moment lets the second arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlowSettleMs));
        if (module.commands().size() > 1) // asked again after an empty reply
            expected.push_back("*IDN?");
    } else {
        checkReply(cal.command(QStringLiteral("*IDN?"), kTimeoutMs));
        drain(cal, module);
    }

    // The run's recording of the port states, and their write-back when every one fits.
    QStringList states = cal.portStates();
    drain(cal, module);
    FUZZ_CHECK(states.size() == SerialCal::kPortCount);
    for (int n = 1; n <= SerialCal::kPortCount; ++n)
        expected.push_back(":PORT? " + std::to_string(n));
    bool allFit = true;
    for (int n = 1; n <= states.size(); ++n) {
        if (!moduleStateFits(states.at(n - 1))) {
            states[n - 1] = cal.portState(n);
            drain(cal, module);
            expected.push_back(":PORT? " + std::to_string(n));
        }
        checkReply(states.at(n - 1));
        allFit = allFit && moduleStateFits(states.at(n - 1));
    }
    if (allFit) {
        cal.setPortStates(states);
        drain(cal, module);
        for (int n = 1; n <= states.size(); ++n)
            expected.push_back(writtenBack(n, states.at(n - 1)));
    }

    const int port = 1 + (choice & 3);
    static const char *const standards[] = {"OPEN", "SHORT", "LOAD", "THROUGH", "NONE", "THROUGH", "OPEN", "LOAD"};
    const QString standard = QString::fromLatin1(standards[(choice >> 2) & 7]);
    const int partner = choice & 32 ? port % 4 + 1 : 0;
    cal.setPort(port, standard, partner);
    drain(cal, module);
    const std::string through = standard == QLatin1String("THROUGH") && partner > 0
        ? " " + std::to_string(partner) : std::string();
    expected.push_back(":PORT " + std::to_string(port) + " " + standard.toStdString() + through);

    cal.releaseAll();
    drain(cal, module);
    for (int n = 1; n <= SerialCal::kPortCount; ++n)
        expected.push_back(":PORT " + std::to_string(n) + " NONE");

    const double celsius = cal.temperature();
    drain(cal, module);
    FUZZ_CHECK(celsius == -1 || std::isfinite(celsius));
    cal.isTemperatureStable();
    drain(cal, module);
    expected.insert(expected.end(), {":TEMPerature?", ":TEMPerature:STABLE?", ":COEFF:GET? FACTORY P1_OPEN", ":PORT? 1"});

    const int stopRows = slow && (choice & 1) ? kStopAfterRows : 0;
    int rows = 0;
    QElapsedTimer clock;
    clock.start();
    cal.setStopCheck([&] { return (stopRows > 0 && rows >= stopRows) || clock.elapsed() > kDownloadStopMs; });
    module.allowStalls(slow);
    bool complete = false;
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"),
                                                 [&rows](int n) { FUZZ_CHECK(n > rows); rows = n; }, &complete);
    cal.setStopCheck(SerialCal::StopCheck());
    FUZZ_CHECK(table.isEmpty() || table.size() == rows);
    for (int i = 0; i < table.size(); ++i) {
        FUZZ_CHECK(table.at(i).size() >= 3 && std::isfinite(table.at(i).first()) && table.at(i).first() >= 0);
        FUZZ_CHECK(i == 0 || table.at(i).first() > table.at(i - 1).first());
    }

    module.allowStalls(true);
    checkReply(cal.command(QStringLiteral(":PORT? 1"), kTimeoutMs));
    FUZZ_CHECK(!cal.readLine(0).contains('\n')); // a second line of the reply, or a time-out at once
    drain(cal, module);
    checkCommands(module, expected);
    return 0;
}
