#include "link/reply.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <cmath>
#include <cstring>
#include <limits>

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

char *ReplyBuffer::room(qint64 size)
{
    const qint64 need = used + size;
    if (need > bytes.size()) {
        // Doubling: a long reply is grown a few times on its first arrival, then never again;
        // never past what is kept unless the reply itself is.
        const qint64 ceiling = need <= KeptBytes ? KeptBytes : MaxReplyBytes + 1;
        const qint64 grown = qMax(need, qMin(2 * qint64(bytes.size()), ceiling));
        bytes.resize(int(grown));
    }
    return bytes.data() + used;
}

void ReplyBuffer::append(const char *data, qint64 size)
{
    std::memcpy(room(size), data, size_t(size));
    added(size);
}

QString ReplyBuffer::take(qint64 size)
{
    const QString text = decodeReply(bytes.constData(), qMin(size, used));
    clear();
    return text;
}

void ReplyBuffer::clear()
{
    used = 0;
    if (bytes.size() > KeptBytes)
        bytes = QByteArray();
}

namespace {

LineRead readLine(QTcpSocket &socket, const LineLimits &limits, ReplyBuffer &line)
{
    LineRead result;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (socket.bytesAvailable() == 0) {
            // What the peer sent before it closed is read first.
            if (socket.state() != QAbstractSocket::ConnectedState)
                return result;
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
        // What is there now, never more than the cap plus the LF, whatever the peer has sent;
        // what came after the LF in it is dropped with the line, as it came with it.
        const qint64 batch = qMin(socket.bytesAvailable(), limits.maxBytes + 1 - line.size());
        if (batch > 0) {
            const qint64 got = socket.read(line.room(batch), batch);
            if (got > 0) {
                const char *fresh = line.data() + line.size();
                line.added(got);
                if (const void *lf = std::memchr(fresh, '\n', size_t(got))) {
                    result.status = LineRead::Line;
                    result.text = line.take(static_cast<const char *>(lf) - line.data());
                    return result;
                }
            }
        }
        if (line.size() > limits.maxBytes) {
            result.status = LineRead::TooLong;
            return result;
        }
    }
}

} // namespace

LineRead readReplyLine(QTcpSocket &socket, const LineLimits &limits, ReplyBuffer &buffer)
{
    buffer.clear();
    const LineRead result = readLine(socket, limits, buffer);
    buffer.clear(); // what a failed read left is nobody's reply
    return result;
}

int replyValueCount(const QString &reply)
{
    return reply.count(QLatin1Char(',')) + 1;
}

namespace {

// "\x1b" for a code below 0x100, "\u2028" above.
void appendEscape(QString &out, unsigned code)
{
    static const char hex[] = "0123456789abcdef";
    out += QLatin1Char('\\');
    out += QLatin1Char(code < 0x100 ? 'x' : 'u');
    for (int shift = code < 0x100 ? 4 : 12; shift >= 0; shift -= 4)
        out += QLatin1Char(hex[(code >> shift) & 0xf]);
}

bool isControlOrLineBreak(char16_t u)
{
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

} // namespace

QString printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if (isControlOrLineBreak(u) || c.isSurrogate()) {
            appendEscape(out, u);
        } else {
            out += c;
        }
    }
    return out;
}

QString replyField(const QString &reply, int index)
{
    int begin = 0;
    for (int k = 0; k < index; ++k) {
        begin = reply.indexOf(QLatin1Char(','), begin);
        if (begin < 0)
            return QString();
        ++begin;
    }
    const int end = reply.indexOf(QLatin1Char(','), begin);
    return reply.mid(begin, end < 0 ? -1 : end - begin);
}

double replyPartToDouble(const QString &reply, int position, int length, bool *ok)
{
    // Qt 5's QStringView::toDouble allocates on the way, its QStringRef does not; Qt 6 has only
    // the view.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return QStringRef(&reply, position, length).toDouble(ok);
#else
    return QStringView(reply).mid(position, length).toDouble(ok);
#endif
}

ReplyInteger readReplyInteger(const QString &reply, int *value)
{
    *value = 0;
    const QString text = reply.trimmed();
    bool ok = false;
    const int whole = text.toInt(&ok, 10);
    if (ok) {
        *value = whole;
        return ReplyInteger::Integer;
    }
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return ReplyInteger::NotNumber;
    if (number != std::floor(number))
        return ReplyInteger::NotInteger;
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    *value = number <= lo ? std::numeric_limits<int>::min()
        : number >= hi    ? std::numeric_limits<int>::max()
                          : static_cast<int>(number);
    return ReplyInteger::Integer;
}

int replyIntegerOrZero(const QString &reply)
{
    int value = 0;
    return readReplyInteger(reply, &value) == ReplyInteger::Integer ? value : 0;
}
