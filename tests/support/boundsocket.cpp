/*
 * Opens an IPv4 socket, binds it, lets a stream socket listen and reports the port in use; the
 * caller owns the descriptor and closes it.
 */
#include "boundsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int boundSocket(const std::string &address, uint16_t port, int type, int backlog, uint16_t *boundPort)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    // Lets a test bind a port again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0
        || (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    if (boundPort) {
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        *boundPort = ntohs(sa.sin_port);
    }
    return fd;
}
