#include "engine/linkwatch.h"

#include "link/scpi.h"
#include "link/vxi11client.h"

#include <QTcpSocket>

LinkWatch::LinkWatch(Scpi &link) : link(link)
{
    linkConnection = QObject::connect(&link, &Scpi::error, &link,
                                      [this](const QString &m) { note(m); });
    follow();
}

LinkWatch::~LinkWatch()
{
    QObject::disconnect(linkConnection);
    QObject::disconnect(clientConnection);
}

void LinkWatch::follow()
{
    auto *client = link.findChild<Vxi11Client *>();
    if (client == followed)
        return;
    QObject::disconnect(clientConnection);
    followed = client;
    if (client)
        clientConnection = QObject::connect(client, &Vxi11Client::error, client,
                                            [this](const QString &m) { note(m); });
}

void LinkWatch::note(const QString &message)
{
    if (text.isEmpty()) // the first failure is the cause; later ones follow from it
        text = message;
}

void LinkWatch::reset()
{
    follow();
    text.clear();
    lost = false;
}

bool LinkWatch::failed()
{
    follow();
    if (link.currentTransport() == ScpiTransport::NotConnected) {
        lost = true;
    } else {
        // The raw socket, or the VXI-11 client's core channel.
        for (const QTcpSocket *s : link.findChildren<QTcpSocket *>())
            if (s->state() != QAbstractSocket::ConnectedState)
                lost = true;
    }
    return lost || !text.isEmpty();
}
