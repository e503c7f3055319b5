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

QString decodeScpiReply(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    const QByteArray text = nul >= 0 ? bytes.left(nul) : bytes;
    return QString::fromLatin1(text).trimmed();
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
    QByteArray buffer;
    for (;;) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return QString();
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(timeoutMs)) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                return QString();
            emit error(QStringLiteral("query '%1' timed out").arg(command));
            return QString();
        }
        buffer.append(socket->readAll());
        const int lf = buffer.indexOf('\n');
        if (lf >= 0)
            return decodeScpiReply(buffer.left(lf));
    }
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
