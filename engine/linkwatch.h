#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "link/vxi11client.h"

class Scpi;

// Tells whether a call on a link failed, which its result alone does not: an empty reply is
// also what an instrument gives for data it does not measure. A failure is the link's own
// error signal, the VXI-11 client's (the link does not pass those on), or a socket that is no
// longer connected. After a failure the link is out of step: a late reply may still come.
class LinkWatch
{
public:
    explicit LinkWatch(Scpi &link);
    ~LinkWatch();
    LinkWatch(const LinkWatch &) = delete;
    LinkWatch &operator=(const LinkWatch &) = delete;

    // Forgets earlier failures and follows the transport the link has now (call after open).
    void reset();
    // A failure since the last reset(); sticky.
    bool failed();
    QString failure() const { return text.isEmpty() && lost ? QStringLiteral("link closed") : text; }

private:
    void follow();
    void note(const QString &message);

    Scpi &link;
    QPointer<Vxi11Client> followed; // null again once the link closed it
    QMetaObject::Connection linkConnection;
    QMetaObject::Connection clientConnection;
    QString text;
    bool lost = false;
};
