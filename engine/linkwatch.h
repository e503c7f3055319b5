#pragma once

#include <QMetaObject>
#include <QString>

class Scpi;

// Tells whether a call on a link failed, which its result alone does not: an empty reply is
// also what an instrument gives for data it does not measure. A failure is one the link's
// transport reported (a write, a time-out, an RPC or device error) or a link no longer
// connected. After a failure the link is out of step: a late reply may still come.
class LinkWatch
{
public:
    explicit LinkWatch(Scpi &link);
    ~LinkWatch();
    LinkWatch(const LinkWatch &) = delete;
    LinkWatch &operator=(const LinkWatch &) = delete;

    // Forgets earlier failures.
    void reset();
    // A failure since the last reset().
    bool failed() const;
    // A failure with the connection gone, not one call's (a time-out, a device error).
    bool lost() const;
    QString failure() const;

private:
    Scpi &link;
    QMetaObject::Connection connection;
    QString text;
};
