/*
 * Checks the RPC encoders and parsers on byte strings built in memory, with no socket involved.
 * Small helpers assemble expected messages word by word; encoders are compared with literal words,
 * while parsers get well-formed, cut and lying input. A slot ending in _data fills a table, and
 * the slot of the same name then runs once per row, fetching columns by name and type, so both
 * must change together. Lengths announced by the sender are the main theme: they have to be judged
 * before they are used.
 */
#include "link/oncrpc.h"
#include "link/vxi11client.h"

#include <QtEndian>
#include <QtTest>

using namespace oncrpc;

namespace {

QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (quint32 v : values)
        appendXdrUInt(out, v);
    return out;
}

// Does no bounds check: the caller must know that four bytes exist at the offset, which is why
// sizes are compared first in the tests below.
quint32 wordAt(const QByteArray &bytes, int offset)
{
    return qFromBigEndian<quint32>(bytes.constData() + offset);
}

// The verifier is empty, so the results start at byte 24; the offsets expected further down rely
// on that.
QByteArray acceptedBody(quint32 xid, const QByteArray &results)
{
    return words({xid, kMsgReply, kMsgAccepted, 0, 0, kAcceptSuccess}) + results;
}

// Splits a body into record fragments of `size` bytes, the last one marked.
QByteArray fragmented(const QByteArray &body, int size)
{
    QByteArray out;
    for (int offset = 0; offset < body.size(); offset += size) {
        const int n = qMin(size, body.size() - offset);
        // The fragment that reaches the end of the body carries the last-fragment bit. An empty
        // body yields no fragment at all, and a size of 0 would never advance.
        appendXdrUInt(out, quint32(n) | (offset + n >= body.size() ? kLastFragmentBit : 0));
        out.append(body.mid(offset, n));
    }
    return out;
}

} // namespace

class TstOncRpc : public QObject
{
    Q_OBJECT
private slots:
    void opaqueIsPaddedToWords_data();
    void opaqueIsPaddedToWords();
    void callMessageLayout();
    void recordReaderJoinsPieces_data();
    void recordReaderJoinsPieces();
    void recordReaderStopsAfterFragmentBudget();
    void recordReaderRefusesOversizedReplies_data();
    void recordReaderRefusesOversizedReplies();
    void replyHeaderChecks_data();
    void replyHeaderChecks();
    void getPortRequestLayout();
    void getPortReplyParsing_data();
    void getPortReplyParsing();
    void deviceReadResultParsing_data();
    void deviceReadResultParsing();
};

void TstOncRpc::opaqueIsPaddedToWords_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Counts the length word, the bytes and the fill: five bytes take 4 + 5 + 3 = 12, and an empty
    // value is the length word alone.
    QTest::addColumn<int>("encodedSize");
    QTest::newRow("empty") << QByteArray() << 4;
    QTest::newRow("one byte, three fill") << QByteArray("a") << 8;
    QTest::newRow("five bytes, three fill") << QByteArray("inst0") << 12;
    QTest::newRow("eight bytes, no fill") << QByteArray("12345678") << 12;
}

void TstOncRpc::opaqueIsPaddedToWords()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, encodedSize);
    // Six bytes in front put the value off a word boundary, so fill worked out from the buffer's
    // position would show. For "a" the buffer reaches 11 bytes, one short of a multiple of 4, yet
    // three fill bytes are due.
    QByteArray out("prefix");
    appendXdrOpaque(out, bytes);
    QCOMPARE(out.size(), 6 + encodedSize);
    QCOMPARE(wordAt(out, 6), quint32(bytes.size()));
    QCOMPARE(out.mid(10, bytes.size()), bytes);
    QCOMPARE(out.mid(10 + bytes.size()), QByteArray(encodedSize - 4 - bytes.size(), '\0'));
}

void TstOncRpc::callMessageLayout()
{
    const QByteArray args = words({0xAABBCCDD});
    const QByteArray record = frameRecord(buildCallMessage(7, kVxi11CoreProgram, 1, 12, args));
    // Ten header words and one argument word make 44 bytes, after a 4-byte record mark.
    QCOMPARE(record.size(), 4 + 44);
    QCOMPARE(wordAt(record, 0), 0x80000000u | 44u);
    const QByteArray message = record.mid(4);
    // The zeros after the procedure number 12 are empty credentials and an empty verifier, two
    // words each; the argument follows directly.
    const quint32 expected[] = {7, 0, 2, 395183, 1, 12, 0, 0, 0, 0, 0xAABBCCDD};
    for (int i = 0; i < 11; ++i)
        QCOMPARE(wordAt(message, 4 * i), expected[i]);
}

