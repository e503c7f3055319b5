#pragma once

#include <QByteArray>
#include <QString>

class QAbstractSocket;

// Largest reply any transport accepts. The largest legitimate one is a 100001-point complex
// trace in ASCII, about 4.7 MB; 16 MiB leaves room for longer number formats, and a peer that
// sends more is broken or hostile, never a reply to keep.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;

// A whole reply may take this many per-wait time-outs: the first wait covers the instrument's
// own work, the rest the transfer (the cap in three 3 s waits is 1.8 MB/s, a slow LAN). A peer
// trickling a byte per wait is cut off here.
constexpr int kReplyDeadlineWaits = 4;

inline qint64 replyDeadlineMs(int timeoutMs)
{
    return qint64(timeoutMs) * kReplyDeadlineWaits;
}

// The wire encoding of every transport. A command: its Latin-1 bytes ("?" for what Latin-1 has
// not) and one LF. A reply: Latin-1 up to the first NUL, white space trimmed at both ends, in
// one scan and one conversion.
QByteArray encodeScpiCommand(const QString &command);
QString decodeReply(const char *bytes, qint64 size);
// Number of values a comma-separated data reply carries as the instrument counts them: commas
// plus one, so an empty reply counts 1.
int replyValueCount(const QString &reply);
inline QString decodeReply(const QByteArray &bytes)
{
    return decodeReply(bytes.constData(), bytes.size());
}

// Outside text (a reply, an identity) as it may stand inside one printed line of a terminal or
// a log: C0 and C1 controls, DEL and the Unicode line and paragraph separators become visible
// escapes ("\x1b", "\u2028"), and so does a surrogate without its pair. Nothing else changes,
// so a reply can neither start a line of its own nor steer the terminal.
QString printableText(const QString &text);

// Field `index` (from 0, empty fields counted) of a comma-separated reply such as *IDN?, found
// without splitting the whole reply; empty when the reply has fewer fields.
QString replyField(const QString &reply, int index);

// How an integer reply reads. Instruments give integers as "201", "+201" or in exponent form
// ("+2.01000000000E+02"); a number that is not whole is NotInteger, anything else NotNumber.
enum class ReplyInteger { Integer, NotInteger, NotNumber };
// `*value` is the integer (clamped to the int range), or 0 unless the reply is one.
ReplyInteger readReplyInteger(const QString &reply, int *value);
// The integer of a reply; 0 when it is not one.
int replyIntegerOrZero(const QString &reply);

// Calls take(position, length) for every non-empty comma-separated part of `reply`, in order,
// without copying anything; stops at the first call that returns false.
template <typename Take>
void forEachReplyPart(const QString &reply, Take &&take)
{
    const int n = reply.size();
    int begin = 0;
    while (begin <= n) {
        int end = reply.indexOf(QLatin1Char(','), begin);
        if (end < 0)
            end = n;
        if (end > begin && !take(begin, end - begin))
            return;
        begin = end + 1;
    }
}
// The number in reply[position, position + length), read as QString::toDouble reads it, without
// a heap allocation.
double replyPartToDouble(const QString &reply, int position, int length, bool *ok);

// A reply's bytes as they arrive, in one buffer that a channel keeps from reply to reply: a short
// reply is decoded once, as decodeReply decodes it; a longer one a full buffer at a time, while
// its bytes are still in the cache, into its text (NUL and trim rules alike). No fresh buffer
// per reply, and a near-cap reply costs its text and this buffer, not its text and its bytes.
class ReplyBuffer
{
public:
    // The buffer grows to this and no further: most replies fit whole, and a full buffer is
    // still in the processor's cache when it is decoded.
    static constexpr qint64 kKeptBytes = 64 * 1024;

    // Makes room for up to `size` more bytes at end(); how many fit, at least one.
    qint64 reserve(qint64 size);
    char *end() { return bytes.data() + used; }
    // Counts `size` bytes written at end().
    void added(qint64 size);
    void append(const char *bytes, qint64 size);
    // Bytes of this reply so far, the ones after a NUL and the ones decoded on the way included.
    qint64 size() const { return seen; }
    // The bytes in the buffer now (of a long reply, those not decoded on the way).
    const char *data() const { return bytes.constData(); }
    // Memory held, kept between replies.
    qint64 capacity() const { return bytes.size(); }
    // The reply: what was decoded on the way and the first `held` bytes in the buffer; the
    // buffer is empty again after it.
    QString take(qint64 held);
    QString take() { return take(used); }
    void clear();

private:
    void spill();

    QByteArray bytes; // its size is the capacity; `used` of it hold the reply
    qint64 used = 0;
    qint64 seen = 0;
    QString spilled;   // the text of the buffers decoded on the way
    bool didSpill = false;
    bool cut = false;  // a NUL was seen on the way: the rest is not the reply's
};

// One LF-terminated line from a socket, every wait and the whole line bounded.
struct LineLimits
{
    qint64 maxBytes = kMaxReplyBytes; // the line without its LF
    int waitMs = 8000;               // each wait for more bytes
    qint64 deadlineMs = 32000;       // the whole line
};

struct LineRead
{
    enum Status { Line, TimedOut, PastDeadline, TooLong, Disconnected } status = Disconnected;
    QString text; // decoded, only for Line
};

// Bytes read after the first LF are dropped with it. `buffer` holds the bytes on the way and is
// empty afterwards; a channel passes its own, so that every reply reuses its memory.
LineRead readReplyLine(QAbstractSocket &socket, const LineLimits &limits, ReplyBuffer &buffer);
inline LineRead readReplyLine(QAbstractSocket &socket, const LineLimits &limits)
{
    ReplyBuffer buffer;
    return readReplyLine(socket, limits, buffer);
}
