/*
 * Answers portmapper calls over UDP and TCP, telling a client which port serves a given program,
 * version and protocol. Both transports end in answer(), so they give the same results: the UDP
 * thread calls it for each datagram, the TCP server through a small handler. The ports themselves
 * come from the lookup function given at construction. stop() is final, as its flag is never
 * cleared.
 */
#include "sim/core/portmapper.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// Holds only a reference, so the Portmapper must outlive the handlers its TCP server creates.
class TcpHandler : public RpcHandler
{
public:
    explicit TcpHandler(const Portmapper &p) : portmapper(p) {}
    rpc::Outcome handle(const rpc::Call &call) override { return portmapper.answer(call); }

private:
    const Portmapper &portmapper;
};

} // namespace

Portmapper::Portmapper(Lookup l)
    : lookup(std::move(l)), tcp([this] { return std::make_unique<TcpHandler>(*this); })
{
}

Portmapper::~Portmapper()
{
    stop();
}

// Both transports or neither: if TCP cannot listen, the UDP socket is closed again, and the thread
// starts only once both are up.
bool Portmapper::listen(const std::string &address, uint16_t port, std::string *error)
{
    udpFd = rpc::bindSocket(address, port, SOCK_DGRAM, error);
    if (udpFd < 0)
        return false;
    if (!tcp.listen(address, port, error)) {
        ::close(udpFd);
        udpFd = -1;
        return false;
    }
    udpThread = std::thread(&Portmapper::udpLoop, this);
    return true;
}

void Portmapper::stop()
{
    // The exchange lets only the first call through, so the destructor may follow an explicit
    // stop().
    if (stopping.exchange(true))
        return;
    // Wakes the UDP loop's wait at once (also on an unconnected socket, where the call itself
    // reports ENOTCONN): a bench's exit otherwise waited it out.
    if (udpFd >= 0)
        ::shutdown(udpFd, SHUT_RDWR);
    if (udpThread.joinable())
        udpThread.join();
    if (udpFd >= 0)
        ::close(udpFd);
    udpFd = -1;
    tcp.stop();
}

// Called from the UDP thread as well as for TCP calls, so the lookup function must bear use from
// both.
rpc::Outcome Portmapper::answer(const rpc::Call &call) const
{
    rpc::Outcome outcome;
    if (call.program != kProgram) {
        outcome.stat = rpc::AcceptStat::ProgUnavail;
        return outcome;
    }
    if (call.version != kVersion) {
        outcome.stat = rpc::AcceptStat::ProgMismatch;
        // Tells the caller the supported range, here 2 to 2.
        outcome.low = outcome.high = kVersion;
        return outcome;
    }
    if (call.procedure == kProcNull)
        return outcome;
    if (call.procedure != kProcGetPort) {
        outcome.stat = rpc::AcceptStat::ProcUnavail;
        return outcome;
    }
    xdr::Reader in(call.args);
    const uint32_t program = in.u32();
    const uint32_t version = in.u32();
    const uint32_t protocol = in.u32();
    in.u32(); // port: ignored in a query
    // One check after all four reads covers arguments cut short at any point.
    if (!in.ok()) {
        outcome.stat = rpc::AcceptStat::GarbageArgs;
        return outcome;
    }
    // Port 0 is the regular answer for "not registered", not an error.
    xdr::putU32(outcome.results, lookup ? lookup(program, version, protocol) : 0);
    return outcome;
}

void Portmapper::udpLoop()
{
    char buffer[65536];
    while (!stopping) {
        pollfd p{udpFd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(udpFd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0)
            continue;
        rpc::Call call;
        // A datagram that is not a valid call gets no reply at all.
        if (!rpc::parseCall(std::string(buffer, size_t(n)), &call))
            continue;
        const std::string reply = rpc::buildReply(call.xid, answer(call));
        ::sendto(udpFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 fromLength);
    }
}

} // namespace sim
