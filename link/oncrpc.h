#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QTcpSocket;

// ONC RPC v2 over record-marked TCP and the portmapper's GETPORT over UDP: only what the
// VXI-11 core client needs (AUTH_NULL, one call outstanding, no retransmission).
namespace oncrpc {

constexpr quint32 RpcVersion = 2;
constexpr quint32 Vxi11CoreProgram = 395183;
constexpr quint32 Vxi11CoreVersion = 1;
constexpr quint32 PortmapperProgram = 100000;
constexpr quint32 PortmapperVersion = 2;
constexpr quint32 PortmapperGetPort = 3;
constexpr quint16 PortmapperPort = 111;
constexpr quint32 ProtocolTcp = 6;
constexpr quint32 MsgCall = 0;
constexpr quint32 MsgReply = 1;
constexpr quint32 MsgAccepted = 0;
constexpr quint32 AcceptSuccess = 0;
constexpr quint32 AuthNull = 0;
constexpr quint32 LastFragmentBit = 0x80000000u;
constexpr int FragmentBudget = 4096;

// Largest record body we accept from a peer. The largest legitimate reply is 64 DEVICE_READ
// chunks of 65536 bytes (4 MiB) plus headers; the fragment length comes from the peer and
// must never decide how much we buffer.
constexpr int MaxReplyBytes = 16 * 1024 * 1024;

void appendXdrUInt(QByteArray &buffer, quint32 value);
void appendXdrOpaque(QByteArray &buffer, const QByteArray &bytes);
// False when `bytes` does not hold the whole word at `offset`.
bool readXdrUInt(const QByteArray &bytes, qint64 offset, quint32 *value);

QByteArray buildCallMessage(quint32 xid, quint32 program, quint32 version, quint32 procedure,
                            const QByteArray &arguments);
// One record of one fragment, marked last.
QByteArray frameRecord(const QByteArray &message);

// Collects one reply record from the bytes of a TCP stream, as they arrive.
class RecordReader
{
public:
    enum class State { NeedMore, Complete, TooLarge };

    State feed(const QByteArray &bytes);
    State state() const { return current; }
    const QByteArray &body() const { return collected; }
    int leftover() const { return int(pending.size()); }

private:
    State advance();

    QByteArray pending;   // stream bytes not yet consumed
    QByteArray collected; // fragment bytes so far
    int fragments = 0;
    State current = State::NeedMore;
};

// Header checks of an accepted, successful reply to `xid`; on success `results` holds what
// follows the header words the body has.
bool checkReplyHeader(const QByteArray &body, quint32 xid, QByteArray *results);

QByteArray buildGetPortRequest(quint32 xid);

struct GetPortResult
{
    enum Status { Port, TimedOut, NotRegistered } status = TimedOut;
    quint16 port = 0;
};
GetPortResult parseGetPortReply(const QByteArray &datagram);

// One call to the VXI-11 core program on a connected socket. Every wait uses the full time-out.
bool rpcCall(QTcpSocket *socket, int xid, int procedure, const QByteArray &arguments,
             int timeoutMs, QByteArray *results);
GetPortResult pmapGetPort(const QString &host, int xid, int timeoutMs);

} // namespace oncrpc
