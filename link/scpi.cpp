#include "link/scpi.h"

#include "link/vxi11client.h"

#include <QHostAddress>
#include <QTcpSocket>

QByteArray encodeScpiCommand(const QString &command)
{
    QByteArray bytes = command.toLatin1(); // unmappable characters become '?'
    bytes.append('\n');
    return bytes;
}

Scpi::Scpi(QObject *parent) : QObject(parent) {}

Scpi::~Scpi()
{
    close();
}

bool Scpi::open(const QString &host, const QString &siclName, const QString &vxiName,
                quint16 socketPort, int timeout)
{
    timeoutMs = timeout;
    close();

    if (!siclName.isEmpty() && tryVxi11(host, siclName, timeout, ScpiTransport::SiclLan))
        return true;
    const QString device = vxiName.isEmpty() ? QStringLiteral("inst0") : vxiName;
    if (tryVxi11(host, device, timeout, ScpiTransport::Vxi11))
        return true;
    if (trySocket(host, socketPort, timeout))
        return true;

    emit error(QStringLiteral("cannot connect %1 by SICL-LAN, VXI-11 or socket:%2")
                   .arg(host, QString::number(socketPort)));
    return false;
}

bool Scpi::tryVxi11(const QString &host, const QString &device, int timeout, ScpiTransport kind)
{
    auto *client = new Vxi11Client(this);
    if (client->createLink(host, device, timeout)) {
        vxi = client;
        transport = kind;
        return true;
    }
    delete client;
    return false;
}

bool Scpi::trySocket(const QString &host, quint16 port, int timeout)
{
    socket = new QTcpSocket(this);
    const QHostAddress address(host); // numeric only: no name lookup
    if (!address.isNull()) {
        socket->connectToHost(address, port, QIODevice::ReadWrite);
        if (socket->waitForConnected(timeout)) {
            // Without it a small write after a small write waits for the peer's delayed ACK.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            transport = ScpiTransport::RawSocket;
            return true;
        }
    }
    delete socket;
    socket = nullptr;
    return false;
}

void Scpi::close()
{
    if (vxi) {
        vxi->destroyLink();
        delete vxi;
        vxi = nullptr;
    }
    if (socket) {
        socket->abort();
        delete socket;
        socket = nullptr;
    }
    transport = ScpiTransport::NotConnected;
}

bool Scpi::write(const QString &command)
{
    if (transport == ScpiTransport::SiclLan || transport == ScpiTransport::Vxi11)
        return vxi && vxi->deviceWrite(command);
    if (!socket)
        return false;

    const QByteArray bytes = encodeScpiCommand(command);
    const qint64 accepted = socket->write(bytes);
    if (accepted != bytes.size() || !socket->waitForBytesWritten(timeoutMs)) {
        emit error(QStringLiteral("write failed: %1").arg(socket->errorString()));
        return false;
    }
    return true;
}

QString Scpi::query(const QString &command)
{
    if (transport == ScpiTransport::SiclLan || transport == ScpiTransport::Vxi11)
        return vxi ? vxi->query(command) : QString();
    if (!write(command))
        return QString();

    // A reply that came after an earlier time-out is still in the socket and is taken here.
    const LineRead line = readReplyLine(*socket, {MaxReplyBytes, timeoutMs, replyDeadlineMs(timeoutMs)});
    switch (line.status) {
    case LineRead::Line: return line.text;
    case LineRead::Disconnected: break;
    case LineRead::TimedOut:
        emit error(QStringLiteral("query '%1' timed out").arg(command));
        break;
    case LineRead::PastDeadline:
        emit error(QStringLiteral("query '%1': reply not complete within %2 ms")
                       .arg(command).arg(replyDeadlineMs(timeoutMs)));
        break;
    case LineRead::TooLong:
        // The rest of that line is still coming: no later reply could be told from it.
        socket->abort();
        emit error(QStringLiteral("query '%1': reply longer than %2 bytes").arg(command).arg(MaxReplyBytes));
        break;
    }
    return QString();
}

QString Scpi::transportName() const
{
    switch (transport) {
    case ScpiTransport::SiclLan: return QStringLiteral("SICL-LAN");
    case ScpiTransport::Vxi11: return QStringLiteral("VXI-11");
    case ScpiTransport::RawSocket: return QStringLiteral("telnet/5025");
    case ScpiTransport::NotConnected: break;
    }
    return QStringLiteral("not connected");
}
