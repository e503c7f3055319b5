/*
 * Runs an IPv4 listening socket with one acceptor thread and a thread per accepted connection,
 * plus blocking helpers that send a whole buffer or split input into lines. The acceptor polls the
 * socket together with a pipe, and stop() writes a byte to that pipe to end the wait. A connection
 * thread marks its entry done under the mutex; the acceptor or stop() then joins it before closing
 * its descriptor, so the number cannot be reused while the handler still holds it.
 */
#include "sim/core/tcpserver.h"

#include "sim/core/linesplitter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

bool sendAll(int fd, const char *data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by
        // default end the process.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void serveLines(int fd, std::size_t maxLine, const std::function<bool(const std::string &line)> &onLine)
{
    LineSplitter lines;
    char buf[65536];
    std::string line;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (lines.next(&line)) {
            if (!onLine(line)) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
        // Complete lines are already taken out, so the limit applies to the unfinished tail, which
        // is dropped with the connection.
        if (lines.pending() > maxLine)
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

TcpServer::~TcpServer()
{
    stop();
}

bool TcpServer::listen(const std::string &addr, unsigned short port, Handler h, std::string *err)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        *err = "not an IPv4 address: " + addr;
        return false;
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0
        || ::listen(listenFd, 16) != 0) {
        *err = "cannot listen on " + addr + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    // For port 0 the kernel has chosen the number by now, so it is read back for port().
    socklen_t len = sizeof sa;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&sa), &len);
    boundPort = ntohs(sa.sin_port);
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + std::strerror(errno);
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    handler = std::move(h);
    acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void TcpServer::acceptLoop()
{
    for (;;) {
        // The one-second timeout lets finished connections be reaped even when no client arrives.
        // The pipe is tested before the socket, so a stop request wins over a waiting client.
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, 1000);
        if (r < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        reapFinished();
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        connections.emplace_back();
        // List elements keep their address when others are added or spliced away, so the thread
        // may hold this reference until it is joined.
        Connection &c = connections.back();
        c.fd = fd;
        c.thread = std::thread([this, &c] {
            handler(c.fd);
            std::lock_guard<std::mutex> g2(mutex);
            c.done = true;
        });
    }
}

void TcpServer::reapFinished()
{
    // Finished entries move to a local list so that joining and closing happen without the mutex.
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> g(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto cur = it++;
            if (cur->done)
                finished.splice(finished.end(), connections, cur);
        }
    }
    for (Connection &c : finished) {
        c.thread.join();
        ::close(c.fd);
    }
}

void TcpServer::stop()
{
    if (listenFd < 0)
        return;
    {
        std::lock_guard<std::mutex> g(mutex);
        stopping = true;
    }
    const char b = 1;
    (void)!::write(wakePipe[1], &b, 1);
    // The acceptor must be gone before the connections are collected, or it could still add one
    // that nobody joins.
    if (acceptor.joinable())
        acceptor.join();
    std::list<Connection> all;
    {
        std::lock_guard<std::mutex> g(mutex);
        // Shutting down wakes a handler blocked in recv() while keeping the descriptor number
        // reserved until the join.
        for (Connection &c : connections)
            ::shutdown(c.fd, SHUT_RDWR);
        // Joining with the mutex held would deadlock, because each thread needs it to set done.
        all.splice(all.end(), connections);
    }
    for (Connection &c : all) {
        c.thread.join();
        ::close(c.fd);
    }
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    listenFd = -1;
    wakePipe[0] = wakePipe[1] = -1;
}

} // namespace sim
