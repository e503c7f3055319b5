#include "link/vxi11client.h"

#include <QTcpSocket>

// Interim: the RPC layer is not built yet, so every link attempt fails and the
// SCPI link falls through to the raw socket.
Vxi11Client::Vxi11Client(QObject *parent) : QObject(parent), socket(new QTcpSocket(this)) {}

Vxi11Client::~Vxi11Client() = default;

bool Vxi11Client::createLink(const QString &, const QString &, int timeout)
{
    timeoutMs = timeout;
    socket->abort();
    emit error(QStringLiteral("GETPORT (UDP) timed out"));
    return false;
}

bool Vxi11Client::deviceWrite(const QString &)
{
    return false;
}

QString Vxi11Client::deviceRead()
{
    return QString();
}

QString Vxi11Client::query(const QString &command)
{
    if (!deviceWrite(command))
        return QString();
    return deviceRead();
}

void Vxi11Client::destroyLink()
{
    linkId = 0;
    socket->abort();
}
