/*
 * Plays the instrument's side of a socket conversation: one worker thread accepts a connection,
 * cuts the bytes into lines and answers from a map that the test thread can read and change at any
 * time. The constructor opens the listening socket and a pipe before it starts the thread, and the
 * destructor ends the thread through that pipe. Whatever both threads touch is reached under the
 * mutex, while the descriptors are set before the thread starts and closed after it has ended.
 */
#include "settingspeer.h"

#include "tests/support/boundsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

SettingsPeer::SettingsPeer(const std::string &address, std::map<std::string, std::string> initial)
    : settings(std::move(initial))
{
    uint16_t bound = 0;
    listenFd = boundSocket(address, 0, SOCK_STREAM, 4, &bound);
    if (listenFd < 0 || ::pipe(wakeFds) != 0)
        throw std::runtime_error("settings peer cannot listen on " + address);
    listenPort = bound;
    // Started last, since serve() reads listenFd and wakeFds without the lock.
    worker = std::thread([this] { serve(); });
}

SettingsPeer::~SettingsPeer()
{
    // One byte in the pipe wakes poll() at once; join() then has to come before the closes, or the
    // thread could still be using the descriptors.
    const char stop = 'x';
    (void)!::write(wakeFds[1], &stop, 1);
    worker.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

void SettingsPeer::set(const std::string &query, const std::string &value)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings[query] = value;
}

std::string SettingsPeer::value(const std::string &query) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = settings.find(query);
    return it == settings.end() ? std::string() : it->second;
}

std::vector<std::string> SettingsPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void SettingsPeer::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
}

void SettingsPeer::dropAt(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Stays armed after a drop: the same line drops the next connection too, until another line or
    // an empty one is set.
    dropLine = line;
}

int SettingsPeer::closedConnections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

bool SettingsPeer::handle(const std::string &line, int fd)
{
    std::string reply;
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        if (!dropLine.empty() && line == dropLine)
            return false;
        if (!line.empty() && line.back() == '?') {
            const auto it = settings.find(line);
            reply = (it == settings.end() ? std::string() : it->second) + "\n";
            answer = true;
        } else {
            const auto blank = line.find(' ');
            // "X 5" is stored as "5" under "X?", so a later "X?" answers "5"; only the first blank
            // splits, and the value keeps the others.
            if (blank != std::string::npos)
                settings[line.substr(0, blank) + "?"] = line.substr(blank + 1);
        }
    }
    // Sent after the lock is released, so a slow client cannot hold up the test thread;
    // MSG_NOSIGNAL turns a vanished client into an error instead of a fatal SIGPIPE.
    if (answer)
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    return true;
}

void SettingsPeer::serve()
{
    int client = -1;
    std::string pending;
    for (;;) {
        // With a client connected the listening socket is not polled, so a second connection waits
        // until the first one ends.
        pollfd fds[2] = {{wakeFds[0], POLLIN, 0}, {client >= 0 ? client : listenFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 || (fds[0].revents & POLLIN))
            break;
        if (ready == 0)
            continue;
        if (client < 0) {
            client = ::accept(listenFd, nullptr, nullptr);
            pending.clear();
            continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            client = -1;
            std::lock_guard<std::mutex> lock(mutex);
            ++closed;
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        // One read may hold several lines or part of one: from "A 1\nB?" the first line is handled
        // and "B?" waits in pending for its line feed.
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            const bool kept = handle(pending.substr(0, lf), client);
            pending.erase(0, lf + 1);
            if (!kept) {
                ::close(client);
                client = -1;
                std::lock_guard<std::mutex> lock(mutex);
                ++closed;
                break;
            }
        }
    }
    if (client >= 0)
        ::close(client);
}
