/*
 * Carries SCPI commands and replies over VXI-11, each step being an ONC RPC call. createLink asks
 * the port mapper for the core channel's port, connects to it and obtains the link id that later
 * calls send along. deviceWrite sends one command, and deviceRead gathers chunks until the
 * instrument marks the end; query joins the two. Calls share one connection and take their ids
 * from one counter. Except for the farewell in destroyLink, they go through call, which turns an
 * RPC failure into an error signal.
 */
#include "link/vxi11client.h"

#include "link/oncrpc.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

using oncrpc::appendXdrOpaque;
using oncrpc::appendXdrUInt;
using oncrpc::readXdrUInt;

namespace {

bool debugEnabled()
{
    return qEnvironmentVariableIsSet("VXI11_DEBUG");
}

} // namespace

// The results are three 4-byte words (error, reason, data length) followed by the data. Parsing
// stops at the first word that is missing, and position tells how far it came.
DeviceReadResult parseDeviceReadResults(const QByteArray &results, int offset)
{
    DeviceReadResult parsed;
    quint32 word = 0;
    if (!readXdrUInt(results, offset, &word))
        return parsed;
    parsed.hasError = word != 0;
    parsed.error = word;
    parsed.position = 4;
    // After a device error the remaining words are not read, so reason stays 0 and chunk empty.
    if (parsed.hasError || !readXdrUInt(results, offset + 4, &parsed.reason))
        return parsed;
    parsed.position = 8;
    quint32 length = 0;
    if (!readXdrUInt(results, offset + 8, &length))
        return parsed;
    parsed.position = 12;
    // 64-bit arithmetic: the length is the peer's and may be near 2^32.
    const qint64 dataLength = length;
    // If fewer bytes are there than announced, chunk stays empty and position stays at 12, so
    // partial data is never passed on.
    if (offset + 12 + dataLength <= results.size()) {
        parsed.chunk = QByteArray::fromRawData(results.constData() + offset + 12, int(dataLength));
        // XDR fills opaque data up to a multiple of 4: for 5 bytes, 12 + 5 + 3 = 20; for 8 bytes
        // the fill is 0, which also gives 20.
        parsed.position = 12 + dataLength + (4 - dataLength % 4) % 4;
    }
    return parsed;
}

// connection is built from socket, so socket must stay declared before it in the class. As a child
// of this object, the socket is deleted with it.
Vxi11Client::Vxi11Client(QObject *parent)
    : QObject(parent), socket(new QTcpSocket(this)), connection(socket)
{
}

Vxi11Client::~Vxi11Client() = default;

// Each call takes a fresh transaction id. On false an error has already been emitted, so callers
// just return.
bool Vxi11Client::call(const char *name, int procedure, const QByteArray &arguments, int timeout,
                       oncrpc::RpcReply *reply)
{
    if (oncrpc::rpcCall(connection, quint32(nextXid++), procedure, arguments, timeout, reply))
        return true;
    const QString what = QString::fromLatin1(name);
    switch (reply->failure) {
    case oncrpc::RpcReply::TooLarge:
        emit error(QStringLiteral("%1 reply record larger than %2 bytes")
                       .arg(what, QString::number(oncrpc::kMaxRecordBytes)));
        break;
    case oncrpc::RpcReply::PastDeadline:
        emit error(QStringLiteral("%1 reply not complete within %2 ms")
                       .arg(what, QString::number(replyDeadlineMs(timeout))));
        break;
    default:
        // The exact cause goes only to the debug log; users get the general message.
        if (debugEnabled() && !reply->why.isEmpty())
            qWarning("rpcCall proc=%d refused: %s", procedure, qPrintable(reply->why));
        emit error(QStringLiteral("%1 RPC failed").arg(what));
        break;
    }
    return false;
}

bool Vxi11Client::connected() const
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