void TstOncRpc::recordReaderJoinsPieces_data()
{
    QTest::addColumn<int>("fragmentSize");
    QTest::addColumn<int>("pieceSize"); // bytes per TCP read; 0 for all at once
    QTest::newRow("one fragment, one read") << 0 << 0;
    QTest::newRow("one fragment, 1-byte reads") << 0 << 1;
    QTest::newRow("one fragment, 3-byte reads") << 0 << 3;
    QTest::newRow("7-byte fragments, one read") << 7 << 0;
    QTest::newRow("1-byte fragments, 2-byte reads") << 1 << 2;
    QTest::newRow("5-byte fragments, 3-byte reads") << 5 << 3;
}

void TstOncRpc::recordReaderJoinsPieces()
{
    QFETCH(int, fragmentSize);
    QFETCH(int, pieceSize);
    // 24 header bytes, two words and four characters: 36 bytes, which 7-byte fragments split into
    // five full ones and one of a single byte.
    const QByteArray body = acceptedBody(3, words({0, 4}) + QByteArray("1,2\n"));
    // Bytes after the record's end must not leak into the body.
    const QByteArray trailing("NEXT");
    const QByteArray stream =
        fragmented(body, fragmentSize ? fragmentSize : body.size()) + trailing;

    RecordReader reader;
    const int step = pieceSize ? pieceSize : stream.size();
    for (int offset = 0; offset < stream.size(); offset += step) {
        // Feeding stops with the read that completes the record, so later trailing bytes may never
        // reach the reader. One fragment in 3-byte reads ends at byte 40; the fourteenth read
        // brings that byte and two of the trailing ones.
        if (reader.feed(stream.mid(offset, step)) != RecordReader::State::NeedMore)
            break;
    }
    QCOMPARE(reader.state(), RecordReader::State::Complete);
    QCOMPARE(reader.body(), body);
    QVERIFY(reader.leftover() <= trailing.size());
}

void TstOncRpc::recordReaderStopsAfterFragmentBudget()
{
    QByteArray stream;
    // Without a last-fragment mark, the reader would wait for ever if it did not count fragments.
    // Reaching the budget ends the record as Complete, not as an error.
    for (int i = 0; i < kFragmentBudget + 10; ++i) {
        appendXdrUInt(stream, 1); // never marked last
        stream.append(char('a' + i % 26));
    }
    RecordReader reader;
    QCOMPARE(reader.feed(stream), RecordReader::State::Complete);
    // With one data byte per fragment, the body length equals the number of fragments taken. The
    // ten untouched ones, each a 4-byte header and one byte, are the 50 left over.
    QCOMPARE(reader.body().size(), kFragmentBudget);
    QCOMPARE(reader.leftover(), 10 * 5);
}

void TstOncRpc::recordReaderRefusesOversizedReplies_data()
{
    QTest::addColumn<QByteArray>("stream");
    QByteArray nearTwoGiB;
    // Announces 2147483632 bytes but sends a handful, so the refusal has to come from the length
    // word, not from counting what arrived.
    appendXdrUInt(nearTwoGiB, kLastFragmentBit | 0x7FFFFFF0u);
    nearTwoGiB.append("only a few bytes follow");
    QTest::newRow("fragment length near 2^31") << nearTwoGiB;

    // Many fragments each within the cap whose sum is not.
    QByteArray summed;
    const int piece = int(kMaxReplyBytes / 4);
    // Four quarters fill kMaxReplyBytes, and the fifth header announces one more with no data
    // behind it. A check of each length alone would let this through; the running sum must be
    // tested when a header is read.
    for (int i = 0; i < 5; ++i) {
        appendXdrUInt(summed, quint32(piece));
        summed.append(QByteArray(i < 4 ? piece : 0, 'x'));
    }
    QTest::newRow("fragments summing past the cap") << summed;
}

void TstOncRpc::recordReaderRefusesOversizedReplies()
{
    QFETCH(QByteArray, stream);
    RecordReader reader;
    QCOMPARE(reader.feed(stream), RecordReader::State::TooLarge);
    QVERIFY(reader.body().size() <= kMaxRecordBytes);
    // The refusal is final: further bytes do not start a new record.
    QCOMPARE(reader.feed(QByteArray(100, 'y')), RecordReader::State::TooLarge);
}

