/*
 * Serves ONC RPC over TCP, together with the XDR and record-marking helpers it needs. listen()
 * starts an accept thread, which gives each connection a thread running serve(). There received
 * bytes become fragments, fragments a record, and the parsed record goes to the connection's
 * handler, whose outcome returns through buildReply() and frame(). A connection thread only shuts
 * its socket down and sets finished; joining and closing are left to the accept thread or stop().
 * Both loops wait in short polls so that they notice stopping.
 */
#include "sim/core/rpcserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace xdr {

void putU32(std::string &out, uint32_t value)
{
    const char word[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(word, 4);
}

// The length word holds the unpadded size, then zeros fill up to a multiple of four: 5 bytes get 3
// zeros, and the outer modulo gives 8 bytes none.
void putOpaque(std::string &out, const std::string &bytes)
{
    putU32(out, uint32_t(bytes.size()));
    out.append(bytes);
    out.append((4 - bytes.size() % 4) % 4, '\0');
}

uint32_t Reader::u32()
{
    if (!good || data.size() < pos + 4) {
        good = false;
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data.data() + pos);
    pos += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string Reader::opaque(size_t maxLength)
{
    // Held in 64 bits so that rounding up cannot wrap: 0xFFFFFFFF would round to 0 in 32 bits.
    // After a good u32() pos lies within data, so the subtraction below cannot wrap either.
    const uint64_t length = u32();
    const uint64_t padded = (length + 3) / 4 * 4;
    if (!good || length > maxLength || data.size() - pos < padded) {
        good = false;
        return std::string();
    }
    std::string bytes = data.substr(pos, size_t(length));
    pos += size_t(padded);
    return bytes;
}

} // namespace xdr

namespace rpc {

// Reads the whole header before testing it, since a failed read sticks in ok(). On false, *call
// may be partly filled. args is the undecoded rest of the message, left to the handler.
bool parseCall(const std::string &message, Call *call)
{
    xdr::Reader in(message);
    call->xid = in.u32();
    const uint32_t type = in.u32();
    const uint32_t rpcVersion = in.u32();
    call->program = in.u32();
    call->version = in.u32();
    call->procedure = in.u32();
    for (int auth = 0; auth < 2; ++auth) { // credential, then verifier
        in.u32();
        in.opaque(400);
    }
    if (!in.ok() || type != kMsgCall || rpcVersion != kRpcVersion)
        return false;
    call->args = message.substr(in.position());
    return true;
}

std::string buildReply(uint32_t xid, const Outcome &outcome)
{
    std::string reply;
    xdr::putU32(reply, xid);
    xdr::putU32(reply, kMsgReply);
    xdr::putU32(reply, 0); // MSG_ACCEPTED
    xdr::putU32(reply, 0); // AUTH_NULL verifier
    xdr::putU32(reply, 0);
    xdr::putU32(reply, uint32_t(outcome.stat));
    if (outcome.stat == AcceptStat::Success) {
        reply.append(outcome.results);
    } else if (outcome.stat == AcceptStat::ProgMismatch) {
        xdr::putU32(reply, outcome.low);
        xdr::putU32(reply, outcome.high);
    }
    return reply;
}

std::string frame(const std::string &message, size_t fragmentSize)
{
    if (fragmentSize == 0)
        fragmentSize = message.size();
    std::string record;
    size_t offset = 0;
    // The loop body runs at least once, so an empty message still yields a mark of length 0 with
    // the last-fragment bit. Ten bytes in fragments of 4 go out as 4, 4 and 2, with the bit only
    // on the third.
    do {
        const size_t length = std::min(fragmentSize, message.size() - offset);
        const bool last = offset + length >= message.size();
        xdr::putU32(record, uint32_t(length) | (last ? kLastFragment : 0));
        record.append(message, offset, length);
        offset += length;
    } while (offset < message.size());
    return record;
}

int bindSocket(const std::string &address, uint16_t port, int type, std::string *error)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        if (error)
            *error = "not an IPv4 address: " + address;
        return -1;
    }
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0
        || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        // The message is built before close(), which may overwrite errno.
        if (error)
            *error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAllBytes(int fd, const char *data, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the process.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n; // a short send resumes after what went out
        length -= size_t(n);
    }
    return true;
}

} // namespace rpc

namespace {

uint16_t localPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Waits up to 200 ms so stop requests are noticed; true when fd is readable.
bool waitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // A hangup or socket error also counts as readable, so the caller's recv() or accept4() gets
    // to see it. A timeout or an interrupted poll gives false, and the caller tests stopping
    // again.
    return ::poll(&p, 1, 200) > 0;
}

} // namespace

