#pragma once

#include <QString>

// One connected transport of the SCPI link: the raw socket or a VXI-11 link. Blocking, used on
// the thread that made it.
class ScpiChannel
{
public:
    virtual ~ScpiChannel() = default;
    // True when the command was handed over.
    virtual bool write(const QString &command) = 0;
    // The reply line; empty on any failure.
    virtual QString query(const QString &command) = 0;
    // Ends the link on the instrument, where the transport has one, and drops the connection.
    virtual void close() = 0;
    // The connection is still up: a call that failed on it failed by itself (a time-out, a
    // device error), while a connection gone is a lost link.
    virtual bool connected() const = 0;
};
