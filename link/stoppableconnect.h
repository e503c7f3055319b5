#pragma once

#include <cstdint>
#include <functional>

// A TCP connect whose wait is cut into slices with a stop asked between them, on the system's
// own sockets (the socket library's wait drops a connect still under way when it times out, so
// it cannot be sliced). Without any library, so the Windows form compiles on its own.
struct StoppableConnect
{
    enum Outcome { Connected, Stopped, TimedOut, Refused, NetworkUnreachable, HostUnreachable, Failed };
    Outcome outcome = Failed;
    std::intptr_t descriptor = -1; // connected, blocking; the caller owns it
    int systemError = 0;           // for Failed

    static void closeDescriptor(std::intptr_t descriptor);
};

// `address`: 4 bytes (IPv4) or 16 (IPv6), in network order.
StoppableConnect connectStoppably(const unsigned char *address, bool ipv6, std::uint16_t port,
                                  int timeoutMs, int sliceMs, const std::function<bool()> &stop);