RpcTcpServer::RpcTcpServer(RpcHandlerFactory f, std::function<WireShaping()> s)
    : factory(std::move(f)), shaping(std::move(s))
{
}

RpcTcpServer::~RpcTcpServer()
{
    stop();
}

bool RpcTcpServer::listen(const std::string &address, uint16_t port, std::string *error)
{
    listenFd = rpc::bindSocket(address, port, SOCK_STREAM, error);
    if (listenFd < 0)
        return false;
    boundPort = localPort(listenFd);
    acceptThread = std::thread(&RpcTcpServer::acceptLoop, this);
    return true;
}

void RpcTcpServer::stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop(). Call it
    // from a thread the server does not own, because it joins those.
    if (stopping.exchange(true))
        return;
    // Wakes the accept loop's wait at once: a bench's exit otherwise waited it out.
    if (listenFd >= 0)
        ::shutdown(listenFd, SHUT_RDWR);
    // The accept thread must be gone before the list is walked, or it could still add a
    // connection.
    if (acceptThread.joinable())
        acceptThread.join();
    if (listenFd >= 0)
        ::close(listenFd);
    listenFd = -1;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // shutdown() wakes a thread waiting on its socket. The descriptor is closed only after the
    // join, so its number cannot be reused while serve() still holds it. serve() never takes
    // connectionsMutex, so joining under the lock cannot deadlock on it.
    for (auto &c : connections) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->thread.join();
        ::close(c->fd);
    }
    connections.clear();
}

void RpcTcpServer::reapFinished()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void RpcTcpServer::acceptLoop()
{
    while (!stopping) {
        reapFinished();
        if (!waitReadable(listenFd))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection *raw = connection.get();
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.push_back(std::move(connection));
        raw->thread = std::thread(&RpcTcpServer::serve, this, raw);
    }
}

bool RpcTcpServer::sendRecord(int fd, const std::string &message)
{
    const WireShaping shape = shaping ? shaping() : WireShaping();
    const std::string record = rpc::frame(message, shape.fragmentSize);
    if (!shape.trickle)
        return rpc::sendAllBytes(fd, record.data(), record.size());

    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t offset = 0;
    // step runs 1, 2, 3, 1 and so on: a 10-byte record leaves as 1, 2, 3, 1, 2 and 1 bytes.
    for (size_t step = 1; offset < record.size(); step = step % 3 + 1) {
        const size_t length = std::min(step, record.size() - offset);
        if (!rpc::sendAllBytes(fd, record.data() + offset, length))
            return false;
        offset += length;
        usleep(100); // lets each piece leave as a segment of its own
    }
    return true;
}

void RpcTcpServer::serve(Connection *connection)
{
    const int fd = connection->fd;
    // The handler lives as long as the connection, so it can keep state between calls, which run
    // one at a time in order of arrival.
    std::unique_ptr<RpcHandler> handler = factory();
    std::string pending; // stream bytes not yet taken into a record
    std::string record;
    char buffer[65536];
    while (!stopping) {
        if (!waitReadable(fd))
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));

        bool closeConnection = false;
        // One recv() may bring several records or only part of a mark; what is incomplete stays in
        // pending for the next round.
        while (!closeConnection && pending.size() >= 4) {
            xdr::Reader in(pending);
            const uint32_t mark = in.u32();
            const size_t length = mark & ~rpc::kLastFragment;
            // Tested on the announced length, before the fragment is complete, and summed over the
            // fragments of the record, so splitting a request does not raise the limit.
            if (record.size() + length > rpc::kMaxRequestBytes) {
                closeConnection = true;
                break;
            }
            if (pending.size() < 4 + length)
                break;
            record.append(pending, 4, length);
            pending.erase(0, 4 + length);
            if (!(mark & rpc::kLastFragment))
                continue;

            rpc::Call call;
            const bool parsed = rpc::parseCall(record, &call);
            record.clear();
            if (!parsed) {
                closeConnection = true;
                break;
            }
            const rpc::Outcome outcome = handler->handle(call);
            if (!outcome.noReply && !sendRecord(fd, rpc::buildReply(call.xid, outcome)))
                closeConnection = true;
            if (outcome.closeAfter)
                closeConnection = true;
        }
        if (closeConnection)
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // Set last, because from here on reapFinished() may join this thread and close the descriptor.
    connection->finished = true;
}

} // namespace sim
