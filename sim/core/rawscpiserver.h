#pragma once

#include "sim/core/tcpserver.h"

#include <string>

namespace sim {

class Bench;

// SCPI over a plain TCP socket: LF-terminated commands (CR tolerated), any number
// per segment or split across segments; each reply goes back with one LF.
class RawScpiServer
{
public:
    explicit RawScpiServer(Bench &bench) : bench(bench) {}
    bool listen(const std::string &addr, unsigned short port, std::string *err);
    unsigned short port() const { return server.port(); }
    void stop() { server.stop(); }

private:
    void serve(int fd);

    Bench &bench;
    TcpServer server;
};

} // namespace sim
