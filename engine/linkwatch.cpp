/*
 * Keeps the first transport error the link signals until reset(), and combines it with the link's
 * present state to tell whether a call failed.
 */
#include "engine/linkwatch.h"

#include "link/scpi.h"

LinkWatch::LinkWatch(Scpi &link) : link(link)
{
    connection = QObject::connect(&link, &Scpi::transportError, &link, [this](const QString &m) {
        if (text.isEmpty()) // the first failure is the cause; later ones follow from it
            text = m;
    });
}

LinkWatch::~LinkWatch()
{
    // The lambda captures this, and the link may outlive the watch.
    QObject::disconnect(connection);
}

void LinkWatch::reset()
{
    text.clear();
}

bool LinkWatch::failed() const
{
    return !text.isEmpty() || link.currentTransport() == ScpiTransport::NotConnected;
}

bool LinkWatch::lost() const
{
    return failed() && !link.isConnected();
}

QString LinkWatch::failure() const
{
    return text.isEmpty() ? QStringLiteral("link closed") : text;
}
