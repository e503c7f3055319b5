#pragma once

// Scripted peers of the socket fuzz targets, plain POSIX so they share nothing with the code
// under test: a TCP peer that takes one connection and answers each request with the next
// scripted chunk (closing its side after the last), a TCP instrument that answers the queries
// of any number of connections from one script and keeps every line it was sent, and a UDP
// portmapper on port 111.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fuzzpeer {

inline int bound(const char *address, uint16_t port, int type, uint16_t *boundPort)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || (type == SOCK_STREAM && ::listen(fd, 4) != 0)
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (boundPort)
        *boundPort = ntohs(a.sin_port);
    return fd;
}

inline uint32_t getU32(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16
        | uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

inline void putU32(std::string &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(char((v >> shift) & 0xff));
}

// Splits fuzz bytes into chunks at every `separator` byte.
inline std::vector<std::string> splitAt(const uint8_t *data, size_t size, uint8_t separator)
{
    std::vector<std::string> chunks(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == separator)
            chunks.emplace_back();
        else
            chunks.back().push_back(char(data[i]));
    }
    return chunks;
}

// One connection, one chunk per request. Lines: a request ends with LF. Records: a request is
// one ONC RPC record (last-fragment bit); with `patchXid` each chunk's bytes 4..7 (the xid
// after the record mark) become the request's xid, so the fuzzer need not guess it. A peer
// that keeps talking: once the client has asked something, a pause of kIdleMs without a
// request sends the next chunk anyway, so a reply cut short is continued instead of costing
// the client's whole wait.
class StreamPeer
{
public:
    enum class Framing { Lines, Records };

    StreamPeer(const char *address, Framing f, std::vector<std::string> script, bool patch = false)
        : framing(f), chunks(std::move(script)), patchXid(patch)
    {
        listenFd = bound(address, 0, SOCK_STREAM, &listenPort);
        if (listenFd >= 0)
            thread = std::thread([this] { run(); });
    }
    ~StreamPeer()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
    }
    bool ok() const { return listenFd >= 0; }
    uint16_t port() const { return listenPort; }

private:
    static constexpr int kIdleMs = 10;

    bool waitReadable(int fd)
    {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    void sendNext(int fd, uint32_t xid)
    {
        std::string reply = chunks[next++];
        if (patchXid && reply.size() >= 8)
            for (int k = 0; k < 4; ++k)
                reply[4 + k] = char((xid >> (24 - 8 * k)) & 0xff);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (next == chunks.size())
            ::shutdown(fd, SHUT_WR);
    }

    // Complete requests taken off the front of `pending`; the xid of each in `xids`.
    int takeRequests(std::string &pending, std::vector<uint32_t> &xids)
    {
        int n = 0;
        for (;;) {
            if (framing == Framing::Lines) {
                const size_t lf = pending.find('\n');
                if (lf == std::string::npos)
                    return n;
                pending.erase(0, lf + 1);
                xids.push_back(0);
                ++n;
                continue;
            }
            size_t at = 0;
            std::string body;
            bool last = false;
            while (!last) {
                if (pending.size() < at + 4)
                    return n;
                const uint32_t mark = getU32(pending, at);
                const size_t length = mark & 0x7fffffffu;
                if (pending.size() < at + 4 + length)
                    return n;
                body.append(pending, at + 4, length);
                at += 4 + length;
                last = mark & 0x80000000u;
            }
            pending.erase(0, at);
            xids.push_back(body.size() >= 4 ? getU32(body, 0) : 0);
            ++n;
        }
    }

    void run()
    {
        if (!waitReadable(listenFd))
            return;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            return;
        timeval t{0, 200000}; // a client that stops reading cannot hold the peer
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        std::string pending;
        uint32_t lastXid = 0;
        char buf[65536];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kIdleMs) <= 0) {
                if (next > 0 && next < chunks.size())
                    sendNext(fd, lastXid);
                continue;
            }
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            pending.append(buf, size_t(got));
            std::vector<uint32_t> xids;
            takeRequests(pending, xids);
            for (uint32_t xid : xids) {
                lastXid = xid;
                if (next < chunks.size())
                    sendNext(fd, xid);
            }
        }
        ::close(fd);
    }

    Framing framing;
    std::vector<std::string> chunks;
    bool patchXid;
    size_t next = 0; // chunks sent
    int listenFd = -1;
    uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// An instrument on loopback: every line it receives is kept; each query (a line with '?')
