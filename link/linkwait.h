#pragma once

#include <QIODevice>
#include <QtGlobal>

#include <functional>

class QAbstractSocket;
class QHostAddress;
class QString;

// A connection attempt that can be given up: asked between the slices of every wait while a
// link is opened; true ends the wait early, as a time-out would. Null: never asked.
using LinkStop = std::function<bool()>;

// A stop is seen within this much of a connect wait, whatever the wait's own time-out.
constexpr int kLinkStopSliceMs = 100;

inline bool linkStopAsked(const LinkStop &stop)
{
    return stop && stop();
}

// Connects `socket` (unconnected) to the address and port within the time-out, a stop asked
// every kLinkStopSliceMs; without a stop, the socket's own connect and wait. False with `why`
// (the socket library's words) when it did not connect, also when a stop gave it up.
bool connectSocket(QAbstractSocket &socket, const QHostAddress &address, quint16 port, int timeoutMs,
                   const LinkStop &stop, QString *why,
                   QIODevice::OpenMode mode = QIODevice::ReadWrite);
// The socket's waitForReadyRead, in slices of kLinkStopSliceMs with a stop asked between them
// (without a stop, the socket's own wait).
bool waitReadyRead(QAbstractSocket &socket, int timeoutMs, const LinkStop &stop);
// Sleeps up to `ms`, less when a stop comes.
void sleepUnlessStopped(int ms, const LinkStop &stop);
