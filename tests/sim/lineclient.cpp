/*
 * Talks to a line-based TCP server over IPv4, keeping received bytes in a buffer until a full line
 * is there. What follows the first LF stays buffered for the next readLine, and close drops it
 * together with the socket, so a reconnect starts empty.
 */
#include "lineclient.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LineClient::~LineClient()
{
    close();
}

bool LineClient::connectTo(const std::string &addr, unsigned short port)
{
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close();
        return false;
    }
    return true;
}

bool LineClient::send(const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The kernel may take only part of the data, so the loop goes on from here.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool LineClient::readLine(std::string *line, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Searched before the deadline is checked, so a line already buffered is returned even
        // with a timeout of 0.
        const std::size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
            *line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            return true;
        }
        const int left = timeoutMs - static_cast<int>(t.elapsed());
        if (left <= 0 || fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time
        // decides.
        if (::poll(&p, 1, left) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

bool LineClient::closedByPeer(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs - static_cast<int>(t.elapsed())) <= 0)
            continue;
        // Data arriving during the wait is discarded, not buffered for readLine.
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

void LineClient::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    buffer.clear();
}