void TstOncRpc::replyHeaderChecks_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    // Where the results begin in an accepted reply; compared only then, so refused rows carry 0.
    QTest::addColumn<int>("resultsOffset");
    QTest::addColumn<QString>("why");
    const QByteArray res = words({0, 42});
    QTest::newRow("accepted") << acceptedBody(9, res) << true << 24 << "";
    QTest::newRow("exactly the header") << acceptedBody(9, QByteArray()) << true << 24 << "";
    // Five verifier bytes occupy eight with fill, which moves the results from 24 to 32.
    QTest::newRow("verifier body skipped by its length, padded")
        << words({9, kMsgReply, kMsgAccepted, 1, 5}) + QByteArray("abcde\0\0\0", 8)
               + words({kAcceptSuccess}) + res
        << true << 32 << "";
    QTest::newRow("other xid") << acceptedBody(8, res) << false << 0 << "reply to xid 8, not 9";
    QTest::newRow("a call, not a reply")
        << words({9, kMsgCall, 0, 0, 0, 0}) + res << false << 0 << "message type 0, not a reply";
    QTest::newRow("denied") << words({9, kMsgReply, kMsgDenied, 0, 0, 0}) + res << false << 0
                            << "call denied";
    QTest::newRow("prog unavail") << words({9, kMsgReply, 0, 0, 0, 1}) << false << 0
                                  << "accept status 1";
    // The short replies end at different places: inside the message type, before the reply status,
    // and inside the verifier's flavour. The reason gives the actual size.
    QTest::newRow("7 bytes") << words({9}) + QByteArray(3, '\1') << false << 0 << "reply of 7 bytes";
    QTest::newRow("8 bytes") << words({9, kMsgReply}) << false << 0 << "reply of 8 bytes";
    QTest::newRow("14 bytes") << words({9, kMsgReply, 0}) + QByteArray("ab") << false << 0
                              << "reply of 14 bytes";
    // The accept status would be read from inside the verifier at the fixed offset.
    QTest::newRow("verifier longer than the body")
        << words({9, kMsgReply, kMsgAccepted, 1, 64, kAcceptSuccess}) + res << false << 0
        << "reply of 32 bytes";
    // The whole reply is 24 bytes, yet the reason names the verifier, so its length is judged
    // before being compared with the body. Added to the offset 20 in 32 bits, 0xFFFFFFF0 would
    // wrap to 4 and look as if it fitted.
    QTest::newRow("verifier past the auth limit")
        << words({9, kMsgReply, kMsgAccepted, 1, 0xFFFFFFF0u, kAcceptSuccess}) << false << 0
        << "verifier of 4294967280 bytes";
}

void TstOncRpc::replyHeaderChecks()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(int, resultsOffset);
    QFETCH(QString, why);
    int offset = -1;
    QString reason;
    QCOMPARE(checkReplyHeader(body, 9, &offset, &reason), accepted);
    // Compared for accepted replies too: success must leave the reason empty.
    QCOMPARE(reason, why);
    if (accepted)
        QCOMPARE(offset, resultsOffset);
}

void TstOncRpc::getPortRequestLayout()
{
    const QByteArray datagram = buildGetPortRequest(1);
    QCOMPARE(datagram.size(), 56);
    // Ten header words addressed to the portmapper, then four arguments: the program wanted, its
    // version, protocol 6 for TCP, and a port word left at 0. That makes 14 words, or 56 bytes.
    const quint32 expected[] = {1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 395183, 1, 6, 0};
    for (int i = 0; i < 14; ++i)
        QCOMPARE(wordAt(datagram, 4 * i), expected[i]);
}

