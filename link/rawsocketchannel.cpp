#include "link/rawsocketchannel.h"

#include "link/reply.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QVariant>

std::unique_ptr<RawSocketChannel> RawSocketChannel::connect(const QString &host, quint16 port,
                                                            int timeoutMs, Reporter report,
                                                            QString *why, const LinkStop &stop)
{
    // A TCP socket unbuffered from the start, so a reply goes from the kernel straight into the
    // channel's reply buffer, not through a buffer of Qt's first (a 1.7 MB trace copied once
    // more, in fresh memory). A QTcpSocket is buffered unless connectToHost says otherwise, and
    // setSocketDescriptor, which takes over a stoppable connect, cannot say it.
    auto socket = std::make_unique<QAbstractSocket>(QAbstractSocket::TcpSocket, nullptr);
    const QHostAddress address(host); // numeric only: no name lookup
    if (address.isNull()) {
        if (why)
            *why = QStringLiteral("not a numeric address");
        return nullptr;
    }
    if (!connectSocket(*socket, address, port, timeoutMs, stop, why, QIODevice::ReadWrite | QIODevice::Unbuffered))
        return nullptr;
    // Without it a small write after a small write waits for the peer's delayed ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return std::unique_ptr<RawSocketChannel>(
        new RawSocketChannel(std::move(socket), timeoutMs, std::move(report)));
}

RawSocketChannel::RawSocketChannel(std::unique_ptr<QAbstractSocket> s, int timeout, Reporter r)
    : socket(std::move(s)), timeoutMs(timeout), report(std::move(r))
{
}

RawSocketChannel::~RawSocketChannel() = default;

bool RawSocketChannel::write(const QString &command)
{
    const QByteArray bytes = encodeScpiCommand(command);
    // A socket the peer closed is no longer open for writing: asking it would only warn.
    const bool open = socket->state() == QAbstractSocket::ConnectedState;
    const qint64 accepted = open ? socket->write(bytes) : -1;
    bool written = accepted == bytes.size();
    // What the kernel took at once is written; a wait only for what it did not take.
    while (written && socket->bytesToWrite() > 0)
        written = socket->waitForBytesWritten(timeoutMs);
    if (!written) {
        report(QStringLiteral("write failed: %1").arg(socket->errorString()), false);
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
    const LineRead line = readReplyLine(*socket, {kMaxReplyBytes, timeoutMs, deadlineMs}, replyBytes);
    switch (line.status) {
    case LineRead::Line: return line.text;
    case LineRead::Disconnected:
        report(QStringLiteral("query '%1': connection lost (%2)").arg(command, socket->errorString()), true);
        break;
    case LineRead::TimedOut:
        report(QStringLiteral("query '%1' timed out").arg(command), false);
        break;
    case LineRead::PastDeadline:
        report(QStringLiteral("query '%1': reply not complete within %2 ms")
            .arg(command, QString::number(deadlineMs)), false);
        break;
    case LineRead::TooLong:
        // The rest of that line is still coming: no later reply could be told from it.
        socket->abort();
        report(QStringLiteral("query '%1': reply longer than %2 bytes")
            .arg(command, QString::number(kMaxReplyBytes)), false);
        break;
    }
    return QString();
}

bool RawSocketChannel::connected() const
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

void RawSocketChannel::close()
{
    socket->abort();
}
