#pragma once

#include <string>

// A blocking TCP client with bounded waits.
class LineClient
{
public:
    // What a reply or a close expected to come is given: a bench crowded with other tests under
    // the sanitizers on a CPU quota took over 3 s for one; the bound only ends a hang.
    static constexpr int kExpectedWithinMs = 30000;

    ~LineClient();
    bool connectTo(const std::string &addr, unsigned short port);
    bool send(const std::string &bytes);
    // One line without its LF; false on time-out or when the peer closed.
    bool readLine(std::string *line, int timeoutMs = kExpectedWithinMs);
    // True when the peer closed the connection within the time.
    bool closedByPeer(int timeoutMs = kExpectedWithinMs);
    void close();

private:
    int fd = -1;
    std::string buffer;
};
