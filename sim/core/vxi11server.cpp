/*
 * Serves the VXI-11 core channel by turning RPC calls into command lines for a session. A handler
 * keeps its connection's links, each with its own session, a buffer of unfinished input and a
 * buffer of unread replies. A write runs its complete commands before it returns and queues their
 * replies; later reads hand that queue out in pieces. Switches that make the server misbehave on
 * purpose sit behind a mutex and are copied when needed, so changing one affects connections that
 * are already open.
 */
#include "sim/core/vxi11server.h"

#include "sim/core/scpisession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <map>
#include <memory>

namespace sim {

namespace {

constexpr size_t kMaxDeviceName = 256;
constexpr size_t kMaxWriteData = rpc::kMaxRequestBytes;
// The longest a late reply is held back, so stopping the bench never waits on a client's value.
constexpr uint32_t kMaxLateReplyMs = 60000;

// An empty string is refused, so "inst" without a number is no device name. The cast is needed
// because isdigit() is undefined for negative char values.
bool allDigits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Nine digits allow at most 999999999, which fits the uint32_t fields that setFault() fills and
// keeps stoul() from throwing. On failure out is untouched.
bool parseSize(const std::string &value, size_t *out)
{
    if (!allDigits(value) || value.size() > 9)
        return false;
    *out = size_t(std::stoul(value));
    return true;
}

struct Link
{
    CommandSession session;
    std::string input;  // command bytes not yet ended by LF or END
    std::string output; // reply bytes not yet read
};

class CoreHandler : public RpcHandler
{
public:
    explicit CoreHandler(Vxi11Server &s) : server(s) {}

    // Program, version and procedure are checked in that order, before any argument is decoded. A
    // wrong version is answered with the supported range, whose two ends are the same here.
    rpc::Outcome handle(const rpc::Call &call) override
    {
        rpc::Outcome outcome;
        if (call.program != Vxi11Server::kProgram) {
            outcome.stat = rpc::AcceptStat::ProgUnavail;
            return outcome;
        }
        if (call.version != Vxi11Server::kVersion) {
            outcome.stat = rpc::AcceptStat::ProgMismatch;
            outcome.low = outcome.high = Vxi11Server::kVersion;
            return outcome;
        }
        xdr::Reader in(call.args);
        switch (call.procedure) {
        case Vxi11Server::kCreateLink: return createLink(in);
        case Vxi11Server::kDeviceWrite: return deviceWrite(in);
        case Vxi11Server::kDeviceRead: return deviceRead(in);
        case Vxi11Server::kDestroyLink: return destroyLink(in);
        case 13: // device_readstb: error, status byte
            return results({Vxi11Server::kErrNone, 0});
        case 14: case 15: case 16: case 17: case 18: case 19: case 20:
            return results({Vxi11Server::kErrNone}); // trigger, clear, remote, local, lock, unlock, srq: no-ops here
        case 22: // device_docmd: error, empty data
            return results({Vxi11Server::kErrNotSupported, 0});
        default:
            outcome.stat = rpc::AcceptStat::ProcUnavail;
            return outcome;
        }
    }

private:
    // Suits results made only of 32-bit words. An empty opaque is encoded as just its zero length,
    // so the pair {error, 0} also serves for device_docmd.
    static rpc::Outcome results(std::initializer_list<uint32_t> words)
    {
        rpc::Outcome outcome;
        for (uint32_t w : words)
            xdr::putU32(outcome.results, w);
        return outcome;
    }

    static rpc::Outcome garbage()
    {
        rpc::Outcome outcome;
        outcome.stat = rpc::AcceptStat::GarbageArgs;
        return outcome;
    }

    rpc::Outcome createLink(xdr::Reader &in)
    {
        // The arguments must be read in this order even when unused, since XDR carries no field
        // names. One ok() test after the last read covers them all, and nothing decoded is used
        // before it.
        in.u32(); // client id
        in.u32(); // lock device
        in.u32(); // lock time-out
        const std::string device = in.opaque(kMaxDeviceName);
        if (!in.ok())
            return garbage();
        const Vxi11Faults f = server.faults();
        if (f.rejectAllDevices || device == f.rejectDevice || !Vxi11Server::isDeviceKnown(device))
            return results({Vxi11Server::kErrDeviceNotAccessible, 0, 0, 0});
        const int lid = f.linkIdZero ? 0 : server.nextLinkId();
        // With the link-zero switch on, a second link on the same connection also gets id 0 and
        // replaces the first, along with its session and unread replies.
        links[lid] = Link{server.newSession(), {}, {}};
        // The third word is the abort port; zero is sent because no abort channel is offered.
        return results({Vxi11Server::kErrNone, uint32_t(lid), 0, Vxi11Server::kMaxRecvSize});
    }