void TstOncRpc::getPortReplyParsing_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("port");
    const QByteArray header = words({1, 1, 0, 0, 0, 0});
    QTest::newRow("port 1024") << header + words({1024}) << int(GetPortResult::Port) << 1024;
    QTest::newRow("port 65535") << header + words({65535}) << int(GetPortResult::Port) << 65535;
    // The verifier's one word pushes the port to byte 28. A parser with fixed offsets would take
    // 0xCAFEF00D for the accept status and 0 for the port.
    QTest::newRow("port after a verifier body")
        << words({1, 1, 0, 1, 4, 0xCAFEF00D, 0, 1024}) << int(GetPortResult::Port) << 1024;
    // One byte short of the smallest reply that holds a port. Like an empty datagram, it counts as
    // not registered, not as rejected.
    QTest::newRow("27 bytes") << (header + words({1024})).left(27)
                              << int(GetPortResult::NotRegistered) << 0;
    QTest::newRow("empty") << QByteArray() << int(GetPortResult::NotRegistered) << 0;
    QTest::newRow("port 0") << header + words({0}) << int(GetPortResult::NotRegistered) << 0;
    // A foreign xid has a status of its own, apart from Rejected, although the rest of the reply
    // is well formed.
    QTest::newRow("another transaction's reply") << words({2, 1, 0, 0, 0, 0, 1024})
                                                 << int(GetPortResult::OtherCall) << 0;
    QTest::newRow("a call datagram") << words({1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 1024})
                                     << int(GetPortResult::Rejected) << 0;
    QTest::newRow("denied") << words({1, 1, 1, 0, 0, 0, 1024}) << int(GetPortResult::Rejected)
                            << 0;
    QTest::newRow("accept status not SUCCESS") << words({1, 1, 0, 0, 0, 3, 1024})
                                               << int(GetPortResult::Rejected) << 0;
    // Cut to 16 bits, 0x12340400 would become 0x0400, a believable port 1024; the full word has to
    // be tested first.
    QTest::newRow("port beyond 16 bits") << header + words({0x12340400})
                                         << int(GetPortResult::Rejected) << 0;
}

void TstOncRpc::getPortReplyParsing()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, status);
    QFETCH(int, port);
    const GetPortResult result = parseGetPortReply(datagram, 1);
    QCOMPARE(int(result.status), status);
    QCOMPARE(int(result.port), port);
    // An explanation is present exactly when the status is Rejected.
    QCOMPARE(result.why.isEmpty(), status != int(GetPortResult::Rejected));
}

void TstOncRpc::deviceReadResultParsing_data()
{
    QTest::addColumn<QByteArray>("results");
    QTest::addColumn<bool>("hasError");
    QTest::addColumn<uint>("reason");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<qint64>("position");
    QByteArray data;
    appendXdrOpaque(data, "+1.5E9\n");
    // Two words, the data length, seven bytes and one fill byte: parsing ends at 4 + 4 + 4 + 8 =
    // 20.
    QTest::newRow("data with fill") << words({0, 2}) + data << false << 2u
                                    << QByteArray("+1.5E9\n") << qint64(20);
    // An error ends parsing after its own word, so the position stays at 4 and the reason is not
    // read.
    QTest::newRow("error 15") << words({15, 0, 0}) << true << 0u << QByteArray() << qint64(4);
    QTest::newRow("error word only") << words({0}) << false << 0u << QByteArray() << qint64(4);
    QTest::newRow("no data length") << words({0, 4}) << false << 4u << QByteArray() << qint64(8);
    // A length that the bytes cannot meet gives an empty chunk, not the four bytes present, and
    // leaves the position just after the length word. It does not set hasError.
    QTest::newRow("length beyond the body") << words({0, 4, 100}) + QByteArray("abcd") << false
                                            << 4u << QByteArray() << qint64(12);
    // In 32-bit arithmetic 12 + 0xFFFFFFFC wraps to 8, which would pass as inside the body.
    QTest::newRow("length near 2^32") << words({0, 4, 0xFFFFFFFC}) + QByteArray("abcd") << false
                                      << 4u << QByteArray() << qint64(12);
    // The position still counts the absent fill byte, so it is 16 although the results are 15
    // bytes long.
    QTest::newRow("fill missing is tolerated") << words({0, 4, 3}) + QByteArray("abc") << false
                                               << 4u << QByteArray("abc") << qint64(16);
}

void TstOncRpc::deviceReadResultParsing()
{
    QFETCH(QByteArray, results);
    QFETCH(bool, hasError);
    QFETCH(uint, reason);
    QFETCH(QByteArray, chunk);
    QFETCH(qint64, position);
    const DeviceReadResult parsed = parseDeviceReadResults(results);
    QCOMPARE(parsed.hasError, hasError);
    QCOMPARE(uint(parsed.reason), reason);
    QCOMPARE(parsed.chunk, chunk);
    QCOMPARE(parsed.position, position);

    // The same results behind a reply header, read in place.
    const QByteArray body = acceptedBody(1, results);
    const DeviceReadResult inPlace = parseDeviceReadResults(body, 24);
    QCOMPARE(inPlace.hasError, hasError);
    QCOMPARE(inPlace.chunk, chunk);
    // Positions count from the start of the results, not of the body: the 24 header bytes are left
    // out.
    QCOMPARE(inPlace.position, position);
}

QTEST_APPLESS_MAIN(TstOncRpc)
#include "tst_oncrpc.moc"
