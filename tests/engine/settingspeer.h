#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A raw-socket instrument that holds settings by their query text: "X?" answers the stored
// value (an empty line when unknown), "X value" stores value under "X?". It records every line
// it receives. Plain POSIX, so it shares nothing with the link under test.
class SettingsPeer
{
public:
    SettingsPeer(const std::string &address, std::map<std::string, std::string> settings);
    ~SettingsPeer();

    int port() const { return listenPort; }
    void set(const std::string &query, const std::string &value);
    std::string value(const std::string &query) const;
    std::vector<std::string> received() const;
    void clearReceived();
    // The connection is dropped when this line arrives, before it is carried out or answered.
    void dropAt(const std::string &line);
    // Connections the peer has seen closed by the client.
    int closedConnections() const;

private:
    void serve();
    // False when the connection is to be dropped.
    bool handle(const std::string &line, int fd);

    int listenFd = -1;
    int listenPort = 0;
    int wakeFds[2] = {-1, -1};
    mutable std::mutex mutex; // protects settings, lines, dropLine, closed
    std::map<std::string, std::string> settings;
    std::vector<std::string> lines;
    std::string dropLine;
    int closed = 0;
    std::thread worker;
};
