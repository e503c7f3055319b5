/*
 * ONC RPC client code for a VXI-11 link: it encodes calls as big-endian XDR words, reassembles
 * replies from record-marked TCP fragments and checks their headers before results are read.
 * pmapGetPort asks the portmapper over UDP for the core program's TCP port; rpcCall then runs one
 * call at a time over a connected TCP socket. The RpcConnection carries state from call to call: a
 * half-read record stays in its reader, and the xids of failed calls are remembered so that their
 * late replies can be dropped.
 */
#include "link/oncrpc.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>

namespace oncrpc {

void appendXdrUInt(QByteArray &buffer, quint32 value)
{
    char word[4];
    qToBigEndian(value, word);
    buffer.append(word, 4);
}

// Length word, bytes, then zeros up to a multiple of four; the length counts the bytes without the
// padding. Five bytes give 4 + 5 + 3 = 12, and the outer % 4 keeps a multiple of four from getting
// four extra zeros.
void appendXdrOpaque(QByteArray &buffer, const QByteArray &bytes)
{
    appendXdrUInt(buffer, quint32(bytes.size()));
    buffer.append(bytes);
    buffer.append((4 - bytes.size() % 4) % 4, '\0');
}

// Leaves *value untouched when fewer than four bytes remain at the offset. The 64-bit offset lets
// callers pass a sum built from a length in the message without it wrapping.
bool readXdrUInt(const QByteArray &bytes, qint64 offset, quint32 *value)
{
    if (offset < 0 || offset + 4 > bytes.size())
        return false;
    *value = qFromBigEndian<quint32>(bytes.constData() + offset);
    return true;
}

QByteArray buildCallMessage(quint32 xid, quint32 program, quint32 version, quint32 procedure,
                            const QByteArray &arguments)
{
    QByteArray message;
    // Ten header words of four bytes: six for the call itself, then an empty credential and an
    // empty verifier, each a flavour and a zero length.
    message.reserve(40 + arguments.size());
    for (quint32 word : {xid, kMsgCall, kRpcVersion, program, version, procedure,
                         kAuthNull, 0u, kAuthNull, 0u})
        appendXdrUInt(message, word);
    message.append(arguments);
    return message;
}

QByteArray frameRecord(const QByteArray &message)
{
    QByteArray record;
    record.reserve(4 + message.size());
    // The whole message goes out as one fragment, so its mark is the last-fragment bit combined
    // with the size. This framing is for TCP; the UDP request is sent without it.
    appendXdrUInt(record, kLastFragmentBit | quint32(message.size()));
    record.append(message);
    return record;
}

namespace {

// What RecordReader::pull reads from: bytes kept by feed(), or a socket.
struct MemorySource
{
    const QByteArray &bytes;
    qint64 position = 0;
    qint64 available() const { return bytes.size() - position; }
    qint64 read(char *out, qint64 n)
    {
        n = qMin(n, available());
        std::memcpy(out, bytes.constData() + position, size_t(n));
        position += n;
        return n;
    }
};

struct DeviceSource
{
    QIODevice &device;
    qint64 available() const { return device.bytesAvailable(); }
    // A device error (-1) counts as nothing read, so it cannot lower the byte counts in pull; the
    // caller notices the lost link in its next wait.
    qint64 read(char *out, qint64 n) { return qMax<qint64>(0, device.read(out, n)); }
};

} // namespace

// Takes what the source has now and returns NeedMore when it runs dry, even in the middle of a
// mark or fragment. markBytes, fragmentLeft and collected hold the position, so the next call
// resumes there. Once the state is Complete or TooLarge nothing more is read until reset().
template <typename Source> RecordReader::State RecordReader::pull(Source &source)
{
    while (current == State::NeedMore) {
        if (markBytes < 4) {
            // The mark itself may arrive in pieces: with 3 bytes held, only the missing one is
            // asked for.
            markBytes += int(source.read(mark + markBytes, 4 - markBytes));
            if (markBytes < 4)
                return current;
            const quint32 word = qFromBigEndian<quint32>(mark);
            fragmentLeft = word & ~kLastFragmentBit;
            lastFragment = word & kLastFragmentBit;
            // Judged on the mark alone, before waiting for any of the fragment's bytes.
            if (collected.size() + fragmentLeft > kMaxRecordBytes)
                return current = State::TooLarge;
        }
        const qint64 take = qMin(fragmentLeft, source.available());
        if (take > 0) {
            const qint64 old = collected.size();
            collected.resize(int(old + take));
            const qint64 got = source.read(collected.data() + old, take);
            // Cut back to what was really read, so a short read leaves no uninitialised bytes in
            // the body.
            collected.resize(int(old + got));
            fragmentLeft -= got;
        }
        if (fragmentLeft > 0)
            return current;
        // The fragment is finished, so the next round starts on a new mark. A fragment of length 0
        // also gets here and counts, which is why the budget ends a run of empty fragments that
        // the size limit would never stop.
        markBytes = 0;
        ++fragments;
        if (lastFragment || fragments >= kFragmentBudget)
            current = State::Complete;
    }
    return current;
}

RecordReader::State RecordReader::feed(const QByteArray &bytes)
{
    if (current != State::NeedMore)
        return current;
    pending.append(bytes);
    MemorySource source{pending};
    pull(source);
    // Bytes after a completed record stay in pending, and reset() does not clear them: they are
    // the start of the next record.
    pending.remove(0, int(source.position));
    return current;
}

RecordReader::State RecordReader::readFrom(QIODevice &device)
{
    DeviceSource source{device};
    return pull(source);
}

QByteArray RecordReader::takeBody()
{
    // The swap hands over the bytes without copying, and the reset makes the reader ready for the
    // next record. Calling this before the state is Complete would discard the progress on a
    // partial record.
    QByteArray body;
    body.swap(collected);
    reset();
    return body;
}

void RecordReader::reset()
{
    collected.clear();
    markBytes = 0;
    fragmentLeft = 0;
    lastFragment = false;
    fragments = 0;
    current = State::NeedMore;
}

// Checks the words in the order they lie in the message, since where the accept status sits
// depends on the verifier's length. resultsOffset must not be null and is written only on success;
// why may be null. The offset can equal the body's size when a reply carries no results, so
// results still need bounds-checked reads.
bool checkReplyHeader(const QByteArray &body, quint32 xid, int *resultsOffset, QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    quint32 replyXid = 0, type = 0, status = 0, flavour = 0, verifierLength = 0, accept = 0;
    if (!readXdrUInt(body, 0, &replyXid) || !readXdrUInt(body, 4, &type))
        return fail(QStringLiteral("reply of %1 bytes").arg(body.size()));
    if (replyXid != xid)
        return fail(QStringLiteral("reply to xid %1, not %2").arg(QString::number(replyXid), QString::number(xid)));
    if (type != kMsgReply)
        return fail(QStringLiteral("message type %1, not a reply").arg(type));
    if (!readXdrUInt(body, 8, &status))
        return fail(QStringLiteral("reply of %1 bytes").arg(body.size()));
    if (status != kMsgAccepted)
        return fail(status == kMsgDenied ? QStringLiteral("call denied")
                                        : QStringLiteral("reply status %1").arg(status));
    if (!readXdrUInt(body, 12, &flavour) || !readXdrUInt(body, 16, &verifierLength))
        return fail(QStringLiteral("reply of %1 bytes").arg(body.size()));
    if (verifierLength > kMaxAuthBytes)
        return fail(QStringLiteral("verifier of %1 bytes").arg(verifierLength));
    // The verifier is padded to whole words: a length of 5 takes 8 bytes, which puts the accept
    // status at 28 and the results at 32.
    const qint64 acceptAt = 20 + (qint64(verifierLength) + 3) / 4 * 4;
    if (!readXdrUInt(body, acceptAt, &accept))
        return fail(QStringLiteral("reply of %1 bytes").arg(body.size()));
    if (accept != kAcceptSuccess)
        return fail(QStringLiteral("accept status %1").arg(accept));
    *resultsOffset = int(acceptAt + 4);
    return true;
}

QByteArray buildGetPortRequest(quint32 xid)
{
    QByteArray mapping;
    for (quint32 word : {kVxi11CoreProgram, kVxi11CoreVersion, kProtocolTcp, 0u})
        appendXdrUInt(mapping, word);
    return buildCallMessage(xid, kPortmapperProgram, kPortmapperVersion, kPortmapperGetPort, mapping);
}

GetPortResult parseGetPortReply(const QByteArray &datagram, quint32 xid)
{
    GetPortResult result;
    quint32 replyXid = 0;
    // Tested before the header check, which would also fail on a foreign xid, so that the caller
    // can keep waiting for its own answer. A datagram too short for an xid falls through to that
    // check.
    if (readXdrUInt(datagram, 0, &replyXid) && replyXid != xid) {
        result.status = GetPortResult::OtherCall;
        return result;
    }
    int resultsOffset = 0;
    QString why;
    quint32 port = 0;
    if (!checkReplyHeader(datagram, xid, &resultsOffset, &why)) {
        // Too short to say anything is what the portmapper of a host without the program does.
        const bool tooShort = why.startsWith(QLatin1String("reply of"));
        // The choice hangs on the wording in checkReplyHeader: only its messages for a truncated
        // reply begin with "reply of", so changing that text changes the status given here.
        result.status = tooShort ? GetPortResult::NotRegistered : GetPortResult::Rejected;
        if (!tooShort)
            result.why = why;
        return result;
    }
    if (!readXdrUInt(datagram, resultsOffset, &port) || port == 0) {
        result.status = GetPortResult::NotRegistered;
        return result;
    }
    if (port > 65535) {
        result.status = GetPortResult::Rejected;
        result.why = QStringLiteral("port %1 out of range").arg(port);
        return result;
    }
    result.status = GetPortResult::Port;
    result.port = quint16(port);
    return result;
}

// For a new stream: a partial record or old xids from the previous connection would be matched
// against unrelated bytes.
void RpcConnection::reset()
{
    reader.reset();
    unanswered.clear();
}

namespace {

bool debugEnabled()
{
    // Being set is enough, whatever the value, even an empty one.
    return qEnvironmentVariableIsSet("VXI11_DEBUG");
}

bool sendRecord(QTcpSocket *socket, const QByteArray &record, int timeoutMs)
{
    if (socket->state() != QAbstractSocket::ConnectedState
        || socket->write(record) != record.size())
        return false;
    socket->flush(); // hands the call to the kernel now; a wait only for what it did not take
    while (socket->bytesToWrite() > 0) {
        // The time-out applies to each wait, so a peer that keeps taking a little can stretch the
        // send beyond timeoutMs.
        if (!socket->waitForBytesWritten(timeoutMs))
            return false;
    }
    return true;
}

// Waits for one whole record within the call's deadline; false on a time-out or a lost link.
RpcReply::Failure receiveRecord(RpcConnection &c, int timeoutMs, const QElapsedTimer &clock)
{
    const qint64 deadline = replyDeadlineMs(timeoutMs);
    // Reads before waiting, because waitReadyRead reports new data only and bytes already buffered
    // would otherwise sit unnoticed. A record cut off by a time-out stays in the reader and is
    // completed during a later call.
    while (c.reader.readFrom(*c.socket) == RecordReader::State::NeedMore) {
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0)
            return RpcReply::PastDeadline;
        // One silent stretch is limited to timeoutMs, the whole reply to the deadline. A stop also
        // ends the wait and is reported as Exchange while the deadline has not passed.
        if (!waitReadyRead(*c.socket, int(qMin<qint64>(timeoutMs, left)), c.stop))
            return clock.elapsed() >= deadline ? RpcReply::PastDeadline : RpcReply::Exchange;
    }
    return c.reader.state() == RecordReader::State::TooLarge ? RpcReply::TooLarge
                                                               : RpcReply::None;
}

void rememberUnanswered(RpcConnection &c, quint32 xid)
{
    // The oldest xid goes first once the list is over kUnansweredMemory; a reply to a forgotten
    // call is then judged Malformed.
    c.unanswered.append(xid);
    if (c.unanswered.size() > kUnansweredMemory)
        c.unanswered.removeFirst();
}

} // namespace

