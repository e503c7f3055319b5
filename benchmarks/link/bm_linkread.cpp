// One large reply (1.7 MB by default) read over the raw socket and over VXI-11 by the program's
// channels and by a minimal reader (plain POSIX, one buffer kept for every reply, bytes only),
// all from one peer: a child process that sends the same prepared bytes to everyone. Each figure
// is the median of the rounds' ratios, program over minimal reader (goal: at most 1.5 on both
// transports), in two schedules (below). Also prints the program's page faults per reply.
// Usage: bm_linkread [BYTES] [REPEATS] [ROUNDS]
#include "link/rawsocketchannel.h"
#include "link/vxi11client.h"
#include "tests/support/testnet.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kCoreProgram = 395183;
constexpr uint32_t kReadRequestBytes = 65536; // the program's own DEVICE_READ request size
constexpr int kLinkTimeoutMs = 30000;

// ---- XDR, record marks, sockets: the peer's and the minimal reader's own few lines ----

void putU32(std::string &out, uint32_t v)
{
    const uint32_t be = htonl(v);
    out.append(reinterpret_cast<const char *>(&be), 4);
}

// Goes through memcpy because p may be misaligned for a 32-bit load; 4 bytes must be there.
uint32_t getU32(const char *p)
{
    uint32_t be;
    std::memcpy(&be, p, 4);
    return ntohl(be);
}