// is answered with the next reply of the script and a LF, on whichever connection asked, so
// a link and a probe of its own share one script. A query past the script's end closes that
// connection, so the client fails at once instead of waiting out its time-out.
class ScriptedInstrument
{
public:
    ScriptedInstrument(const char *address, std::vector<std::string> script)
        : replies(std::move(script))
    {
        listenFd = bound(address, 0, SOCK_STREAM, &listenPort);
        if (listenFd >= 0)
            thread = std::thread([this] { run(); });
    }
    ~ScriptedInstrument() { finish(); }
    bool ok() const { return listenFd >= 0; }
    uint16_t port() const { return listenPort; }

    // Stops serving and returns every line received, in order, without its LF.
    std::vector<std::string> finish()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        return lines;
    }

private:
    struct Connection
    {
        int fd;
        std::string pending;
    };

    void serve(Connection &c)
    {
        for (size_t lf; c.fd >= 0 && (lf = c.pending.find('\n')) != std::string::npos;) {
            const std::string line = c.pending.substr(0, lf);
            c.pending.erase(0, lf + 1);
            lines.push_back(line);
            if (line.find('?') == std::string::npos)
                continue;
            if (next == replies.size()) {
                ::close(c.fd);
                c.fd = -1;
                return;
            }
            const std::string reply = replies[next++] + "\n";
            ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    void run()
    {
        std::vector<Connection> connections;
        char buf[65536];
        while (!stopping) {
            std::vector<pollfd> p{{listenFd, POLLIN, 0}};
            for (const Connection &c : connections)
                p.push_back({c.fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 10) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                const int fd = ::accept(listenFd, nullptr, nullptr);
                if (fd >= 0) {
                    timeval t{0, 200000}; // a client that stops reading cannot hold the peer
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
                    connections.push_back({fd, {}});
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                Connection &c = connections[i - 1];
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.pending.append(buf, size_t(got));
                serve(c);
            }
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection &c) { return c.fd < 0; }),
                              connections.end());
        }
        for (const Connection &c : connections)
            ::close(c.fd);
    }

    std::vector<std::string> replies;
    size_t next = 0; // replies sent
    std::vector<std::string> lines; // written by the peer's thread until finish() joins it
    int listenFd = -1;
    uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A portmapper on address:111 (needs root) for the whole fuzzing process: every datagram is
// answered by `reply(request)`; an empty answer sends nothing.
class Portmapper
{
public:
    using Reply = std::function<std::string(const std::string &request)>;

    Portmapper(const char *address, Reply r) : reply(std::move(r))
    {
        fd = bound(address, 111, SOCK_DGRAM, nullptr);
        if (fd >= 0)
            thread = std::thread([this] { run(); });
    }
    ~Portmapper()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0; }

    // A well-formed accepted GETPORT reply to `request` naming `port`.
    static std::string getPortReply(const std::string &request, uint32_t port)
    {
        std::string out;
        putU32(out, request.size() >= 4 ? getU32(request, 0) : 0);
        for (uint32_t w : {1u, 0u, 0u, 0u, 0u})
            putU32(out, w); // REPLY, MSG_ACCEPTED, AUTH_NULL verifier (flavour, length), SUCCESS
        putU32(out, port);
        return out;
    }

private:
    void run()
    {
        char buf[2048];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0)
                continue;
            const std::string answer = reply(std::string(buf, size_t(n)));
            if (!answer.empty())
                ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    Reply reply;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace fuzzpeer