bool rpcCall(RpcConnection &c, quint32 xid, int procedure, const QByteArray &arguments,
             int timeoutMs, RpcReply *reply)
{
    *reply = RpcReply();
    QElapsedTimer clock;
    // Started before the send, so the time spent sending counts against the reply's deadline, and
    // dropped late replies do not extend it.
    clock.start();
    const QByteArray record = frameRecord(
        buildCallMessage(xid, kVxi11CoreProgram, kVxi11CoreVersion, quint32(procedure), arguments));
    if (!sendRecord(c.socket, record, timeoutMs)) {
        // Part of the record may have gone out before the failure, so a reply to it is still
        // possible.
        rememberUnanswered(c, xid);
        reply->failure = RpcReply::Exchange;
        return false;
    }

    for (;;) {
        reply->failure = receiveRecord(c, timeoutMs, clock);
        if (reply->failure == RpcReply::TooLarge) {
            // The rest of that fragment would still be coming: the stream cannot be resynchronised.
            c.socket->abort();
            c.reset();
            return false;
        }
        if (reply->failure != RpcReply::None) {
            rememberUnanswered(c, xid);
            return false;
        }
        reply->body = c.reader.takeBody();
        if (debugEnabled())
            qWarning("rpcCall proc=%u body=%d leftover=%d", unsigned(procedure),
                     int(reply->body.size()), int(c.socket->bytesAvailable()));
        // Say call 7 timed out and call 8 is waiting: a reply with xid 7 is in the list, is
        // removed and skipped, and the loop reads on. An xid that is neither 8 nor in the list
        // leaves the loop and fails the header check.
        quint32 replyXid = 0;
        // A late reply to a call that timed out: read, dropped, and this call waits on.
        if (readXdrUInt(reply->body, 0, &replyXid) && replyXid != xid
            && c.unanswered.removeOne(replyXid))
            continue;
        break;
    }
    if (!checkReplyHeader(reply->body, xid, &reply->resultsOffset, &reply->why)) {
        reply->failure = RpcReply::Malformed;
        return false;
    }
    return true;
}

