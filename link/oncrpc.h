#pragma once

#include "link/linkwait.h"
#include "link/reply.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

class QIODevice;
class QTcpSocket;

// ONC RPC v2 over record-marked TCP and the portmapper's GETPORT over UDP: only what the
// VXI-11 core client needs (AUTH_NULL, one call outstanding, no retransmission).
namespace oncrpc {

constexpr quint32 kRpcVersion = 2;
constexpr quint32 kVxi11CoreProgram = 395183;
constexpr quint32 kVxi11CoreVersion = 1;
constexpr quint32 kPortmapperProgram = 100000;
constexpr quint32 kPortmapperVersion = 2;
constexpr quint32 kPortmapperGetPort = 3;
constexpr quint16 kPortmapperPort = 111;
constexpr quint32 kProtocolTcp = 6;
constexpr quint32 kMsgCall = 0;
constexpr quint32 kMsgReply = 1;
constexpr quint32 kMsgAccepted = 0;
constexpr quint32 kMsgDenied = 1;
constexpr quint32 kAcceptSuccess = 0;
constexpr quint32 kAuthNull = 0;
constexpr quint32 kLastFragmentBit = 0x80000000u;
constexpr int kFragmentBudget = 4096;

// An opaque_auth body is at most 400 bytes (RFC 5531); a longer verifier is malformed.
constexpr quint32 kMaxAuthBytes = 400;
// Largest record body we accept: a whole reply's data plus its headers. The fragment length
// comes from the peer and must never decide how much we buffer.
constexpr qint64 kMaxRecordBytes = kMaxReplyBytes + 1024;
// Calls whose replies a time-out left unread: their late replies are recognised and dropped.
// More than a few in a row means the instrument is gone, and older ones are forgotten.
constexpr int kUnansweredMemory = 16;

void appendXdrUInt(QByteArray &buffer, quint32 value);
void appendXdrOpaque(QByteArray &buffer, const QByteArray &bytes);
// False when `bytes` does not hold the whole word at `offset`.
bool readXdrUInt(const QByteArray &bytes, qint64 offset, quint32 *value);

QByteArray buildCallMessage(quint32 xid, quint32 program, quint32 version, quint32 procedure,
                            const QByteArray &arguments);
// One record of one fragment, marked last.
QByteArray frameRecord(const QByteArray &message);

// Collects one reply record from the bytes of a TCP stream, as they arrive, straight into the
// body: the fragment bytes are copied once.
class RecordReader
{
public:
    enum class State { NeedMore, Complete, TooLarge };

    // Takes what the record needs from `bytes`; the rest is kept as leftover.
    State feed(const QByteArray &bytes);
    // Reads from `device` only what this record needs, never past its end.
    State readFrom(QIODevice &device);
    State state() const { return current; }
    const QByteArray &body() const { return collected; }
    int leftover() const { return int(pending.size()); }
    // Hands the complete body over and starts the next record.
    QByteArray takeBody();
    void reset();

private:
    template <typename Source> State pull(Source &source);

    QByteArray pending;   // feed(): stream bytes not yet consumed
    QByteArray collected; // fragment bytes so far
    char mark[4] = {};
    int markBytes = 0;      // of the current fragment's mark
    qint64 fragmentLeft = 0; // bytes of the current fragment still to come
    bool lastFragment = false;
    int fragments = 0;
    State current = State::NeedMore;
};

// Header checks of an accepted, successful reply to `xid`, the verifier skipped by its length;
// on success `resultsOffset` is where the procedure results start. `why` names a failure.
bool checkReplyHeader(const QByteArray &body, quint32 xid, int *resultsOffset,
                      QString *why = nullptr);

QByteArray buildGetPortRequest(quint32 xid);

struct GetPortResult
{
    // Refused: the host answered that nothing listens on the portmapper's port. OtherCall: a
    // datagram for another transaction, to be skipped. Rejected: a reply to this call that is
    // not a usable answer (`why` says how).
    enum Status { Port, TimedOut, NotRegistered, Refused, OtherCall, Rejected } status = TimedOut;
    quint16 port = 0;
    QString why;
};
GetPortResult parseGetPortReply(const QByteArray &datagram, quint32 xid);

// One connection's record stream, kept between calls: a record a time-out cut off is finished
// by the next call, and late replies to timed-out calls are known by their xid.
struct RpcConnection
{
    explicit RpcConnection(QTcpSocket *s) : socket(s) {}
    void reset();

    QTcpSocket *socket;
    RecordReader reader;
    QVector<quint32> unanswered;
    LinkStop stop; // while a link is being opened: ends a call's waits early
};

struct RpcReply
{
    enum Failure { None, Exchange, Malformed, TooLarge, PastDeadline } failure = None;
    QString why;          // for Malformed
    QByteArray body;      // the whole record body
    int resultsOffset = 0; // where the procedure results start in `body`
};

// One call to the VXI-11 core program on a connected socket. Each wait uses the full time-out,
// the whole call at most replyDeadlineMs of it. Late replies to earlier calls are dropped.
bool rpcCall(RpcConnection &connection, quint32 xid, int procedure, const QByteArray &arguments,
             int timeoutMs, RpcReply *reply);
// A stop ends the wait early, as a time-out (TimedOut).
GetPortResult pmapGetPort(const QString &host, quint32 xid, int timeoutMs, const LinkStop &stop = LinkStop());

} // namespace oncrpc