// Steps in order: port lookup over UDP, TCP connect, CREATE_LINK. A failing step emits error and
// ends the attempt. timeoutMs is kept and also governs the later reads and writes.
bool Vxi11Client::createLink(const QString &host, const QString &device, int timeout, const LinkStop &stop)
{
    timeoutMs = timeout;
    // Whatever an earlier link left on the socket is dropped first, so its late replies cannot be
    // taken for answers to the new calls.
    socket->abort();
    connection.reset();
    connection.stop = stop;
    // Its destructor runs at every return below, so no path leaves the stop set. It holds a
    // reference to connection.stop, not a copy, for that reason.
    struct Unasked // the link's later calls are never given up on a stop
    {
        LinkStop &check;
        ~Unasked() { check = LinkStop(); }
    } unasked{connection.stop};

    const oncrpc::GetPortResult port = oncrpc::pmapGetPort(host, quint32(nextXid++), timeoutMs, stop);
    switch (port.status) {
    case oncrpc::GetPortResult::Port: break;
    case oncrpc::GetPortResult::TimedOut:
    case oncrpc::GetPortResult::OtherCall:
    case oncrpc::GetPortResult::Refused: // the same outcome, only without the wait
        emit error(QStringLiteral("GETPORT (UDP) timed out"));
        return false;
    case oncrpc::GetPortResult::NotRegistered:
        emit error(QStringLiteral("VXI-11 core program not registered (port 0)"));
        return false;
    case oncrpc::GetPortResult::Rejected:
        emit error(QStringLiteral("GETPORT (UDP) reply rejected: %1").arg(port.why));
        return false;
    }

    QString why;
    if (!connectSocket(*socket, QHostAddress(host), port.port, timeoutMs, stop, &why)) {
        emit error(QStringLiteral("connect VXI-11 core port %1: %2").arg(QString::number(port.port), why));
        return false;
    }

    QByteArray arguments;
    appendXdrUInt(arguments, kClientId);
    appendXdrUInt(arguments, 0); // no lock
    // The lock time-out field is part of the arguments even though no lock is requested.
    appendXdrUInt(arguments, quint32(timeoutMs));
    appendXdrOpaque(arguments, device.toLatin1());
    oncrpc::RpcReply reply;
    if (!call("CREATE_LINK", kCreateLinkProc, arguments, timeoutMs, &reply))
        return false;

    quint32 errorCode = 0;
    quint32 lid = 0;
    // Forgotten before the error code is examined: when the instrument refuses, the id stays 0,
    // which deviceWrite and destroyLink treat as no link.
    linkId = 0;
    if (!readXdrUInt(reply.body, reply.resultsOffset, &errorCode))
        return true;
    if (errorCode != 0) {
        // Error codes are signed XDR longs; printed as sent, not translated.
        emit error(QStringLiteral("CREATE_LINK error %1").arg(qint32(errorCode)));
        return false;
    }
    if (readXdrUInt(reply.body, reply.resultsOffset + 4, &lid))
        linkId = int(lid);
    return true;
}

// Sends the whole encoded command in one call, marked with the END flag. Without a link it returns
// false and emits nothing.
bool Vxi11Client::deviceWrite(const QString &command)
{
    if (linkId == 0)
        return false;

    const QByteArray data = encodeScpiCommand(command);
    QByteArray arguments;
    appendXdrUInt(arguments, quint32(linkId));
    appendXdrUInt(arguments, quint32(timeoutMs)); // I/O time-out
    appendXdrUInt(arguments, quint32(timeoutMs)); // lock time-out
    appendXdrUInt(arguments, kFlagEnd);
    appendXdrOpaque(arguments, data);
    oncrpc::RpcReply reply;
    if (!call("DEVICE_WRITE", kDeviceWriteProc, arguments, timeoutMs, &reply))
        return false;
    quint32 errorCode = 0;
    if (readXdrUInt(reply.body, reply.resultsOffset, &errorCode) && errorCode != 0) {
        emit error(QStringLiteral("DEVICE_WRITE error %1").arg(qint32(errorCode)));
        return false;
    }
    return true;
}

