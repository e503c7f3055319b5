#include "link/rawsocketchannel.h"

#include "link/reply.h"

#include <QHostAddress>
#include <QTcpSocket>

std::unique_ptr<RawSocketChannel> RawSocketChannel::connect(const QString &host, quint16 port,
                                                            int timeoutMs, Reporter report,
                                                            QString *why)
{
    auto socket = std::make_unique<QTcpSocket>();
    const QHostAddress address(host); // numeric only: no name lookup
    if (address.isNull()) {
        if (why)
            *why = QStringLiteral("not a numeric address");
        return nullptr;
    }
    socket->connectToHost(address, port, QIODevice::ReadWrite);
    if (!socket->waitForConnected(timeoutMs)) {
        if (why)
            *why = socket->errorString();
        return nullptr;
    }
    // Without it a small write after a small write waits for the peer's delayed ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return std::unique_ptr<RawSocketChannel>(
        new RawSocketChannel(std::move(socket), timeoutMs, std::move(report)));
}

RawSocketChannel::RawSocketChannel(std::unique_ptr<QTcpSocket> s, int timeout, Reporter r)
    : socket(std::move(s)), timeoutMs(timeout), report(std::move(r))
{
}

RawSocketChannel::~RawSocketChannel() = default;

bool RawSocketChannel::write(const QString &command)
{
    const QByteArray bytes = encodeScpiCommand(command);
    const qint64 accepted = socket->write(bytes);
    if (accepted != bytes.size() || !socket->waitForBytesWritten(timeoutMs)) {
        report(QStringLiteral("write failed: %1").arg(socket->errorString()));
        return false;
    }
    return true;
}

QString RawSocketChannel::query(const QString &command)
{
    if (!write(command))
        return QString();

    // A reply that came after an earlier time-out is still in the socket and is taken here.
    const qint64 deadlineMs = replyDeadlineMs(timeoutMs);
    const LineRead line = readReplyLine(*socket, {MaxReplyBytes, timeoutMs, deadlineMs});
    switch (line.status) {
    case LineRead::Line: return line.text;
    case LineRead::Disconnected: break;
    case LineRead::TimedOut:
        report(QStringLiteral("query '%1' timed out").arg(command));
        break;
    case LineRead::PastDeadline:
        report(QStringLiteral("query '%1': reply not complete within %2 ms").arg(command).arg(deadlineMs));
        break;
    case LineRead::TooLong:
        // The rest of that line is still coming: no later reply could be told from it.
        socket->abort();
        report(QStringLiteral("query '%1': reply longer than %2 bytes").arg(command).arg(MaxReplyBytes));
        break;
    }
    return QString();
}

void RawSocketChannel::close()
{
    socket->abort();
}
