#include "sim/core/rawscpiserver.h"

#include "sim/core/linesplitter.h"
#include "sim/core/scpisession.h"

#include <cerrno>
#include <sys/socket.h>

namespace sim {

namespace {

// Far above the longest array command (100001 points is about 3.5 MB); a peer that
// sends more without a line feed is cut off instead of growing the buffer forever.
constexpr std::size_t kMaxLine = 64u << 20;

} // namespace

bool RawScpiServer::listen(const std::string &addr, unsigned short port, std::string *err)
{
    return server.listen(addr, port, [this](int fd) { serve(fd); }, err);
}

void RawScpiServer::serve(int fd)
{
    ScpiSession session(bench, "raw");
    LineSplitter lines;
    char buf[65536];
    std::string line;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (lines.next(&line)) {
            Response r = session.handle(line);
            if (r.drop) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            if (r.hasReply) {
                r.text += '\n';
                if (!sendAll(fd, r.text.data(), r.text.size())) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
            }
        }
        if (lines.pending() > kMaxLine)
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

} // namespace sim