// Returns the reply once a read ends with the termination character or END; on any failure it
// emits an error and returns an empty string.
QString Vxi11Client::deviceRead()
{
    QByteArray arguments;
    appendXdrUInt(arguments, quint32(linkId));
    appendXdrUInt(arguments, kReadRequestSize);
    appendXdrUInt(arguments, quint32(timeoutMs)); // I/O time-out
    appendXdrUInt(arguments, quint32(timeoutMs)); // lock time-out
    // 0x80 | 0x08 = 0x88: the termination character in the next field is valid. These arguments
    // are the same for each read, so they are built once, before the loop.
    appendXdrUInt(arguments, kFlagTermCharSet | kFlagEnd);
    appendXdrUInt(arguments, kTermChar);

    // Read to END or the termination character, bounded by the reply cap and the deadline of
    // a whole reply, not by a count of reads: a long trace takes many.
    ReplyBuffer &collected = replyBytes;
    // replyBytes belongs to the client, so leftovers would otherwise head the next reply. On
    // success take() has produced the result before this destructor runs.
    struct Emptied // what a failed read left is nobody's reply
    {
        ReplyBuffer &buffer;
        ~Emptied() { buffer.clear(); }
    } emptied{collected};
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = replyDeadlineMs(timeoutMs);
    int emptyReads = 0;
    for (;;) {
        oncrpc::RpcReply reply;
        if (!call("DEVICE_READ", kDeviceReadProc, arguments, timeoutMs, &reply))
            return QString();
        const DeviceReadResult parsed = parseDeviceReadResults(reply.body, reply.resultsOffset);
        if (parsed.hasError) {
            emit error(QStringLiteral("DEVICE_READ error %1").arg(qint32(parsed.error)));
            return QString();
        }
        if (debugEnabled())
            qWarning("read: err=%d reason=%u payload=%d reply=%d p=%d head=%s", 0,
                     unsigned(parsed.reason), int(parsed.chunk.size()),
                     int(reply.body.size() - reply.resultsOffset), int(parsed.position),
                     reply.body.mid(reply.resultsOffset, 24).toHex().constData());
        // Checked before appending, so the buffer never grows past the cap. The sum is 64-bit and
        // cannot overflow.
        if (collected.size() + qint64(parsed.chunk.size()) > kMaxReplyBytes) {
            emit error(QStringLiteral("DEVICE_READ reply larger than %1 bytes").arg(kMaxReplyBytes));
            return QString();
        }
        collected.append(parsed.chunk.constData(), parsed.chunk.size());
        // reason is a set of bits. A value of 1, the requested size reached, means more is to come
        // and the loop goes on; 2, 4 or 6 ends the reply.
        if (parsed.reason & (kReasonTermChar | kReasonEnd))
            return collected.take();
        // Only empty reads in a row count: one chunk with data sets the count back to 0.
        emptyReads = parsed.chunk.isEmpty() ? emptyReads + 1 : 0;
        if (emptyReads >= kEmptyReadBudget) {
            emit error(QStringLiteral("DEVICE_READ: no END after %1 empty reads").arg(emptyReads));
            return QString();
        }
        // Tested after the end check, so a reply completed by a late read is still returned.
        if (clock.elapsed() >= deadline) {
            emit error(QStringLiteral("DEVICE_READ reply not complete within %1 ms").arg(deadline));
            return QString();
        }
    }
}

QString Vxi11Client::query(const QString &command)
{
    if (!deviceWrite(command))
        return QString();
    return deviceRead();
}

// Tells the instrument to drop the link if the connection is still up, then closes it in any case.
// Calling it again sends nothing, because linkId is then 0.
void Vxi11Client::destroyLink()
{
    if (linkId != 0 && socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray arguments;
        appendXdrUInt(arguments, quint32(linkId));
        oncrpc::RpcReply ignored;
        // Uses rpcCall directly, not call: a failed farewell emits no error, and it waits for
        // kDestroyLinkTimeoutMs rather than the link's own time-out.
        oncrpc::rpcCall(connection, quint32(nextXid++), kDestroyLinkProc, arguments,
                        kDestroyLinkTimeoutMs, &ignored);
    }
    linkId = 0;
    socket->abort();
    connection.reset();
}
