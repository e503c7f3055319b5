#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

// A listening TCP socket on one IPv4 address with a thread per connection.
// The handler owns nothing: it reads and writes the descriptor until the peer
// leaves or stop() shuts the descriptor down; the server closes it afterwards.
class TcpServer
{
public:
    using Handler = std::function<void(int fd)>;

    TcpServer() = default;
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Port 0 picks a free port. False with `err` set when the address cannot be bound.
    bool listen(const std::string &addr, unsigned short port, Handler handler, std::string *err);
    unsigned short port() const { return boundPort; }
    // Stops accepting, shuts every connection down and joins every thread.
    void stop();

private:
    struct Connection
    {
        int fd = -1;
        std::thread thread;
        bool done = false;
    };

    void acceptLoop();
    void reapFinished();

    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    unsigned short boundPort = 0;
    Handler handler;
    std::thread acceptor;
    std::mutex mutex; // protects connections and stopping
    std::list<Connection> connections;
    bool stopping = false;
};

// Sends all of `data`, resuming after partial writes. False when the peer is gone.
bool sendAll(int fd, const char *data, std::size_t size);

// Reads `fd` until the peer leaves and hands every complete line (see LineSplitter) to
// `onLine`; stops when it returns false or when more than `maxLine` bytes arrive without a
// line feed, then shuts `fd` down.
void serveLines(int fd, std::size_t maxLine, const std::function<bool(const std::string &line)> &onLine);

} // namespace sim
