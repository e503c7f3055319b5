/*
 * Opens one of three transports to an instrument and passes SCPI commands through whichever one
 * linked. open drops the old link and then tries SICL-LAN, VXI-11 and the raw socket in that
 * order; the first two share tryVxi11 and differ only in device name and label. A successful
 * attempt leaves its object in channel, which write, query and close then use without knowing its
 * kind. A stop during an attempt is kept in stoppedOpen, which skips the remaining attempts and
 * the final error.
 */
#include "link/scpi.h"

#include "link/rawsocketchannel.h"
#include "link/vxi11client.h"

Scpi::Scpi(QObject *parent) : QObject(parent) {}

Scpi::~Scpi()
{
    // Deleting a Vxi11Client sends nothing to the instrument, so the link has to be ended by an
    // explicit close before channel is destroyed.
    close();
}

ScpiTransport scpiTransportNamed(const QString &name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("sicl-lan"))
        return ScpiTransport::SiclLan;
    if (n == QLatin1String("vxi-11"))
        return ScpiTransport::Vxi11;
    if (n == QLatin1String("socket"))
        return ScpiTransport::RawSocket;
    return ScpiTransport::NotConnected;
}

QString attemptLine(const QString &transport, const QString &host)
{
    return QStringLiteral("  trying %1 at %2 ...").arg(transport, host);
}

QString attemptFailedLine(const QString &transport, const QString &why)
{
    return QStringLiteral("  %1: %2").arg(transport, why.isEmpty() ? QStringLiteral("no link") : why);
}

// NotConnected in onlyTransport means no restriction. With onlyTransport set to Vxi11, for
// example, allows(SiclLan) is false and allows(Vxi11) is true.
bool Scpi::allows(ScpiTransport kind) const
{
    return onlyTransport == ScpiTransport::NotConnected || onlyTransport == kind;
}

// True as soon as one transport has linked. On failure the object is left unconnected, and one
// closing error names what was tried, unless the attempts were stopped.
bool Scpi::open(const QString &host, const QString &siclName, const QString &vxiName,
                quint16 socketPort, int timeout)
{
    timeoutMs = timeout;
    // The old link goes first, so a failed open never leaves the previous connection in use.
    close();
    stoppedOpen = false;

    // SICL-LAN has no default device name: an empty siclName skips the attempt without a progress
    // signal. stoppedOpen needs no test here because it was cleared just above.
    if (!siclName.isEmpty() && allows(ScpiTransport::SiclLan)
        && tryVxi11(host, siclName, timeout, ScpiTransport::SiclLan))
        return true;
    const QString device = vxiName.isEmpty() ? QStringLiteral("inst0") : vxiName;
    if (!stoppedOpen && allows(ScpiTransport::Vxi11) && tryVxi11(host, device, timeout, ScpiTransport::Vxi11))
        return true;
    if (!stoppedOpen && allows(ScpiTransport::RawSocket) && trySocket(host, socketPort, timeout))
        return true;
    if (stoppedOpen)
        return false;

    const QString port = QString::number(socketPort);
    // The message follows the restriction in force, so it does not blame transports that useOnly
    // had excluded.
    switch (onlyTransport) {
    case ScpiTransport::SiclLan: emit error(QStringLiteral("cannot connect %1 by SICL-LAN").arg(host)); break;
    case ScpiTransport::Vxi11: emit error(QStringLiteral("cannot connect %1 by VXI-11").arg(host)); break;
    case ScpiTransport::RawSocket: emit error(QStringLiteral("cannot connect %1 by socket:%2").arg(host, port)); break;
    case ScpiTransport::NotConnected:
        emit error(QStringLiteral("cannot connect %1 by SICL-LAN, VXI-11 or socket:%2").arg(host, port));
        break;
    }
    return false;
}

// Serves both SICL-LAN and VXI-11. The client becomes the channel only after it has linked; a
// failed one is destroyed on return.
bool Scpi::tryVxi11(const QString &host, const QString &device, int timeout, ScpiTransport kind)
{
    const QString what = QStringLiteral("%1 (device %2)")
                             .arg(kind == ScpiTransport::SiclLan ? QStringLiteral("SICL-LAN") : QStringLiteral("VXI-11"),
                                  device);
    emit attempting(what);
    auto client = std::make_unique<Vxi11Client>();
    QString why;
    // The lambda writes to a local variable, so it must be disconnected before the client outlives
    // this function. If several errors come, the last is the one reported.
    const QMetaObject::Connection failures = connect(client.get(), &Vxi11Client::error,
                                                     [&why](const QString &m) { why = m; });
    const bool linked = client->createLink(host, device, timeout, openStop);
    disconnect(failures);
    if (!linked) {
        // What a given-up attempt met says nothing of the instrument.
        stoppedOpen = linkStopAsked(openStop);
        if (!stoppedOpen)
            emit attemptFailed(what, why);
        return false;
    }
    // Connected only after linking: failures while trying reach users through attemptFailed, and
    // later ones through transportError.
    connect(client.get(), &Vxi11Client::error, this, &Scpi::transportError);
    channel = std::move(client);
    transport = kind;
    return true;
}

bool Scpi::trySocket(const QString &host, quint16 port, int timeout)
{
    const QString what = QStringLiteral("socket (port %1)").arg(port);
    emit attempting(what);
    QString why;
    // The socket's failures reach this link's users; the VXI-11 client keeps its own. A
    // peer gone while a reply was awaited has always given only the empty reply on `error`'s
    // side; users that must tell it from one hear it on transportError.
    channel = RawSocketChannel::connect(host, port, timeout,
                                        [this](const QString &message, bool lost) {
                                            if (!lost)
                                                emit error(message);
                                            emit transportError(message);
                                        },
                                        &why, openStop);
    // A null channel is the only sign of failure, and why then holds the reason. transport is
    // still NotConnected from the close in open.
    if (!channel) {
        stoppedOpen = linkStopAsked(openStop);
        if (!stoppedOpen)
            emit attemptFailed(what, why);
        return false;
    }
    transport = ScpiTransport::RawSocket;
    return true;
}

// May be called repeatedly or without a link: the second call finds no channel and only sets
// transport again.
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

// An empty string stands for no link as well as for a failed query; isConnected and transportError
// help tell them apart.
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
