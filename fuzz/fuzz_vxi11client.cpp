// The VXI-11 client (GETPORT over UDP, then record-marked RPC over TCP) against a scripted
// server on loopback. The input's first byte holds switches, the rest are length-prefixed
// chunks (two bytes, big-endian): with bit 0 the first chunk is the GETPORT reply datagram
// (else a well-formed reply naming the server), then one chunk per RPC request, raw bytes
// with record marks; bit 1 patches each reply's xid to the request's. Needs root for port 111.

#include "fuzz/loopbackpeer.h"
#include "link/vxi11client.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

constexpr char kHost[] = "127.0.140.51";
// Short: every wait for a missing reply costs this much.
constexpr int kTimeoutMs = 30;

std::mutex scriptMutex; // protects getPortScript
std::string getPortScript;   // empty: a well-formed reply naming serverPort
std::atomic<uint16_t> serverPort{0};

fuzzpeer::Portmapper &portmapper()
{
    static fuzzpeer::Portmapper pmap(kHost, [](const std::string &request) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        if (getPortScript.empty())
            return fuzzpeer::Portmapper::getPortReply(request, serverPort);
        std::string reply = getPortScript;
        if (reply.size() >= 4 && request.size() >= 4)
            reply.replace(0, 4, request, 0, 4); // the xid
        return reply;
    });
    return pmap;
}

std::vector<std::string> lengthPrefixed(const uint8_t *data, size_t size)
{
    std::vector<std::string> chunks;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        chunks.emplace_back(reinterpret_cast<const char *>(data + at + 2), length);
        at += 2 + length;
    }
    return chunks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (!portmapper().ok()) {
        std::fprintf(stderr, "fuzz_vxi11client: cannot bind %s:111 (needs root)\n", kHost);
        std::abort();
    }
    std::vector<std::string> chunks = lengthPrefixed(data + 1, size - 1);
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        getPortScript.clear();
        if ((data[0] & 1) && !chunks.empty()) {
            getPortScript = chunks.front();
            chunks.erase(chunks.begin());
        }
    }
    fuzzpeer::StreamPeer server(kHost, fuzzpeer::StreamPeer::Framing::Records, chunks, data[0] & 2);
    if (!server.ok())
        return 0;
    serverPort = server.port();

    Vxi11Client client;
    if (client.createLink(QString::fromLatin1(kHost), QStringLiteral("inst0"), kTimeoutMs)) {
        const QString reply = client.query(QStringLiteral("*IDN?"));
        if (reply.contains(QChar(0)))
            std::abort();
        client.deviceWrite(QStringLiteral("*CLS"));
        client.deviceRead();
        client.destroyLink();
    }
    return 0;
}
