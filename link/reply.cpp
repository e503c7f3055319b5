#include "link/reply.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <cstring>

namespace {

bool isBlank(char c)
{
    // QString::trimmed's white space within Latin-1: \t \n \v \f \r, blank, NEL, NBSP.
    const unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || u == 0x85 || u == 0xA0;
}

} // namespace

QByteArray encodeScpiCommand(const QString &command)
{
    QByteArray bytes = command.toLatin1(); // unmappable characters become '?'
    bytes.append('\n');
    return bytes;
}

QString decodeReply(const char *bytes, qint64 size)
{
    if (const void *nul = std::memchr(bytes, '\0', size_t(size)))
        size = static_cast<const char *>(nul) - bytes;
    qint64 begin = 0;
    while (begin < size && isBlank(bytes[begin]))
        ++begin;
    while (size > begin && isBlank(bytes[size - 1]))
        --size;
    return QString::fromLatin1(bytes + begin, int(size - begin));
}

LineRead readReplyLine(QTcpSocket &socket, const LineLimits &limits)
{
    LineRead result;
    QByteArray buffer;
    qint64 searched = 0;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return result;
        if (socket.bytesAvailable() == 0) {
            const qint64 left = limits.deadlineMs - clock.elapsed();
            if (left <= 0) {
                result.status = LineRead::PastDeadline;
                return result;
            }
            if (!socket.waitForReadyRead(int(qMin<qint64>(limits.waitMs, left)))) {
                if (socket.state() != QAbstractSocket::ConnectedState)
                    return result;
                result.status = clock.elapsed() >= limits.deadlineMs ? LineRead::PastDeadline
                                                                     : LineRead::TimedOut;
                return result;
            }
        }
        // Never more than the cap plus the LF, whatever the peer has sent.
        const qint64 room = limits.maxBytes + 1 - buffer.size();
        const qint64 take = qMin(socket.bytesAvailable(), room);
        const qint64 old = buffer.size();
        buffer.resize(int(old + take));
        const qint64 got = socket.read(buffer.data() + old, take);
        buffer.resize(int(old + qMax<qint64>(got, 0)));

        const char *start = buffer.constData() + searched;
        if (const void *lf = std::memchr(start, '\n', size_t(buffer.size() - searched))) {
            result.status = LineRead::Line;
            result.text = decodeReply(buffer.constData(), static_cast<const char *>(lf) - buffer.constData());
            return result;
        }
        searched = buffer.size();
        if (buffer.size() > limits.maxBytes) {
            result.status = LineRead::TooLong;
            return result;
        }
    }
}

int replyValueCount(const QString &reply)
{
    return reply.count(QLatin1Char(',')) + 1;
}
