#pragma once

#include "sim/core/tcpserver.h"

#include <string>
#include <vector>

namespace sim {

class Bench;

// The test harness's line-based control channel (commands in sim/README.md).
// Every answer is zero or more data lines followed by "OK" or "ERR <reason>".
class ControlChannel
{
public:
    explicit ControlChannel(Bench &bench) : bench(bench) {}

    std::vector<std::string> execute(const std::string &line);

    bool listen(const std::string &addr, unsigned short port, std::string *err);
    unsigned short port() const { return server.port(); }
    void stop() { server.stop(); }

private:
    void serve(int fd);

    Bench &bench;
    TcpServer server;
};

} // namespace sim
