/*
 * Runs the device end of a pseudo-terminal for tests. The constructor opens the pair and starts a
 * thread that cuts incoming bytes into lines at LF, records each one under the mutex and passes it
 * to the handler, which can reply through send() and pause(). These loops share one atomic stop
 * flag and wait at most about 20 ms at a time, so the destructor can join the thread soon after
 * setting it.
 */
#pragma once

// A scripted module on a pseudo-terminal: the test opens path(), the handler
// answers every line the program sends (on the peer's own thread).

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

class PtyPeer
{
public:
    using Handler = std::function<void(const std::string &line, PtyPeer &peer)>;

    explicit PtyPeer(Handler h) : handler(std::move(h))
    {
        char name[256] = {};
        // On failure no thread starts and the path stays empty, which is what ok() tests.
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        // Without raw mode the terminal layer would echo replies back to the peer and translate CR
        // and LF.
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        // A full buffer must not block write(), or send() could not notice the stop flag.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        slavePath = QString::fromLocal8Bit(name);
        thread = std::thread([this] { run(); });
    }

    ~PtyPeer()
    {
        // The order matters: the thread uses the master descriptor until it is joined, so closing
        // comes last.
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }

    bool ok() const { return !slavePath.isEmpty(); }
    QString path() const { return slavePath; }
    bool stopRequested() const { return stopping; }

    // Lines received so far, CR removed.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    void send(const std::string &bytes)
    {
        std::size_t off = 0;
        // A write may be partial: if 60 of 100 bytes go out, the next try starts at offset 60.
        // Stopping leaves the rest unsent.
        while (off < bytes.size() && !stopping) {
            const ssize_t n = ::write(master, bytes.data() + off, bytes.size() - off);
            if (n > 0) {
                off += std::size_t(n);
                continue;
            }
            pollfd p{master, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }

    // Ends early when the peer is being destroyed: a test that gave up on a reply does not wait
    // for the rest of the script.
    void pause(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
    }

private:
    void run()
    {
        std::string pending;
        char buf[4096];
        while (!stopping) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                continue;
            pending.append(buf, std::size_t(n));
            // One read can hold several lines or a fragment: "A\r\nB" delivers "A" and keeps "B"
            // until its LF arrives.
            for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                {
                    // The lock ends before the handler runs, so a handler may call lines() without
                    // deadlock.
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(line);
                }
                if (handler)
                    handler(line, *this);
            }
        }
    }

    Handler handler;
    int master = -1;
    int slave = -1; // kept open so the master never reads EIO
    QString slavePath;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::thread thread;
};
