#pragma once

#include <cstdint>
#include <string>

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to address:port, port 0 picking a free
// one, and listening with `backlog` when it is a stream socket; -1 when any of it fails. The
// port actually bound goes to `boundPort`.
int boundSocket(const std::string &address, uint16_t port, int type, int backlog = 4,
                uint16_t *boundPort = nullptr);
