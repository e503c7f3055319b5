#pragma once

#include <string>

// A blocking TCP client with bounded waits.
class LineClient
{
public:
    ~LineClient();
    bool connectTo(const std::string &addr, unsigned short port);
    bool send(const std::string &bytes);
    // One line without its LF; false on time-out or when the peer closed.
    bool readLine(std::string *line, int timeoutMs = 3000);
    // True when the peer closed the connection within the time.
    bool closedByPeer(int timeoutMs = 3000);
    void close();

private:
    int fd = -1;
    std::string buffer;
};
