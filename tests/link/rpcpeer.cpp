/*
 * Plays the server end of ONC RPC on one background thread. A UDP datagram is answered with the
 * port of the TCP listener; calls read from the TCP connection go to the responder, and the bytes
 * it returns are sent back unchanged. The static helpers build such bytes. Requests from both
 * sockets land in one log under the mutex, which the test thread copies out, while the connection
 * and its stream buffer belong to the worker until the destructor has joined it.
 */
#include "rpcpeer.h"

#include "tests/support/boundsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void ScriptedRpcPeer::putU32(std::string &out, uint32_t v)
{
    const char w[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(w, 4);
}

std::string ScriptedRpcPeer::u32s(std::initializer_list<uint32_t> values)
{
    std::string out;
    for (uint32_t v : values)
        putU32(out, v);
    return out;
}

uint32_t ScriptedRpcPeer::getU32(const std::string &b, size_t o)
{
    if (b.size() < o + 4)
        return 0;
    // Read as unsigned, since a plain char of 0x80 or more could sign-extend and spoil the higher
    // bytes of the word.
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + o);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string ScriptedRpcPeer::acceptedReply(uint32_t xid, const std::string &results,
                                           uint32_t acceptStat)
{
    std::string body;
    // Reply, accepted, then a verifier of flavour 0 and length 0: with the xid and accept status
    // the header is 24 bytes.
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, acceptStat})
        putU32(body, w);
    return body + results;
}

std::string ScriptedRpcPeer::record(const std::string &body, size_t fragmentSize)
{
    if (fragmentSize == 0)
        fragmentSize = body.size();
    std::string out;
    size_t offset = 0;
    // Ten bytes in fragments of 4 go out as 4, 4 and 2, with the top bit set on the last length.
    // Testing at the end gives an empty body one header too.
    do {
        const size_t n = std::min(fragmentSize, body.size() - offset);
        putU32(out, uint32_t(n) | (offset + n >= body.size() ? 0x80000000u : 0));
        out += body.substr(offset, n);
        offset += n;
    } while (offset < body.size());
    return out;
}

std::string ScriptedRpcPeer::readResults(uint32_t error, uint32_t reason, const std::string &data)
{
    std::string r;
    putU32(r, error);
    putU32(r, reason);
    putU32(r, uint32_t(data.size()));
    r += data;
    // Fill up to a whole word: 5 bytes get 3, while 8 bytes get (4 - 0) % 4 = 0.
    r.append((4 - data.size() % 4) % 4, '\0');
    return r;
}

ScriptedRpcPeer::ScriptedRpcPeer(const std::string &address, Responder r)
    : responder(std::move(r))
{
    udpFd = boundSocket(address, 111, SOCK_DGRAM);
    listenFd = boundSocket(address, 0, SOCK_STREAM, 4, &port);
    // Started last, because the loop reads the descriptors and the port without a lock.
    worker = std::thread(&ScriptedRpcPeer::loop, this);
}

ScriptedRpcPeer::~ScriptedRpcPeer()
{
    stopping = true;
    // The loop wakes at least every 50 ms to look at the flag. Joining first keeps descriptors
    // open while the worker may still use them.
    worker.join();
    for (int fd : {udpFd, listenFd, connFd})
        if (fd >= 0)
            close(fd);
}

void ScriptedRpcPeer::setGetPortReply(const std::string &datagram)
{
    std::lock_guard<std::mutex> lock(mutex);
    getPortReply = datagram;
    customGetPort = true;
}

std::vector<ScriptedRpcPeer::Request> ScriptedRpcPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void ScriptedRpcPeer::loop()
{
    while (!stopping) {
        // Rebuilt on each pass as connFd changes; poll skips an entry whose descriptor is
        // negative.
        pollfd fds[3] = {{udpFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {connFd, POLLIN, 0}};
        if (poll(fds, 3, 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            onDatagram();
        if (fds[1].revents & POLLIN) {
            if (connFd >= 0)
                close(connFd);
            connFd = accept(listenFd, nullptr, nullptr);
            // Half a call from the previous connection must not be joined to the new one's bytes.
            streamBuffer.clear();
        }
        if (fds[2].revents & (POLLIN | POLLHUP))
            onStreamBytes();
    }
}

void ScriptedRpcPeer::onDatagram()
{
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0)
        return;
    const std::string call(buf, size_t(n));
    Request request{getU32(call, 0), getU32(call, 12), getU32(call, 20), call.substr(40)};
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(request);
        if (customGetPort) {
            // Sent as given, so the test has to put the matching xid in itself.
            reply = getPortReply;
        } else {
            reply = acceptedReply(request.xid, "");
            putU32(reply, port);
        }
    }
    sendto(udpFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
}

void ScriptedRpcPeer::onStreamBytes()
{
    char buf[65536];
    const ssize_t n = recv(connFd, buf, sizeof buf, 0);
    if (n <= 0) {
        close(connFd);
        connFd = -1;
        return;
    }
    streamBuffer.append(buf, size_t(n));
    // Calls from the client under test are always one fragment.
    while (streamBuffer.size() >= 4) {
        const size_t length = getU32(streamBuffer, 0) & 0x7fffffffu;
        // An incomplete call stays buffered until later bytes finish it.
        if (streamBuffer.size() < 4 + length)
            return;
        const std::string call = streamBuffer.substr(4, length);
        streamBuffer.erase(0, 4 + length);
        Request request{getU32(call, 0), getU32(call, 12), getU32(call, 20), call.substr(40)};
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(request);
        }
        // Runs without the lock held, so a responder may call requests() without deadlock.
        sendNow(responder(request));
    }
}

void ScriptedRpcPeer::sendNow(const std::string &reply)
{
    size_t off = 0;
    while (connFd >= 0 && off < reply.size()) {
        // May take only part of the reply, hence the loop. MSG_NOSIGNAL turns a departed client
        // into an error return instead of a SIGPIPE that would end the test.
        const ssize_t sent = send(connFd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        off += size_t(sent);
    }
}
