#pragma once

#include "link/reply.h"

#include <QObject>
#include <QString>

class QTcpSocket;
class Vxi11Client;

enum class ScpiTransport { NotConnected = 0, SiclLan = 1, Vxi11 = 2, RawSocket = 3 };

// Wire encoding shared by every transport: Latin-1 plus LF out, Latin-1 up to NUL and trimmed in.
QByteArray encodeScpiCommand(const QString &command);
inline QString decodeScpiReply(const QByteArray &bytes)
{
    return decodeReply(bytes);
}

// SCPI link to the VNA. Tries SICL-LAN, then VXI-11, then the raw socket, and keeps the
// first that links. Blocking, used on the thread that made it; no event loop needed.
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

    ScpiTransport currentTransport() const { return transport; }
    int timeout() const { return timeoutMs; }

signals:
    void error(QString message);

private:
    bool tryVxi11(const QString &host, const QString &device, int timeoutMs, ScpiTransport kind);
    bool trySocket(const QString &host, quint16 port, int timeoutMs);

    QTcpSocket *socket = nullptr;
    Vxi11Client *vxi = nullptr;
    ScpiTransport transport = ScpiTransport::NotConnected;
    int timeoutMs = 8000;
};
