#pragma once

#include "sim/core/rpcserver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace sim {

// Portmapper version 2 (NULL and GETPORT) on UDP and TCP port 111 of the bench's address:
// the program asks over UDP, third-party VXI-11 clients over TCP.
class Portmapper
{
public:
    static constexpr uint32_t kProgram = 100000;
    static constexpr uint32_t kVersion = 2;
    static constexpr uint32_t kProcNull = 0;
    static constexpr uint32_t kProcGetPort = 3;
    static constexpr uint16_t kDefaultPort = 111;

    // The port registered for (program, version, protocol), or 0 when none.
    using Lookup = std::function<uint16_t(uint32_t program, uint32_t version, uint32_t protocol)>;

    explicit Portmapper(Lookup lookup);
    ~Portmapper();
    Portmapper(const Portmapper &) = delete;
    Portmapper &operator=(const Portmapper &) = delete;

    bool listen(const std::string &address, uint16_t port = kDefaultPort, std::string *error = nullptr);
    uint16_t port() const { return tcp.port(); }
    void stop();

    // The reply to one call, as both transports send it.
    rpc::Outcome answer(const rpc::Call &call) const;

private:
    void udpLoop();

    Lookup lookup;
    RpcTcpServer tcp;
    int udpFd = -1;
    std::atomic<bool> stopping{false};
    std::thread udpThread;
};

} // namespace sim