    rpc::Outcome deviceWrite(xdr::Reader &in)
    {
        const uint32_t lid = in.u32();
        in.u32(); // I/O time-out
        in.u32(); // lock time-out
        const uint32_t flags = in.u32();
        const std::string data = in.opaque(kMaxWriteData);
        if (!in.ok())
            return garbage();
        auto it = links.find(int(lid));
        if (it == links.end())
            return results({Vxi11Server::kErrInvalidLink, 0});
        Link &link = it->second;
        // Data without END or a line feed waits here for the next write: "*ID" followed by "N?"
        // with END runs as "*IDN?".
        link.input += data;
        // END closes a command that came without a line feed.
        if ((flags & Vxi11Server::kFlagEnd) && !link.input.empty() && link.input.back() != '\n')
            link.input += '\n';
        // One write may carry several commands. "A\r\n\nB\n" runs A and then B, skipping the empty
        // line, and their replies queue up in that order.
        size_t lf;
        while ((lf = link.input.find('\n')) != std::string::npos) {
            std::string line = link.input.substr(0, lf);
            link.input.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            const CommandReply reply = link.session(line);
            // The connection is closed without answering the write, and commands still in the
            // buffer are not run.
            if (reply.drop) {
                rpc::Outcome hangUp;
                hangUp.noReply = true;
                hangUp.closeAfter = true;
                return hangUp;
            }
            if (reply.hasReply)
                link.output += reply.text + "\n";
        }
        // Reports the bytes received in this call, without counting a line feed added for END.
        return results({Vxi11Server::kErrNone, uint32_t(data.size())});
    }

