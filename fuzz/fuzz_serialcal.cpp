// SerialCal over a pseudo-terminal whose other end answers each command line with the next
// chunk of the input (chunks separated by 0xFF, each sent with CR LF after it): an identify,
// a port query and a table download. No crash, replies without NUL or line ends, and a table
// that keeps the download's rules. The download's own wait is 30 s per line, so every chunk
// is followed by "END" to keep an input from waiting that long.

#include "module/coefficients.h"
#include "module/serialcal.h"

#include <atomic>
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
constexpr int kTimeoutMs = 30;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The module's side: lives for the whole fuzzing process.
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

    void setScript(std::vector<std::string> chunks)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(chunks);
        next = 0;
    }

    std::string path;

private:
    void run()
    {
        std::string pending;
        char buf[4096];
        while (!stopping) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                continue;
            pending.append(buf, size_t(n));
            for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                pending.erase(0, lf + 1);
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (next < script.size())
                        reply = script[next++] + "\r\n";
                    reply += "END\r\n"; // after a command's reply it is discarded unread

                }
                for (size_t off = 0; off < reply.size();) {
                    const ssize_t w = ::write(master, reply.data() + off, reply.size() - off);
                    if (w <= 0)
                        break;
                    off += size_t(w);
                }
            }
        }
    }

    int master = -1;
    int slave = -1; // kept open so the master never reads EIO
    std::atomic<bool> stopping{false};
    std::mutex mutex; // protects script and next
    std::vector<std::string> script;
    size_t next = 0;
    std::thread thread;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Module module;
    static SerialCal cal;
    static const bool opened = !module.path.empty() && cal.open(QString::fromStdString(module.path));
    check(opened);

    std::vector<std::string> chunks(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff)
            chunks.emplace_back();
        else
            chunks.back().push_back(char(data[i]));
    }
    module.setScript(chunks);

    for (const QString &reply : {cal.command(QStringLiteral("*IDN?"), kTimeoutMs),
                                 cal.command(QStringLiteral(":PORT? 1"), kTimeoutMs)})
        check(!reply.contains(QChar(0)) && !reply.contains(QLatin1Char('\n')));

    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"));
    for (int i = 0; i < table.size(); ++i) {
        check(table.at(i).size() >= 3 && std::isfinite(table.at(i).first()) && table.at(i).first() >= 0);
        check(i == 0 || table.at(i).first() > table.at(i - 1).first());
    }
    return 0;
}
