#pragma once

#include "link/linkwait.h"
#include "link/reply.h"
#include "link/scpichannel.h"

#include <QObject>
#include <QString>

#include <memory>

enum class ScpiTransport { NotConnected = 0, SiclLan = 1, Vxi11 = 2, RawSocket = 3 };

inline QString decodeScpiReply(const QByteArray &bytes)
{
    return decodeReply(bytes);
}

// The transports by the names a user gives them: "sicl-lan", "vxi-11", "socket" (any case);
// NotConnected for any other text.
ScpiTransport scpiTransportNamed(const QString &name);

// Progress lines of a log while open tries the transports (attempting, attemptFailed).
QString attemptLine(const QString &transport, const QString &host);
QString attemptFailedLine(const QString &transport, const QString &why);

// SCPI link to the VNA. Tries SICL-LAN, then VXI-11, then the raw socket, and keeps the
// first that links; or only the one transport it was told to use. Blocking, used on the thread
// that made it; no event loop needed.
class Scpi : public QObject
{
    Q_OBJECT
public:
    explicit Scpi(QObject *parent = nullptr);
    ~Scpi() override;

    bool open(const QString &host, const QString &siclName, const QString &vxiName,
              quint16 socketPort, int timeoutMs);
    void close();
    bool write(const QString &command);
    QString query(const QString &command);
    QString transportName() const;
    // Only this transport from the next open on; NotConnected: each in turn.
    void useOnly(ScpiTransport only) { onlyTransport = only; }
    // Asked within every kLinkStopSliceMs of open's waits: true gives the attempts up, and open
    // returns false with nothing reported (no error, no attemptFailed). Null: never asked.
    void setOpenStop(LinkStop stop) { openStop = std::move(stop); }
    // The last open was given up on a stop.
    bool openStopped() const { return stoppedOpen; }

    ScpiTransport currentTransport() const { return transport; }
    // The transport's connection is still up (false when not connected).
    bool isConnected() const { return channel && channel->connected(); }
    int timeout() const { return timeoutMs; }

signals:
    void error(QString message);
    // Every failure of the connected transport, also those the VXI-11 client keeps to itself
    // and a raw-socket peer that closed or reset the connection while a reply was awaited
    // (error carries only the socket's other failures): users that must tell a failed call
    // from an empty reply.
    void transportError(QString message);
    // While open tries the transports: which one it tries now ("VXI-11 (device inst0)"), and
    // why that one did not link.
    void attempting(QString transport);
    void attemptFailed(QString transport, QString why);

private:
    bool tryVxi11(const QString &host, const QString &device, int timeoutMs, ScpiTransport kind);
    bool trySocket(const QString &host, quint16 port, int timeoutMs);
    bool allows(ScpiTransport kind) const;

    std::unique_ptr<ScpiChannel> channel; // the connected transport, if any
    ScpiTransport transport = ScpiTransport::NotConnected;
    ScpiTransport onlyTransport = ScpiTransport::NotConnected;
    int timeoutMs = 8000;
    LinkStop openStop;
    bool stoppedOpen = false;
};