    rpc::Outcome deviceRead(xdr::Reader &in)
    {
        const uint32_t lid = in.u32();
        const uint32_t requestSize = in.u32();
        const uint32_t ioTimeoutMs = in.u32();
        in.u32(); // lock time-out
        in.u32(); // flags
        in.u32(); // termination character
        if (!in.ok())
            return garbage();
        auto it = links.find(int(lid));
        if (it == links.end())
            return readResult(Vxi11Server::kErrInvalidLink, 0, {});
        Link &link = it->second;
        const Vxi11Faults f = server.faults();
        if (f.readError != 0) {
            // Waiting replies are discarded with the error, so they cannot turn up in a later
            // read.
            link.output.clear();
            return readResult(f.readError, 0, {});
        }
        // Commands complete inside DEVICE_WRITE, so an empty buffer will stay empty.
        if (link.output.empty() && !f.noEnd) {
            // A client time-out of 2000 ms with a late reply of 500 ms sleeps 2500 ms. The sum is
            // made in 64 bits so that a huge time-out cannot wrap round to a short wait before the
            // cap applies.
            if (f.lateReplyMs > 0) {
                // As an instrument that waits out the client's I/O time-out before saying so.
                const uint64_t wait = std::min<uint64_t>(uint64_t(ioTimeoutMs) + f.lateReplyMs, kMaxLateReplyMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
            return readResult(Vxi11Server::kErrIoTimeout, 0, {});
        }

        // A request size of zero asks for everything. With 10 bytes queued and a size of 4, three
        // reads return 4, 4 and 2 bytes, and only the last reports END. A readChunk of 3 would cut
        // the same reads to 3, 3, 3 and 1.
        size_t chunk = requestSize == 0 ? link.output.size() : requestSize;
        if (f.readChunk != 0)
            chunk = std::min(chunk, f.readChunk);
        const size_t take = std::min(chunk, link.output.size());
        const std::string data = link.output.substr(0, take);
        link.output.erase(0, take);
        uint32_t reason;
        // Here END is never reported. A full piece gives the request-size reason and a short one
        // gives 0, so 7 bytes against a request of 100 come back with no reason at all.
        if (f.noEnd)
            reason = take == chunk ? Vxi11Server::kReasonRequestSize : 0;
        else
            reason = link.output.empty() ? Vxi11Server::kReasonEnd : Vxi11Server::kReasonRequestSize;
        return readResult(Vxi11Server::kErrNone, reason, data);
    }

    // Error, reason and data must go out in this order. The data needs putOpaque() for its length
    // and padding, so results() cannot be used.
    static rpc::Outcome readResult(uint32_t error, uint32_t reason, const std::string &data)
    {
        rpc::Outcome outcome;
        xdr::putU32(outcome.results, error);
        xdr::putU32(outcome.results, reason);
        xdr::putOpaque(outcome.results, data);
        return outcome;
    }

    rpc::Outcome destroyLink(xdr::Reader &in)
    {
        const uint32_t lid = in.u32();
        if (!in.ok())
            return garbage();
        // Erasing the link also drops its unread output, and destroying the same id again reports
        // an invalid link.
        const bool known = links.erase(int(lid)) > 0;
        return results({known ? Vxi11Server::kErrNone : Vxi11Server::kErrInvalidLink});
    }

    Vxi11Server &server;
    std::map<int, Link> links; // this connection's links
};

} // namespace

// The bench is captured by reference and must outlive the factory and its sessions.
CommandSessionFactory benchSessions(Bench &bench)
{
    return [&bench] {
        // Shared ownership makes the returned function copyable, as std::function requires; copies
        // then use the same session and error queue.
        auto session = std::make_shared<ScpiSession>(bench, "vxi11");
        return [session](const std::string &line) {
            const Response r = session->handle(line);
            return CommandReply{r.drop, r.hasReply, r.text};
        };
    };
}

// Both callbacks capture this. The second reads the switches each time it is called, so wire
// shaping follows later changes.
Vxi11Server::Vxi11Server(CommandSessionFactory f)
    : factory(std::move(f)),
      tcp([this] { return std::make_unique<CoreHandler>(*this); },
          [this] {
              const Vxi11Faults f = faults();
              return WireShaping{f.fragmentSize, f.trickle};
          })
{
}

bool Vxi11Server::listen(const std::string &address, uint16_t port, std::string *error)
{
    return tcp.listen(address, port, error);
}

// Zero is the port mapper's usual answer for a service that is not registered.
uint16_t Vxi11Server::registeredPort(uint32_t program, uint32_t version, uint32_t protocol) const
{
    if (program != kProgram || version != kVersion || protocol != kProtocolTcp)
        return 0;
    return faults().unregistered ? 0 : port();
}

// Accepts "inst0" and "7,16". Refuses "gpib0,16", because the bus must be numeric, and "7,16,1",
// because everything after the first comma must be digits.
bool Vxi11Server::isDeviceKnown(const std::string &name)
{
    // "inst<n>" as VXI-11 clients name the instrument, "<bus>,<address>" as SICL-LAN does.
    if (name.compare(0, 4, "inst") == 0 && allDigits(name.substr(4)))
        return true;
    const size_t comma = name.find(',');
    return comma != std::string::npos && allDigits(name.substr(0, comma))
        && allDigits(name.substr(comma + 1));
}

// False means an unknown name or an unsuitable value, and the switches stay as they were. Zero is
// refused for the sizes and the delay because it stands for "off" there.
bool Vxi11Server::setFault(const std::string &name, const std::string &value, bool hasValue)
{
    std::lock_guard<std::mutex> lock(faultsMutex);
    Vxi11Faults &f = switches;
    size_t number = 0;
    if (name == "vxi11-unregistered" && !hasValue) {
        f.unregistered = true;
    } else if (name == "vxi11-unknown-device") {
        // Both fields are written each time, so the latest form wins: naming one device ends the
        // refusal of all others.
        f.rejectAllDevices = !hasValue;
        f.rejectDevice = hasValue ? value : std::string();
    } else if (name == "vxi11-link-zero" && !hasValue) {
        f.linkIdZero = true;
    } else if (name == "vxi11-read-chunk" && parseSize(value, &number) && number > 0) {
        f.readChunk = number;
    } else if (name == "vxi11-no-end" && !hasValue) {
        f.noEnd = true;
    } else if (name == "vxi11-read-error") {
        if (hasValue && !parseSize(value, &number))
            return false;
        // Without a value the I/O time-out error is used. An explicit 0 switches the error off,
        // since deviceRead() tests for a nonzero code.
        f.readError = hasValue ? uint32_t(number) : kErrIoTimeout;
    } else if (name == "vxi11-fragments" && parseSize(value, &number) && number > 0) {
        f.fragmentSize = number;
    } else if (name == "vxi11-trickle" && !hasValue) {
        f.trickle = true;
    } else if (name == "vxi11-late-reply" && parseSize(value, &number) && number > 0) {
        f.lateReplyMs = uint32_t(std::min<size_t>(number, kMaxLateReplyMs));
    } else {
        return false;
    }
    return true;
}

void Vxi11Server::clearFaults()
{
    std::lock_guard<std::mutex> lock(faultsMutex);
    switches = Vxi11Faults();
}

// Returning a copy gives the caller one consistent set and frees the mutex at once. A late read
// may sleep for up to a minute, and setFault() must not wait for it.
Vxi11Faults Vxi11Server::faults() const
{
    std::lock_guard<std::mutex> lock(faultsMutex);
    return switches;
}

} // namespace sim
