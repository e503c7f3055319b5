#include "link/vxi11client.h"

#include "link/oncrpc.h"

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

QString decodeReply(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul >= 0 ? bytes.left(nul) : bytes).trimmed();
}

} // namespace

DeviceReadResult parseDeviceReadResults(const QByteArray &results)
{
    DeviceReadResult parsed;
    quint32 word = 0;
    if (!readXdrUInt(results, 0, &word))
        return parsed;
    parsed.hasError = word != 0;
    parsed.error = word;
    parsed.position = 4;
    if (parsed.hasError || !readXdrUInt(results, 4, &parsed.reason))
        return parsed;
    parsed.position = 8;
    quint32 length = 0;
    if (!readXdrUInt(results, 8, &length))
        return parsed;
    parsed.position = 12;
    // 64-bit arithmetic: the length is the peer's and may be near 2^32.
    const qint64 dataLength = length;
    if (12 + dataLength <= results.size()) {
        parsed.chunk = results.mid(12, int(dataLength));
        parsed.position = 12 + dataLength + (4 - dataLength % 4) % 4;
    }
    return parsed;
}

Vxi11Client::Vxi11Client(QObject *parent) : QObject(parent), socket(new QTcpSocket(this)) {}

Vxi11Client::~Vxi11Client() = default;

bool Vxi11Client::call(int procedure, const QByteArray &arguments, int timeout,
                       QByteArray *results)
{
    return oncrpc::rpcCall(socket, nextXid++, procedure, arguments, timeout, results);
}

bool Vxi11Client::createLink(const QString &host, const QString &device, int timeout)
{
    timeoutMs = timeout;
    socket->abort();

    const oncrpc::GetPortResult port = oncrpc::pmapGetPort(host, nextXid++, timeoutMs);
    if (port.status == oncrpc::GetPortResult::TimedOut) {
        emit error(QStringLiteral("GETPORT (UDP) timed out"));
        return false;
    }
    if (port.status == oncrpc::GetPortResult::NotRegistered) {
        emit error(QStringLiteral("VXI-11 core program not registered (port 0)"));
        return false;
    }

    socket->connectToHost(QHostAddress(host), port.port, QIODevice::ReadWrite);
    if (!socket->waitForConnected(timeoutMs)) {
        emit error(QStringLiteral("connect VXI-11 core port %1: %2")
                       .arg(port.port)
                       .arg(socket->errorString()));
        return false;
    }

    QByteArray arguments;
    appendXdrUInt(arguments, ClientId);
    appendXdrUInt(arguments, 0); // no lock
    appendXdrUInt(arguments, quint32(timeoutMs));
    appendXdrOpaque(arguments, device.toLatin1());
    QByteArray results;
    if (!call(CreateLinkProc, arguments, timeoutMs, &results)) {
        emit error(QStringLiteral("CREATE_LINK RPC failed"));
        return false;
    }

    quint32 errorCode = 0;
    quint32 lid = 0;
    linkId = 0;
    if (!readXdrUInt(results, 0, &errorCode))
        return true;
    if (errorCode != 0) {
        // Error codes are signed XDR longs; printed as sent, not translated.
        emit error(QStringLiteral("CREATE_LINK error %1").arg(qint32(errorCode)));
        return false;
    }
    if (readXdrUInt(results, 4, &lid))
        linkId = int(lid);
    return true;
}

bool Vxi11Client::deviceWrite(const QString &command)
{
    if (linkId == 0)
        return false;

    QByteArray data = command.toLatin1();
    data.append('\n');
    QByteArray arguments;
    appendXdrUInt(arguments, quint32(linkId));
    appendXdrUInt(arguments, quint32(timeoutMs)); // I/O time-out
    appendXdrUInt(arguments, quint32(timeoutMs)); // lock time-out
    appendXdrUInt(arguments, FlagEnd);
    appendXdrOpaque(arguments, data);
    QByteArray results;
    if (!call(DeviceWriteProc, arguments, timeoutMs, &results)) {
        emit error(QStringLiteral("DEVICE_WRITE RPC failed"));
        return false;
    }
    quint32 errorCode = 0;
    if (readXdrUInt(results, 0, &errorCode) && errorCode != 0) {
        emit error(QStringLiteral("DEVICE_WRITE error %1").arg(qint32(errorCode)));
        return false;
    }
    return true;
}

QString Vxi11Client::deviceRead()
{
    QByteArray arguments;
    appendXdrUInt(arguments, quint32(linkId));
    appendXdrUInt(arguments, ReadRequestSize);
    appendXdrUInt(arguments, quint32(timeoutMs)); // I/O time-out
    appendXdrUInt(arguments, quint32(timeoutMs)); // lock time-out
    appendXdrUInt(arguments, FlagTermCharSet | FlagEnd);
    appendXdrUInt(arguments, TermChar);

    QByteArray collected;
    for (int request = 1; request <= ReadRequestBudget; ++request) {
        QByteArray results;
        if (!call(DeviceReadProc, arguments, timeoutMs, &results)) {
            emit error(QStringLiteral("DEVICE_READ RPC failed"));
            return QString();
        }
        const DeviceReadResult parsed = parseDeviceReadResults(results);
        if (parsed.hasError) {
            emit error(QStringLiteral("DEVICE_READ error %1").arg(qint32(parsed.error)));
            return QString();
        }
        if (debugEnabled())
            qWarning("read: err=%d reason=%u payload=%d reply=%d p=%d head=%s", 0,
                     unsigned(parsed.reason), int(parsed.chunk.size()), int(results.size()),
                     int(parsed.position), results.left(24).toHex().constData());
        // Each chunk is capped by the RPC layer; the sum of 64 of them is capped here.
        if (collected.size() + qint64(parsed.chunk.size()) > oncrpc::MaxReplyBytes) {
            emit error(QStringLiteral("DEVICE_READ RPC failed"));
            return QString();
        }
        collected.append(parsed.chunk);
        if (parsed.reason & (ReasonTermChar | ReasonEnd))
            break;
    }
    return decodeReply(collected);
}

QString Vxi11Client::query(const QString &command)
{
    if (!deviceWrite(command))
        return QString();
    return deviceRead();
}

void Vxi11Client::destroyLink()
{
    if (linkId != 0 && socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray arguments;
        appendXdrUInt(arguments, quint32(linkId));
        QByteArray ignored;
        call(DestroyLinkProc, arguments, DestroyLinkTimeoutMs, &ignored);
    }
    linkId = 0;
    socket->abort();
}
