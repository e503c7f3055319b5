#pragma once

#include "link/linkwait.h"
#include "link/reply.h"
#include "link/scpichannel.h"

#include <functional>
#include <memory>

class QAbstractSocket;

// SCPI over a plain TCP connection: one command per line, one reply line per query.
class RawSocketChannel : public ScpiChannel
{
public:
    // Receives the failure texts of writes and queries; `lost` when the peer closed or reset
    // the connection while a reply was awaited, which the reply alone does not tell from an
    // empty line.
    using Reporter = std::function<void(const QString &message, bool lost)>;

    // Connected, or null when the host (a numeric address; no name lookup) does not connect
    // within the time-out; then `why`, when given, says what the connection attempt met.
    // A stop ends the connect wait early, as a time-out.
    static std::unique_ptr<RawSocketChannel> connect(const QString &host, quint16 port,
                                                     int timeoutMs, Reporter report,
                                                     QString *why = nullptr,
                                                     const LinkStop &stop = LinkStop());
    ~RawSocketChannel() override;

    bool write(const QString &command) override;
    QString query(const QString &command) override;
    void close() override;
    bool connected() const override;

private:
    RawSocketChannel(std::unique_ptr<QAbstractSocket> socket, int timeoutMs, Reporter report);

    std::unique_ptr<QAbstractSocket> socket;
    ReplyBuffer replyBytes; // kept from reply to reply
    int timeoutMs;
    Reporter report;
};
