/*
 * Makes a TCP connection with a non-blocking socket, so that the wait can be divided and given up
 * on request. The platform block supplies the same small set of helpers for Winsock and for POSIX,
 * and connectStoppably is written once on top of them. It starts the connect, waits slice by slice
 * while asking the stop and checking the deadline, then reads the socket's own error to learn how
 * the connect ended. Failures after the socket exists go through failure, which closes it; a
 * success hands over an open socket set back to blocking.
 */
#include "link/stoppableconnect.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using Native = SOCKET;
const Native kNoSocket = INVALID_SOCKET;
// Once for the process, whichever socket comes first; never undone while it runs.
bool socketsReady()
{
    // A static local is initialised once even when several threads arrive together, and a failed
    // start-up is remembered rather than tried again.
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}
int lastError() { return WSAGetLastError(); }
void closeNative(Native s) { ::closesocket(s); }
bool setBlocking(Native s, bool blocking)
{
    // FIONBIO takes the non-blocking flag, the reverse of this function's parameter.
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}
// Winsock reports a non-blocking connect that has merely started as WSAEWOULDBLOCK.
bool underWay(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
// 1 ended, 0 not within `ms`, -1 the wait failed.
int waitEnded(Native s, int ms)
{
    fd_set writable;
    fd_set failed; // a failed connect shows here, not as writable
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, so 0 will do. Both sets are watched; with the writable
    // one alone, a refused connect would look like one still waiting.
    const int n = ::select(0, nullptr, &writable, &failed, &wait);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}
StoppableConnect::Outcome outcomeOf(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return StoppableConnect::Refused;
    case WSAENETUNREACH: return StoppableConnect::NetworkUnreachable;
    case WSAEHOSTUNREACH: return StoppableConnect::HostUnreachable;
    case WSAETIMEDOUT: return StoppableConnect::TimedOut;
    default: return StoppableConnect::Failed;
    }
}
#else
using Native = int;
const Native kNoSocket = -1;
bool socketsReady() { return true; }
int lastError() { return errno; }
void closeNative(Native s) { ::close(s); }
bool setBlocking(Native s, bool blocking)
{
    const int flags = ::fcntl(s, F_GETFL);
    // The present flags are read first and only O_NONBLOCK is changed, so other status flags
    // survive.
    return flags >= 0 && ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}
// A connect interrupted by a signal goes on in the background, so EINTR is waited for like
// EINPROGRESS.
bool underWay(int error) { return error == EINPROGRESS || error == EINTR; }
int waitEnded(Native s, int ms)
{
    pollfd p{s, POLLOUT, 0};
    const int n = ::poll(&p, 1, ms);
    // poll reports errors and hang-ups without being asked, so a failed connect also gives 1. An
    // interrupted wait counts as 0: the caller's loop asks the stop and works out the time left
    // again.
    return n < 0 ? (errno == EINTR ? 0 : -1) : n > 0 ? 1 : 0;
}
StoppableConnect::Outcome outcomeOf(int error)
{
    switch (error) {
    case ECONNREFUSED: return StoppableConnect::Refused;
    case ENETUNREACH: return StoppableConnect::NetworkUnreachable;
    case EHOSTUNREACH: return StoppableConnect::HostUnreachable;
    case ETIMEDOUT: return StoppableConnect::TimedOut;
    default: return StoppableConnect::Failed;
    }
}
#endif

// Callers pass lastError() as an argument, so it is read before closeNative can overwrite it.
StoppableConnect failure(Native s, StoppableConnect::Outcome outcome, int error = 0)
{
    closeNative(s);
    StoppableConnect result;
    result.outcome = outcome;
    result.systemError = error;
    return result;
}

} // namespace

void StoppableConnect::closeDescriptor(std::intptr_t descriptor)
{
    closeNative(static_cast<Native>(descriptor));
}

// address must hold 16 bytes when ipv6 is true, otherwise 4. An empty stop is allowed and means
// the attempt ends only by itself or at the deadline.
StoppableConnect connectStoppably(const unsigned char *address, bool ipv6, std::uint16_t port,
                                  int timeoutMs, int sliceMs, const std::function<bool()> &stop)
{
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the limit unaffected by changes of the system time. A negative
    // timeout counts as 0, which still lets a connect succeed if it completes at once.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    sockaddr_storage to{};
    int toLength = 0;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        // The address bytes are already in network order and are copied as they are; only the port
        // needs htons.
        std::memcpy(&a->sin6_addr, address, 16);
        toLength = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, address, 4);
        toLength = sizeof *a;
    }
    if (!socketsReady())
        return StoppableConnect();
#ifdef SOCK_CLOEXEC
    // Like the socket library's own sockets: not handed to a program this process starts.
    const Native s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const Native s = ::socket(to.ss_family, SOCK_STREAM, 0);
#endif
    if (s == kNoSocket) {
        StoppableConnect result;
        result.systemError = lastError();
        return result;
    }
    if (!setBlocking(s, false))
        return failure(s, StoppableConnect::Failed, lastError());
    // Zero means the connect completed immediately, and the whole wait is skipped.
    if (::connect(s, reinterpret_cast<const sockaddr *>(&to), toLength) != 0) {
        const int error = lastError();
        if (!underWay(error))
            return failure(s, outcomeOf(error), error);
        for (;;) {
            // Asked before the first wait too, so a stop already requested ends the attempt
            // without waiting a slice.
            if (stop && stop())
                return failure(s, StoppableConnect::Stopped);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return failure(s, StoppableConnect::TimedOut);
            // The last slice is cut to the time left: with 130 ms left and 50 ms slices the waits
            // are 50, 50 and 30 ms.
            const int ended = waitEnded(s, static_cast<int>(std::min<long long>(left, sliceMs)));
            if (ended < 0)
                return failure(s, StoppableConnect::Failed, lastError());
            if (ended > 0)
                break;
        }
        // The wait tells only that the connect has ended, not how. SO_ERROR holds its result, and
        // 0 there means connected.
        int error2 = 0;
#ifdef _WIN32
        int length = sizeof error2;
        const int got = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error2), &length);
#else
        socklen_t length = sizeof error2;
        const int got = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error2, &length);
#endif
        if (got != 0)
            return failure(s, StoppableConnect::Failed, lastError());
        if (error2 != 0)
            return failure(s, outcomeOf(error2), error2);
    }
    // Callers are promised a blocking descriptor, so a socket that cannot be switched back counts
    // as a failure.
    if (!setBlocking(s, true))
        return failure(s, StoppableConnect::Failed, lastError());
    StoppableConnect result;
    result.outcome = StoppableConnect::Connected;
    result.descriptor = static_cast<std::intptr_t>(s);
    return result;
}
