#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

// XDR as the bench needs it: big-endian words and padded opaques, over std::string bytes.
namespace xdr {
void putU32(std::string &out, uint32_t value);
void putOpaque(std::string &out, const std::string &bytes);

// Reads fields in order; any read past the end leaves ok() false for good.
class Reader
{
public:
    explicit Reader(const std::string &bytes, size_t offset = 0) : data(bytes), pos(offset) {}
    uint32_t u32();
    std::string opaque(size_t maxLength);
    bool ok() const { return good; }
    size_t position() const { return pos; }

private:
    const std::string &data;
    size_t pos;
    bool good = true;
};
} // namespace xdr

namespace rpc {
constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kLastFragment = 0x80000000u;
// A request record larger than this closes the connection: nothing legitimate comes close.
constexpr size_t kMaxRequestBytes = 32u * 1024 * 1024;

enum class AcceptStat : uint32_t {
    Success = 0, ProgUnavail = 1, ProgMismatch = 2, ProcUnavail = 3, GarbageArgs = 4
};

struct Call
{
    uint32_t xid = 0, program = 0, version = 0, procedure = 0;
    std::string args;
};

struct Outcome
{
    AcceptStat stat = AcceptStat::Success;
    std::string results;
    uint32_t low = 0, high = 0; // supported versions, for ProgMismatch
    bool closeAfter = false;    // drop the connection once the reply (if any) is out
    bool noReply = false;
};

// Parses an ONC RPC v2 call message (AUTH_NULL or any other credentials, skipped).
bool parseCall(const std::string &message, Call *call);
std::string buildReply(uint32_t xid, const Outcome &outcome);
// Splits a message into record fragments of `fragmentSize` bytes (0: one fragment).
std::string frame(const std::string &message, size_t fragmentSize);
} // namespace rpc

// How one reply record goes onto the wire.
struct WireShaping
{
    size_t fragmentSize = 0; // 0: one fragment
    bool trickle = false;    // 1 to 3 bytes per send, each its own segment
};

// One RPC program served to one connection; a new handler per accepted connection.
class RpcHandler
{
public:
    virtual ~RpcHandler() = default;
    virtual rpc::Outcome handle(const rpc::Call &call) = 0;
};
using RpcHandlerFactory = std::function<std::unique_ptr<RpcHandler>()>;

// Record-marked ONC RPC over TCP; a thread per connection.
class RpcTcpServer
{
public:
    explicit RpcTcpServer(RpcHandlerFactory factory,
                          std::function<WireShaping()> shaping = nullptr);
    ~RpcTcpServer();
    RpcTcpServer(const RpcTcpServer &) = delete;
    RpcTcpServer &operator=(const RpcTcpServer &) = delete;

    // port 0 picks a free one. False (with `error` set) when the address cannot be bound.
    bool listen(const std::string &address, uint16_t port, std::string *error = nullptr);
    uint16_t port() const { return boundPort; }
    void stop();

private:
    struct Connection
    {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve(Connection *connection);
    bool sendRecord(int fd, const std::string &message);
    void reapFinished();

    RpcHandlerFactory factory;
    std::function<WireShaping()> shaping;
    int listenFd = -1;
    uint16_t boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex connectionsMutex; // protects connections
    std::list<std::unique_ptr<Connection>> connections;
};

namespace rpc {
// A socket bound to an IPv4 address (and listening, for SOCK_STREAM), or -1 with `error` set.
int bindSocket(const std::string &address, uint16_t port, int type, std::string *error);
bool sendAllBytes(int fd, const char *data, size_t length);
} // namespace rpc

} // namespace sim
