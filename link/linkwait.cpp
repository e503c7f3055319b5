/*
 * Socket waits that a caller can give up: connecting, waiting for input and sleeping each take a
 * stop callback and run in slices of at most kLinkStopSliceMs, asking the callback as they go.
 * With a null callback each wait is handed over whole to the socket or the thread. A connect or
 * read wait ended by a stop returns false, as a time-out does, so a caller that must tell the two
 * apart has to ask the callback itself.
 */
#include "link/linkwait.h"

#include "link/stoppableconnect.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <system_error>

namespace {

// Clamped at both ends: 250 ms left gives 100, 40 gives 40, and a negative remainder gives 0,
// because Qt takes a wait of -1 as endless.
int slice(qint64 left)
{
    return static_cast<int>(std::min<qint64>(std::max<qint64>(left, 0), kLinkStopSliceMs));
}

// In the socket library's words, as its own connect would say it.
QString connectFailure(const StoppableConnect &c)
{
    switch (c.outcome) {
    case StoppableConnect::Refused: return QStringLiteral("Connection refused");
    case StoppableConnect::TimedOut: return QStringLiteral("Socket operation timed out");
    case StoppableConnect::NetworkUnreachable: return QStringLiteral("Network unreachable");
    case StoppableConnect::HostUnreachable: return QStringLiteral("Host unreachable");
    case StoppableConnect::Stopped: // not told: a given-up attempt says nothing of the instrument
    case StoppableConnect::Connected: return QString();
    case StoppableConnect::Failed: break;
    }
    return QString::fromStdString(std::system_category().message(c.systemError));
}

} // namespace

bool connectSocket(QAbstractSocket &socket, const QHostAddress &address, quint16 port, int timeoutMs,
                   const LinkStop &stop, QString *why, QIODevice::OpenMode mode)
{
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    // A scoped IPv6 address names its interface in words the system's sockets do not take.
    if (!stop || (ipv6 && !address.scopeId().isEmpty())
        || (!ipv6 && address.protocol() != QAbstractSocket::IPv4Protocol)) {
        socket.connectToHost(address, port, mode);
        if (socket.waitForConnected(timeoutMs))
            return true;
        if (why)
            *why = socket.errorString();
        return false;
    }
    unsigned char bytes[16] = {};
    if (ipv6) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        std::copy(v6.c, v6.c + 16, bytes);
    } else {
        const quint32 v4 = address.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(v4 >> (24 - 8 * i));
    }
    const StoppableConnect c = connectStoppably(bytes, ipv6, port, timeoutMs, kLinkStopSliceMs, stop);
    if (c.outcome != StoppableConnect::Connected) {
        if (why)
            *why = connectFailure(c);
        return false;
    }
    if (socket.setSocketDescriptor(c.descriptor, QAbstractSocket::ConnectedState, mode))
        return true;
    // The socket did not take the descriptor over, so it is still owned here and would leak if
    // left open.
    StoppableConnect::closeDescriptor(c.descriptor);
    if (why)
        *why = socket.errorString();
    return false;
}

bool waitReadyRead(QAbstractSocket &socket, int timeoutMs, const LinkStop &stop)
{
    if (!stop)
        return socket.waitForReadyRead(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (stop())
            return false;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        if (socket.waitForReadyRead(slice(left)))
            return true;
        // A slice that merely ran out leaves SocketTimeoutError and the loop goes on; any other
        // error would make the remaining slices fail at once.
        if (socket.error() != QAbstractSocket::SocketTimeoutError)
            return false; // refused, closed: not a slice that passed quietly
    }
}

void sleepUnlessStopped(int ms, const LinkStop &stop)
{
    QElapsedTimer clock;
    clock.start();
    // The remainder is taken from the clock, not by subtracting slices, so late wake-ups do not
    // add up. Zero or negative ms returns without asking the stop.
    for (qint64 left = ms; left > 0 && !linkStopAsked(stop); left = ms - clock.elapsed())
        QThread::msleep(static_cast<unsigned long>(stop ? slice(left) : left));
}