GetPortResult pmapGetPort(const QString &host, quint32 xid, int timeoutMs, const LinkStop &stop)
{
    // Returned with no status set when nothing usable came back, so a default-constructed
    // GetPortResult has to mean a time-out.
    GetPortResult timedOut;
    const QHostAddress address(host);
    QUdpSocket socket;
    const QByteArray request = buildGetPortRequest(xid);
    if (!address.isNull()) {
        // Connected, so a host without a portmapper answers "port unreachable" at once.
        socket.connectToHost(address, kPortmapperPort);
    }
    if (address.isNull() || !socket.waitForConnected(timeoutMs)
        || socket.write(request) != request.size()) {
        // Nothing went out, but the attempt still costs its wait, as for a silent host.
        sleepUnlessStopped(timeoutMs, stop);
        return timedOut;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !waitReadyRead(socket, int(left), stop)) {
            // On a connected UDP socket the host's "port unreachable" shows up as a refused
            // connection, either in the wait or in the read below, so both places look for it.
            if (socket.error() == QAbstractSocket::ConnectionRefusedError) {
                GetPortResult refused;
                refused.status = GetPortResult::Refused;
                return refused;
            }
            return timedOut;
        }
        const QNetworkDatagram datagram = socket.receiveDatagram(65535);
        if (socket.error() == QAbstractSocket::ConnectionRefusedError) {
            GetPortResult refused;
            refused.status = GetPortResult::Refused;
            return refused;
        }
        const GetPortResult result =
            parseGetPortReply(datagram.isValid() ? datagram.data() : QByteArray(), xid);
        // Only an answer to another xid keeps the loop waiting, within the same timeoutMs. An
        // invalid datagram is parsed as empty and so ends as NotRegistered.
        if (result.status != GetPortResult::OtherCall)
            return result;
    }
}

} // namespace oncrpc
