#pragma once

#include "link/scpichannel.h"

#include <functional>
#include <memory>

class QObject;
class QTcpSocket;

// SCPI over a plain TCP connection: one command per line, one reply line per query.
class RawSocketChannel : public ScpiChannel
{
public:
    // Receives the failure texts of writes and queries.
    using Reporter = std::function<void(const QString &message)>;

    // Connected, or null when the host (a numeric address; no name lookup) does not connect
    // within the time-out. The socket is a child of `parent`, so the link's users can see it;
    // this channel still owns it.
    static std::unique_ptr<RawSocketChannel> connect(const QString &host, quint16 port,
                                                     int timeoutMs, Reporter report,
                                                     QObject *parent = nullptr);
    ~RawSocketChannel() override;

    bool write(const QString &command) override;
    QString query(const QString &command) override;
    void close() override;

private:
    RawSocketChannel(std::unique_ptr<QTcpSocket> socket, int timeoutMs, Reporter report);

    std::unique_ptr<QTcpSocket> socket;
    int timeoutMs;
    Reporter report;
};