// Carries on after a partial send. MSG_NOSIGNAL turns a closed connection into an error return;
// without it SIGPIPE would end the process.
bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Succeeds only with all n bytes. With n = 0 it returns true without touching the socket, which
// readRecord relies on when a reply needs no padding.
bool readAll(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

sockaddr_in socketAddress(const std::string &host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

// Returns a descriptor the caller owns, or -1 with nothing left open. Port 0 lets the kernel pick
// a free port, which localPort then reads back.
int boundSocket(const std::string &host, uint16_t port, int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = socketAddress(host, port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM)
        ::listen(fd, 4);
    return fd;
}

uint16_t localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int connectTo(const std::string &host, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Without this the kernel could hold a small request back until earlier data is acknowledged,
    // and the wait would count as reading time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = socketAddress(host, port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string replyHeader(uint32_t xid)
{
    std::string out;
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u}) // REPLY, ACCEPTED, null verifier, SUCCESS
        putU32(out, w);
    return out;
}

std::string recordOf(const std::string &body)
{
    std::string out;
    putU32(out, 0x80000000u | uint32_t(body.size()));
    return out + body;
}

// ---- the peer ----

std::string traceReply(size_t bytes)
{
    // Builds exactly the asked number of bytes, with the only LF at the end, since the raw-socket
    // readers stop at the first LF. Needs bytes >= 2, which main checks.
    std::string text;
    text.reserve(bytes + 32);
    // A value takes 18 characters plus a comma, so the text overruns the target by at most 17
    // bytes, within the 32 reserved.
    for (unsigned i = 0; text.size() + 1 < bytes; ++i) {
        char value[32];
        std::snprintf(value, sizeof value, "%s%+.11E", i ? "," : "", (i % 1000) * 1.234e-4 - 0.05);
        text += value;
    }
    text.resize(bytes - 1);
    return text + '\n';
}

// Serves every connection as it comes: each raw-socket line is answered with the reply; VXI-11
// calls as a plain instrument answers them, the reply in request-sized pieces.
[[noreturn]] void runPeer(const std::string &host, const std::string &reply, int readyFd)
{
    const int udp = boundSocket(host, 111, SOCK_DGRAM);
    const int rawListen = boundSocket(host, 0, SOCK_STREAM);
    const int rpcListen = boundSocket(host, 0, SOCK_STREAM);
    const uint16_t ports[2] = {localPort(rawListen), localPort(rpcListen)};
    const bool ok = udp >= 0 && rawListen >= 0 && rpcListen >= 0;
    // Sent only once the listeners are open, so main cannot connect too early. On failure _exit
    // closes the pipe, main's read ends, and no exit handler inherited from the parent runs.
    if (!ok || ::write(readyFd, ports, sizeof ports) != sizeof ports)
        _exit(1);
    ::close(readyFd);
    struct Connection
    {
        int fd;
        bool rpc;
        std::string pending;     // raw socket: the line so far
        size_t readPosition = 0; // VXI-11: what DEVICE_READ has handed out
    };
    std::vector<Connection> connections;
    std::vector<char> in(1 << 16);
    for (;;) {
        // Rebuilt on each pass so that entry i belongs to connections[i - 3]. Connections accepted
        // in this pass are appended behind the polled ones and closed ones are erased only after
        // the loop, which keeps that pairing valid.
        std::vector<pollfd> fds = {{udp, POLLIN, 0}, {rawListen, POLLIN, 0}, {rpcListen, POLLIN, 0}};
        for (const Connection &c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(udp, in.data(), in.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &len);
            // A datagram gets the RPC listener's port, whatever it asked for, with its own
            // transaction id echoed.
            if (n >= 4) {
                std::string out = replyHeader(getU32(in.data()));
                putU32(out, ports[1]);
                sendto(udp, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        }
        for (int k = 1; k <= 2; ++k) {
            // readPosition starts at the end of the reply, so a DEVICE_READ before any
            // DEVICE_WRITE gets no bytes and END.
            if (fds[size_t(k)].revents & POLLIN)
                connections.push_back({::accept(fds[size_t(k)].fd, nullptr, nullptr), k == 2, {},
                                       reply.size()});
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Connection &c = connections[i - 3];
            bool open = true;
            if (!c.rpc) {
                const ssize_t n = ::recv(c.fd, in.data(), in.size(), 0);
                open = n > 0;
                if (open)
                    c.pending.append(in.data(), size_t(n));
                // A receive can bring part of a line or several; the rest waits in pending, and
                // each LF costs one whole reply.
                for (size_t lf; open && (lf = c.pending.find('\n')) != std::string::npos;) {
                    c.pending.erase(0, lf + 1);
                    open = writeAll(c.fd, reply.data(), reply.size());
                }
            } else {
                char mark[4];
                std::string body;
                open = readAll(c.fd, mark, 4);
                if (open) {
                    // Drops the last-fragment bit. The 40 bytes required are a call header with
                    // empty credentials and verifier: id at 0, procedure at 20, arguments from 40.
                    body.resize(getU32(mark) & 0x7fffffffu);
                    open = readAll(c.fd, &body[0], body.size()) && body.size() >= 40;
                }
                if (open) {
                    const uint32_t procedure = getU32(&body[20]);
                    const char *args = body.data() + 40;
                    std::string out = replyHeader(getU32(&body[0]));
                    if (procedure == 10) { // CREATE_LINK: no error, link 1, no abort port, 1 MiB
                        for (uint32_t w : {0u, 1u, 0u, 1u << 20})
                            putU32(out, w);
                    } else if (procedure == 11) { // DEVICE_WRITE
                        // A write arms the next reply: reading restarts at its first byte. The
                        // answer's second word is the data length the client declared.
                        c.readPosition = 0;
                        putU32(out, 0);
                        putU32(out, getU32(args + 16));
                    } else if (procedure == 12) { // DEVICE_READ
                        // For 1,700,000 bytes in requests of 65,536 this gives 25 full pieces and
                        // a last one of 61,600, which is the one marked END.
                        const size_t n = std::min<size_t>(getU32(args + 4), reply.size() - c.readPosition);
                        c.readPosition += n;
                        putU32(out, 0);
                        putU32(out, c.readPosition == reply.size() ? 4u : 1u); // END, or the count
                        putU32(out, uint32_t(n));
                        out.append(reply, c.readPosition - n, n);
                        out.append((4 - n % 4) % 4, '\0');
                    } else {
                        putU32(out, 0);
                    }
                    const std::string record = recordOf(out);
                    open = writeAll(c.fd, record.data(), record.size());
                }
            }
            if (!open) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection &c) { return c.fd < 0; }),
                          connections.end());
    }
}

// ---- the minimal readers: bytes into one buffer kept for every reply ----

struct MinimalSocket
{
    int fd = -1;
    // Only ever grows, so once it fits the reply a query no longer allocates for it.
    std::vector<char> buffer;

    // The command and its LF in one write, and the reply's end found as the program finds it:
    // the first LF among the bytes received.
    size_t query(const char *command)
    {
        const std::string line = std::string(command) + '\n';
        if (!writeAll(fd, line.data(), line.size()))
            return 0;
        size_t size = 0;
        for (;;) {
            // Keeps 64 KiB free for each receive. From empty the sizes go 65,536, 196,608,
            // 458,752, 983,040 and 2,031,616, which holds the default reply.
            if (buffer.size() - size < 65536)
                buffer.resize(buffer.size() * 2 + 65536);
            const ssize_t n = ::recv(fd, buffer.data() + size, buffer.size() - size, 0);
            if (n <= 0)
                return 0;
            // Taken after the resize, which may move the buffer; searching the new bytes alone
            // scans each byte once.
            const char *fresh = buffer.data() + size;
            size += size_t(n);
            if (const void *lf = std::memchr(fresh, '\n', size_t(n)))
                return size_t(static_cast<const char *>(lf) - buffer.data()) + 1;
        }
    }
};

// Waits for each answer before the next call, so it needs no matching of transaction ids. It uses
// link 1 without CREATE_LINK, as the peer gives that number to everyone and does not check it.
struct MinimalVxi11
{
    int fd = -1;
    uint32_t xid = 1;
    std::vector<char> buffer;

    std::string call(uint32_t procedure, const std::string &args)
    {
        std::string body;
        for (uint32_t w : {xid++, 0u, 2u, kCoreProgram, 1u, procedure, 0u, 0u, 0u, 0u})
            putU32(body, w);
        return recordOf(body + args);
    }
    // The record's header and result words, then the data straight into the buffer.
    bool readRecord(size_t *size, bool *end)
    {
        // Record mark, reply header, then error, reason and data length: the reason lies at 4 + 24
        // + 4 = 32 and the length at 36.
        char head[4 + 24 + 12];
        if (!readAll(fd, head, sizeof head))
            return false;
        const uint32_t n = getU32(head + 36);
        *end = getU32(head + 32) & 4u;
        // Doubles what is needed, so growth becomes rare: the first piece of 65,536 gives 131,080
        // bytes, the second fits, the third needs 196,612 and gives 393,224.
        if (buffer.size() < *size + n + 4)
            buffer.resize((*size + n + 4) * 2);
        char pad[4];
        if (!readAll(fd, buffer.data() + *size, n) || !readAll(fd, pad, (4 - n % 4) % 4))
            return false;
        *size += n;
        return true;
    }

    size_t query(const char *command)
    {
        std::string args;
        // Link, I/O timeout, lock timeout, flags with END set, and the data length, which counts
        // the LF but not the padding. For CALC1:DATA:FDAT? that is 17; 20 + 17 = 37 bytes then
        // take 3 of padding.
        for (uint32_t w : {1u, 1000u, 1000u, 8u, uint32_t(std::strlen(command) + 1)})
            putU32(args, w);
        args += command;
        args += '\n';
        args.append((4 - args.size() % 4) % 4, '\0');
        const std::string write = call(11, args);
        char answer[4 + 24 + 8];
        if (!writeAll(fd, write.data(), write.size()) || !readAll(fd, answer, sizeof answer))
            return 0;
        std::string readArgs;
        for (uint32_t w : {1u, kReadRequestBytes, 1000u, 1000u, 0x88u, uint32_t('\n')})
            putU32(readArgs, w);
        size_t size = 0;
        for (bool end = false; !end;) {
            const std::string read = call(12, readArgs);
            if (!writeAll(fd, read.data(), read.size()) || !readRecord(&size, &end))
                return 0;
        }
        return size;
    }
};

// ---- timing ----

double secondsOf(const std::function<size_t()> &query, size_t *bytes)
{
    const auto start = std::chrono::steady_clock::now();
    *bytes = query();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double median(std::vector<double> v)
{
    // An even count yields the upper of the two middle values: 1, 2, 3, 4 gives 3.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

// Starts the peer, opens four readers on it, runs both schedules for a warm-up and the measured
// rounds, then prints the medians. Returns 0 also when skipped for lack of root, 2 for unusable
// arguments or a failed pipe, and 1 when the peer, a link or a reader fails. The goal is printed
// and not enforced.
int main(int argc, char **argv)
{
    const size_t bytes = argc > 1 ? size_t(std::atol(argv[1])) : 1700000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    if (geteuid() != 0) {
        std::puts("skipped: the peer's portmapper needs port 111 (root)");
        return 0;
    }
    const std::string host = testAddress(180, 1).toStdString();
    int ready[2];
    if (bytes < 2 || repeats < 1 || rounds < 1 || pipe(ready) != 0)
        return 2;
    const std::string reply = traceReply(bytes);
    // Forked before QCoreApplication exists, so the child carries no Qt application state; it
    // inherits the prepared reply in its memory.
    const pid_t peer = fork();
    if (peer == 0) {
        ::close(ready[0]);
        runPeer(host, reply, ready[1]);
    }
    ::close(ready[1]);
    uint16_t ports[2] = {0, 0};
    // Blocks until the peer has its sockets open. main's own write end is closed above, so a peer
    // that exits early makes read return 0 rather than hang.
    const bool peerReady = ::read(ready[0], ports, sizeof ports) == sizeof ports;
    ::close(ready[0]);
    const auto stopPeer = [peer] {
        kill(peer, SIGTERM);
        waitpid(peer, nullptr, 0);
    };
    if (!peerReady) {
        std::puts("the peer did not start");
        stopPeer();
        return 1;
    }

    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const char *const command = "CALC1:DATA:FDAT?";
    QString failure;
    // Opened as a calibration run opens them: with a stop asked during the open.
    const LinkStop neverStop = [] { return false; };
    auto socket = RawSocketChannel::connect(QString::fromStdString(host), ports[0], kLinkTimeoutMs,
                                            [&](const QString &m, bool) { failure = m; }, nullptr,
                                            neverStop);
    Vxi11Client vxi;
    QObject::connect(&vxi, &Vxi11Client::error, [&](const QString &m) { failure = m; });
    // plainVxi goes straight to the RPC port; finding that port and creating a link stay outside
    // the timing for both sides.
    MinimalSocket plainSocket{connectTo(host, ports[0]), {}};
    MinimalVxi11 plainVxi{connectTo(host, ports[1]), 1, {}};
    if (!socket || !vxi.createLink(QString::fromStdString(host), "inst0", kLinkTimeoutMs, neverStop)
        || plainSocket.fd < 0 || plainVxi.fd < 0) {
        out << "the links did not open: " << failure << '\n';
        stopPeer();
        return 1;
    }
    // The index carries meaning from here on: r / 2 is the transport (raw socket, VXI-11) and r %
    // 2 is 0 for the program, 1 for the minimal reader. All four count the LF, so got can be
    // compared with bytes.
    const std::function<size_t()> readers[4] = {
        [&] { return size_t(socket->query(command).size()) + 1; }, // the LF was read too
        [&] { return plainSocket.query(command); },
        [&] { return size_t(vxi.query(command).size()) + 1; },
        [&] { return plainVxi.query(command); },
    };
    // A fresh process's first reply, before the allocator has settled on its sizes.
    long firstFaults[2];
    for (int t = 0; t < 2; ++t) {
        const long before = minorFaults();
        // Readers 0 and 2, the program's. Must precede the rounds, which would warm the memory.
        readers[2 * t]();
        firstFaults[t] = minorFaults() - before;
    }
    // Two schedules, each pair (program, minimal reader) alike in both: in turns, query by
    // query, each first in every other pair, so a load on the machine falls on both alike and
    // neither finds the caches as it left them; in runs, all of a round's queries of one reader
    // back to back (the first reader alternating by round), each finding its own memory warm.
    struct Figures
    {
        std::vector<double> ratios[2], seconds[4], faults[2];
        double best[4] = {1e9, 1e9, 1e9, 1e9};
    } figures[2];
    size_t got[4] = {};
    bool whole = true;
    for (int round = 0; round <= rounds; ++round) { // round 0 warms up
        for (int schedule = 0; schedule < 2; ++schedule) {
            std::vector<int> order;
            for (int i = 0; i < repeats; ++i) {
                for (int pair = 0; pair < 2; ++pair) {
                    // In turns, i = 0 gives 0, 1, 2, 3 and i = 1 gives 1, 0, 3, 2.
                    for (int k = 0; k < 2; ++k)
                        order.push_back(2 * pair + (k + (schedule == 0 ? i : round)) % 2);
                }
            }
            // Groups the same queries by transport, then by reader. With 20 repeats round 1 runs
            // reader 1 twenty times, then 0, 3 and 2; round 2 runs 0, 1, 2, 3.
            if (schedule == 1)
                std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
                    return x / 2 != y / 2 ? x < y : (x + round) % 2 < (y + round) % 2;
                });
            Figures &f = figures[schedule];
            double s[4] = {};
            long programFaults[2] = {};
            for (const int r : order) {
                const long before = minorFaults();
                const double t = secondsOf(readers[r], &got[r]);
                if (r % 2 == 0)
                    programFaults[r / 2] += minorFaults() - before;
                s[r] += t;
                f.best[r] = round > 0 ? std::min(f.best[r], t) : f.best[r];
                // Checked in the warm-up too; one short reply voids the result, since its time
                // would flatter its reader.
                whole = whole && got[r] == bytes;
            }
            if (round == 0)
                continue;
            for (int r = 0; r < 4; ++r)
                f.seconds[r].push_back(s[r]);
            for (int pair = 0; pair < 2; ++pair) {
                // Taken within a round, from sums over the same number of queries, so a
                // disturbance in one round spoils one ratio and the median passes over it.
                f.ratios[pair].push_back(s[2 * pair] / s[2 * pair + 1]);
                f.faults[pair].push_back(double(programFaults[pair]) / repeats);
            }
        }
    }
    ::close(plainSocket.fd);
    ::close(plainVxi.fd);
    vxi.destroyLink();
    stopPeer();
    if (!whole) {
        out << "a reader did not get the whole reply (" << got[0] << ' ' << got[1] << ' '
            << got[2] << ' ' << got[3] << " of " << bytes << " bytes) " << failure << '\n';
        return 1;
    }
    out << "reply " << bytes << " bytes, " << repeats << " reads per reader, schedule and round, "
        << rounds << " rounds; median of the rounds (ratio of the best single reads)\n";
    const char *const names[2] = {"raw socket", "VXI-11    "};
    const char *const schedules[2] = {"in turns", "in runs "};
    for (int pair = 0; pair < 2; ++pair) {
        for (int schedule = 0; schedule < 2; ++schedule) {
            const Figures &f = figures[schedule];
            const int p = 2 * pair, m = p + 1;
            const auto ms = [&](int r) {
                // The mean per reply in the median round. The ratio beside it is a median of
                // ratios, so it can differ from the quotient of the two printed times.
                return QString::number(1000 * median(f.seconds[r]) / repeats, 'f', 3);
            };
            out << names[pair] << ' ' << schedules[schedule] << "  program " << ms(p)
                << " ms  minimal " << ms(m) << " ms  ratio "
                << QString::number(median(f.ratios[pair]), 'f', 2) << " ("
                << QString::number(f.best[p] / f.best[m], 'f', 2) << ")  page faults per reply "
                << QString::number(median(f.faults[pair]), 'f', 0) << '\n';
        }
        out << names[pair] << " first reply of the process: " << firstFaults[pair]
            << " page faults\n";
    }
    out << "goal: ratios <= 1.5\n";
    return 0;
}
