#include "link/scpi.h"

#include "link/rawsocketchannel.h"
#include "link/vxi11client.h"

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
    // The socket's failures reach this link's users; the VXI-11 client keeps its own.
    channel = RawSocketChannel::connect(host, socketPort, timeout,
                                        [this](const QString &message) {
                                            emit error(message);
                                            emit transportError(message);
                                        });
    if (channel) {
        transport = ScpiTransport::RawSocket;
        return true;
    }

    emit error(QStringLiteral("cannot connect %1 by SICL-LAN, VXI-11 or socket:%2")
                   .arg(host, QString::number(socketPort)));
    return false;
}

bool Scpi::tryVxi11(const QString &host, const QString &device, int timeout, ScpiTransport kind)
{
    auto client = std::make_unique<Vxi11Client>();
    if (!client->createLink(host, device, timeout))
        return false;
    connect(client.get(), &Vxi11Client::error, this, &Scpi::transportError);
    channel = std::move(client);
    transport = kind;
    return true;
}

void Scpi::close()
{
    if (channel) {
        channel->close();
        channel.reset();
    }
    transport = ScpiTransport::NotConnected;
}

bool Scpi::write(const QString &command)
{
    return channel && channel->write(command);
}

QString Scpi::query(const QString &command)
{
    return channel ? channel->query(command) : QString();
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
