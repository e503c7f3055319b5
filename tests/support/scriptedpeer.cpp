#include "tests/support/scriptedpeer.h"

#include "tests/support/boundsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {
// How long the connection stays after the script's last reply, for the client to read it.
constexpr int kLingerMs = 200;
} // namespace

ScriptedPeer::ScriptedPeer(const std::string &address, std::vector<Step> script)
    : steps(std::move(script))
{
    uint16_t bound = 0;
    listenFd = boundSocket(address, 0, SOCK_STREAM, 1, &bound);
    if (listenFd < 0)
        throw std::runtime_error("scripted peer cannot listen on " + address);
    listenPort = bound;
    worker = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer()
{
    join();
    ::close(listenFd);
}

void ScriptedPeer::join()
{
    if (worker.joinable())
        worker.join();
}

std::vector<std::string> ScriptedPeer::received() const
{
    return lines;
}

void ScriptedPeer::serve()
{
    pollfd pl{listenFd, POLLIN, 0};
    if (::poll(&pl, 1, 10000) <= 0)
        return;
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    std::string pending;
    size_t next = 0;
    char buf[4096];
    while (next < steps.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t lf;
        while (next < steps.size() && (lf = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, lf));
            pending.erase(0, lf + 1);
            const Step &step = steps[next++];
            for (const Piece &piece : step.pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
                // A client that gave up closes early: no SIGPIPE for the test.
                (void)::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
            }
            if (step.closeAfter || step.resetAfter) {
                if (step.resetAfter) {
                    const linger hard{1, 0}; // close sends RST
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
                ::close(fd);
                return;
            }
        }
    }
    // Give the client time to read the last reply before the connection goes: until it closes
    // its end, or kLingerMs at most. What it still sends is no longer answered.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (::poll(&p, 1, int(left) + 1) <= 0 || ::read(fd, buf, sizeof buf) <= 0)
            break;
    }
    ::close(fd);
}
