#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An instrument side scripted per request: a UDP portmapper on port 111 and one record-marked
// TCP port. Plain POSIX and its own few lines of XDR, so it shares nothing with the client.
class ScriptedRpcPeer
{
public:
    struct Request
    {
        uint32_t xid = 0;
        uint32_t program = 0;
        uint32_t procedure = 0;
        std::string args;
    };
    // Raw bytes to send back for one core-channel request, record marks included.
    using Responder = std::function<std::string(const Request &)>;

    ScriptedRpcPeer(const std::string &address, Responder responder);
    ~ScriptedRpcPeer();

    bool portmapperBound() const { return udpFd >= 0; }
    uint16_t tcpPort() const { return port; }
    // The GETPORT answer; by default a well-formed reply naming tcpPort().
    void setGetPortReply(const std::string &datagram);
    std::vector<Request> requests() const;
    // From inside a responder: sends bytes now, ahead of what the responder returns.
    void sendNow(const std::string &bytes);

    static void putU32(std::string &out, uint32_t value);
    // XDR words back to back.
    static std::string u32s(std::initializer_list<uint32_t> values);
    static uint32_t getU32(const std::string &bytes, size_t offset);
    static std::string acceptedReply(uint32_t xid, const std::string &results,
                                     uint32_t acceptStat = 0);
    static std::string record(const std::string &body, size_t fragmentSize = 0);
    static std::string readResults(uint32_t error, uint32_t reason, const std::string &data);

private:
    void loop();
    void onDatagram();
    void onStreamBytes();

    Responder responder;
    int udpFd = -1;
    int listenFd = -1;
    int connFd = -1;
    uint16_t port = 0;
    std::string streamBuffer;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex; // protects log and getPortReply
    std::vector<Request> log;
    std::string getPortReply;
    bool customGetPort = false;
    std::thread worker;
};
