#include "link/oncrpc.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

namespace oncrpc {

void appendXdrUInt(QByteArray &buffer, quint32 value)
{
    char word[4];
    qToBigEndian(value, word);
    buffer.append(word, 4);
}

void appendXdrOpaque(QByteArray &buffer, const QByteArray &bytes)
{
    appendXdrUInt(buffer, quint32(bytes.size()));
    buffer.append(bytes);
    buffer.append((4 - bytes.size() % 4) % 4, '\0');
}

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
    message.reserve(40 + arguments.size());
    for (quint32 word : {xid, MsgCall, RpcVersion, program, version, procedure,
                         AuthNull, 0u, AuthNull, 0u})
        appendXdrUInt(message, word);
    message.append(arguments);
    return message;
}

QByteArray frameRecord(const QByteArray &message)
{
    QByteArray record;
    record.reserve(4 + message.size());
    appendXdrUInt(record, LastFragmentBit | quint32(message.size()));
    record.append(message);
    return record;
}

RecordReader::State RecordReader::feed(const QByteArray &bytes)
{
    if (current != State::NeedMore)
        return current;
    pending.append(bytes);
    current = advance();
    return current;
}

RecordReader::State RecordReader::advance()
{
    for (;;) {
        quint32 mark = 0;
        if (!readXdrUInt(pending, 0, &mark))
            return State::NeedMore;
        const qint64 length = mark & ~LastFragmentBit;
        // Judged on the mark alone, before waiting for any of the fragment's bytes.
        if (collected.size() + length > MaxReplyBytes)
            return State::TooLarge;
        if (pending.size() < 4 + length)
            return State::NeedMore;
        collected.append(pending.constData() + 4, int(length));
        pending.remove(0, int(4 + length));
        ++fragments;
        if ((mark & LastFragmentBit) || fragments >= FragmentBudget)
            return State::Complete;
    }
}

bool checkReplyHeader(const QByteArray &body, quint32 xid, QByteArray *results)
{
    quint32 word = 0;
    if (body.size() < 8)
        return false;
    readXdrUInt(body, 0, &word);
    if (word != xid)
        return false;
    readXdrUInt(body, 4, &word);
    if (word != MsgReply)
        return false;
    if (readXdrUInt(body, 8, &word) && word != MsgAccepted)
        return false;
    if (readXdrUInt(body, 20, &word) && word != AcceptSuccess)
        return false;
    const int headerEnd = qMin(24, body.size() / 4 * 4);
    *results = body.mid(headerEnd);
    return true;
}

QByteArray buildGetPortRequest(quint32 xid)
{
    QByteArray mapping;
    for (quint32 word : {Vxi11CoreProgram, Vxi11CoreVersion, ProtocolTcp, 0u})
        appendXdrUInt(mapping, word);
    return buildCallMessage(xid, PortmapperProgram, PortmapperVersion, PortmapperGetPort, mapping);
}

GetPortResult parseGetPortReply(const QByteArray &datagram)
{
    GetPortResult result;
    quint32 word = 0;
    // The six header words are not checked: only the port word counts.
    if (datagram.size() < 28 || !readXdrUInt(datagram, 24, &word) || word == 0) {
        result.status = GetPortResult::NotRegistered;
        return result;
    }
    result.status = GetPortResult::Port;
    result.port = quint16(word);
    return result;
}

bool rpcCall(QTcpSocket *socket, int xid, int procedure, const QByteArray &arguments,
             int timeoutMs, QByteArray *results)
{
    const QByteArray record = frameRecord(
        buildCallMessage(quint32(xid), Vxi11CoreProgram, Vxi11CoreVersion, quint32(procedure),
                         arguments));
    if (socket->state() != QAbstractSocket::ConnectedState
        || socket->write(record) != record.size())
        return false;
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(timeoutMs))
            return false;
    }

    RecordReader reader;
    while (reader.state() == RecordReader::State::NeedMore) {
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(timeoutMs))
            return false;
        reader.feed(socket->readAll());
    }
    if (reader.state() == RecordReader::State::TooLarge) {
        // The rest of that fragment would still be coming: the stream cannot be resynchronised.
        socket->abort();
        return false;
    }

    if (qEnvironmentVariableIsSet("VXI11_DEBUG"))
        qWarning("rpcCall proc=%u body=%d leftover=%d", unsigned(procedure),
                 int(reader.body().size()), reader.leftover());
    return checkReplyHeader(reader.body(), quint32(xid), results);
}

GetPortResult pmapGetPort(const QString &host, int xid, int timeoutMs)
{
    GetPortResult timedOut;
    const QHostAddress address(host);
    QUdpSocket socket;
    const QByteArray request = buildGetPortRequest(quint32(xid));
    if (address.isNull()
        || socket.writeDatagram(request, address, PortmapperPort) != request.size()) {
        // Nothing went out, but the attempt still costs its wait, as for a silent host.
        QThread::msleep(static_cast<unsigned long>(qMax(0, timeoutMs)));
        return timedOut;
    }
    if (!socket.waitForReadyRead(timeoutMs))
        return timedOut;
    const QNetworkDatagram reply = socket.receiveDatagram(65535);
    return parseGetPortReply(reply.isValid() ? reply.data() : QByteArray());
}

} // namespace oncrpc
