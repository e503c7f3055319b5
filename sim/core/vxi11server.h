#pragma once

#include "sim/core/rpcserver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace sim {

class Bench;

// What a command line produced; the same shape as ScpiSession's Response.
struct CommandReply
{
    bool drop = false;     // the instrument hangs up
    bool hasReply = false;
    std::string text;      // without terminator
};
// One SCPI session: made for every link, fed one command line at a time.
using CommandSession = std::function<CommandReply(const std::string &line)>;
using CommandSessionFactory = std::function<CommandSession()>;
// A ScpiSession of the bench per link.
CommandSessionFactory benchSessions(Bench &bench);

// Switches for the faults a VXI-11 client must survive.
struct Vxi11Faults
{
    bool unregistered = false;      // GETPORT answers port 0
    bool rejectAllDevices = false;  // CREATE_LINK error for every name
    std::string rejectDevice;       // CREATE_LINK error for this name
    bool linkIdZero = false;        // CREATE_LINK answers link id 0
    size_t readChunk = 0;           // reply bytes per DEVICE_READ (0: the client's request size)
    bool noEnd = false;             // END is never set; an empty read answers reason 0
    uint32_t readError = 0;         // DEVICE_READ answers this error
    size_t fragmentSize = 0;        // reply records split into fragments of this size
    bool trickle = false;           // replies sent 1 to 3 bytes at a time
    uint32_t lateReplyMs = 0;       // a read with nothing pending answers I/O time-out + this late
};

// The VXI-11 core channel (program 0x0607AF version 1) on a record-marked TCP port.
class Vxi11Server
{
public:
    static constexpr uint32_t kProgram = 0x0607AF;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kProtocolTcp = 6;
    static constexpr uint32_t kCreateLink = 10;
    static constexpr uint32_t kDeviceWrite = 11;
    static constexpr uint32_t kDeviceRead = 12;
    static constexpr uint32_t kDestroyLink = 23;
    static constexpr uint32_t kErrNone = 0;
    static constexpr uint32_t kErrDeviceNotAccessible = 3;
    static constexpr uint32_t kErrInvalidLink = 4;
    static constexpr uint32_t kErrNotSupported = 8;
    static constexpr uint32_t kErrIoTimeout = 15;
    static constexpr uint32_t kFlagEnd = 0x08;
    static constexpr uint32_t kReasonRequestSize = 1;
    static constexpr uint32_t kReasonEnd = 4;
    static constexpr uint32_t kMaxRecvSize = 1024 * 1024;

    explicit Vxi11Server(CommandSessionFactory factory);
    ~Vxi11Server() { stop(); }
    Vxi11Server(const Vxi11Server &) = delete;
    Vxi11Server &operator=(const Vxi11Server &) = delete;
    bool listen(const std::string &address, uint16_t port, std::string *error = nullptr);
    uint16_t port() const { return tcp.port(); }
    void stop() { tcp.stop(); }

    // What the portmapper answers for this program: 0 while GETPORT is "not registered".
    uint16_t registeredPort(uint32_t program, uint32_t version, uint32_t protocol) const;

    // Fault switches by name ("vxi11-..."); false for a name or value that is not one of ours.
    bool setFault(const std::string &name, const std::string &value, bool hasValue);
    void clearFaults();
    Vxi11Faults faults() const;
    static bool isDeviceKnown(const std::string &name);

    int nextLinkId() { return linkCounter++; }
    CommandSession newSession() const { return factory(); }

private:
    CommandSessionFactory factory;
    RpcTcpServer tcp;
    mutable std::mutex faultsMutex; // protects switches
    Vxi11Faults switches;
    std::atomic<int> linkCounter{1};
};

} // namespace sim
