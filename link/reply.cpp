#include "link/reply.h"

#include <QElapsedTimer>
#include <QAbstractSocket>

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

qint64 ReplyBuffer::reserve(qint64 size)
{
    if (used + size > bytes.size() && bytes.size() < kKeptBytes) {
        // Doubling: a long reply is grown a few times on its first arrival, then never again.
        bytes.resize(int(qMin(kKeptBytes, qMax(used + size, 2 * qint64(bytes.size())))));
    }
    if (used == bytes.size())
        spill();
    return qMin(size, qint64(bytes.size()) - used);
}

void ReplyBuffer::added(qint64 size)
{
    used += size;
    seen += size;
}

void ReplyBuffer::append(const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 fits = reserve(size);
        std::memcpy(end(), data, size_t(fits));
        added(fits);
        data += fits;
        size -= fits;
    }
}

void ReplyBuffer::spill()
{
    if (!cut) {
        qint64 text = used;
        if (const void *nul = std::memchr(bytes.constData(), '\0', size_t(used))) {
            text = static_cast<const char *>(nul) - bytes.constData();
            cut = true;
        }
        spilled.append(QLatin1String(bytes.constData(), int(text)));
    }
    didSpill = true;
    used = 0;
}

QString ReplyBuffer::take(qint64 held)
{
    QString text;
    if (!didSpill) {
        text = decodeReply(bytes.constData(), qMin(held, used));
    } else {
        used = qMin(held, used);
        spill();
        text = std::move(spilled).trimmed(); // in place: a long reply is not copied
    }
    clear();
    return text;
}

void ReplyBuffer::clear()
{
    used = 0;
    seen = 0;
    spilled = QString();
    didSpill = false;
    cut = false;
}

namespace {

LineRead readLine(QAbstractSocket &socket, const LineLimits &limits, ReplyBuffer &line)
{
    LineRead result;
    QElapsedTimer clock;
    clock.start();
    // Reads go first and ask for a full buffer: a short one took all there was, and only then
    // is there a wait. No count of what is there is asked on the way (each count takes the
    // socket's lock in the kernel, against the peer's sending).
    bool drained = false;
    for (;;) {
        if (drained) {
            // What the peer sent before it closed has been read by now.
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
        // Never more than the cap plus the LF, whatever the peer has sent. An unbuffered socket
        // finds the peer's end only by reading: then the read fails and the socket is closed.
        const qint64 fits = line.reserve(limits.maxBytes + 1 - line.size());
        const qint64 got = socket.read(line.end(), fits);
        drained = got < fits;
        if (got <= 0)
            continue;
        const char *fresh = line.end();
        line.added(got);
        if (const void *lf = std::memchr(fresh, '\n', size_t(got))) {
            // What came with the line after its LF is dropped with it.
            socket.skip(socket.bytesAvailable());
            result.status = LineRead::Line;
            result.text = line.take(static_cast<const char *>(lf) - line.data());
            return result;
        }
        if (line.size() > limits.maxBytes) {
            result.status = LineRead::TooLong;
            return result;
        }
    }
}

} // namespace

LineRead readReplyLine(QAbstractSocket &socket, const LineLimits &limits, ReplyBuffer &buffer)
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
