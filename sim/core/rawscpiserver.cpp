#include "sim/core/rawscpiserver.h"

#include "sim/core/scpisession.h"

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
    serveLines(fd, kMaxLine, [&session, fd](const std::string &line) {
        Response r = session.handle(line);
        if (r.drop) {
            if (r.hasReply && !r.text.empty())
                sendAll(fd, r.text.data(), r.text.size());
            return false;
        }
        if (!r.hasReply)
            return true;
        r.text += '\n';
        return sendAll(fd, r.text.data(), r.text.size());
    });
}

} // namespace sim
