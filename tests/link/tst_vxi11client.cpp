/*
 * Runs Vxi11Client against a scripted RPC peer whose responder returns the exact bytes of each
 * answer, so that split, late, malformed and oversized replies can be produced at will. A typical
 * test builds the peer, skips if UDP port 111 could not be bound, links, sends queries and then
 * compares the reply, the error signals and the requests the peer recorded. Tests of time-outs
 * sleep inside the responder, with delays chosen against the time-out given to createLink. The
 * debug variable and the list of captured warnings are shared by the whole process, so they are
 * reset before use.
 */
#include "link/vxi11client.h"

#include "rpcpeer.h"
#include "tests/support/boundsocket.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// The peer binds this address, and the client is given the address alone: it learns the core port
// from the peer's GETPORT answer.
const QString kPeerAddress = testAddress(20, 1);
const QString kSilentAddress = testAddress(20, 2); // nothing listens there
const QString kMutePortmapperAddress = testAddress(130, 1); // a portmapper port that never answers

using Peer = ScriptedRpcPeer;

// A shorter name for building XDR words in replies and in expected arguments. Taking the address
// with auto needs u32s to stay a single, not overloaded, function.
const auto u32s = &Peer::u32s;

// One scripted DEVICE_READ answer: results, or raw bytes sent instead of a proper record.
struct ReadStep
{
    std::string results;
    // Size of the pieces the record is cut into; 0 is for rows that are not about fragments.
    size_t fragmentSize = 0;
    // If not empty, this is sent as it stands and the other two fields are ignored. It must bring
    // its own record mark and, where that matters, the transaction id.
    std::string raw;
};

// Links as id 7, accepts writes, and answers reads from `reads` (the last one repeats).
Peer::Responder instrument(std::vector<ReadStep> reads, uint32_t linkId = 7)
{
    // Shared and not held by value, because the responder may be copied and the copies must go on
    // from the same step. The position also runs on from one query to the next on the same peer.
    auto index = std::make_shared<size_t>(0);
    return [reads, index, linkId](const Peer::Request &r) -> std::string {
        // The core channel's procedures: 10 creates a link, 11 writes, 12 reads and 23 destroys
        // the link.
        switch (r.procedure) {
        // The words are the error, the link id, the abort port and the largest write the
        // instrument takes.
        case 10: return Peer::record(Peer::acceptedReply(r.xid, u32s({0, linkId, 0, 65536})));
        case 11: return Peer::record(Peer::acceptedReply(r.xid, u32s({0, 0})));
        case 23: return Peer::record(Peer::acceptedReply(r.xid, u32s({0})));
        case 12: {
            // Stays on the last step once the list is used up: with two steps, four reads get
            // steps 0, 1, 1, 1. The list must not be empty, or at() throws.
            const ReadStep &step = reads.at(std::min(*index, reads.size() - 1));
            ++*index;
            if (!step.raw.empty())
                return step.raw;
            return Peer::record(Peer::acceptedReply(r.xid, step.results), step.fragmentSize);
        }
        }
        // An empty string means no answer, so a procedure not listed above leaves the caller
        // waiting.
        return std::string();
    };
}

// A read without a device error. The reason is a set of bits: 1 the requested count was reached, 2
// the termination character was seen, 4 END; 0 means more is to come.
ReadStep chunk(uint32_t reason, const std::string &data, size_t fragmentSize = 0)
{
    return ReadStep{Peer::readResults(0, reason, data), fragmentSize, {}};
}

// Finds a port on the peer's address where a connection is refused: it is bound to have a free
// number assigned, never listened on, and closed again.
uint16_t closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind() choose one, which getsockname() then reads back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, qPrintable(kPeerAddress), &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Filled by the handler below, which as a plain function has no other place to put its lines.
QStringList captured;
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        captured << message;
}

// A macro because QSKIP returns from the function it stands in; inside a helper function it would
// end the helper and the test would go on. Use it right after building the peer.
#define REQUIRE_PORTMAPPER(peer)                                                                   \
    if (!(peer).portmapperBound())                                                                 \
        QSKIP("binding UDP port 111 needs root; VXI-11 client tests skipped");

} // namespace

// Both types are used as test data columns and so must fit in a QVariant.
Q_DECLARE_METATYPE(std::vector<ReadStep>)
Q_DECLARE_METATYPE(std::string)

class TstVxi11Client : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every row, since debugLinesOnlyWhenAsked() leaves the variable set in the
    // process.
    void init() { qunsetenv("VXI11_DEBUG"); }
    void linkQueryUnlinkOnTheWire();
    void readCollectsChunks_data();
    void readCollectsChunks();
    void replyAfterAnother_data();
    void replyAfterAnother();
    void createLinkFailures_data();
    void createLinkFailures();
    void getPortTimesOut();
    void refusedPortmapperEndsAtOnce();
    void lateRepliesAreDropped_data();
    void lateRepliesAreDropped();
    void tricklingReplyMeetsItsDeadline();
    void linkIdZeroMeansNoLink();
    void destroyLinkWithoutLinkSendsNothing();
    void oversizedReplyEndsTheConnection();
    void writeFailures_data();
    void writeFailures();
    void debugLinesOnlyWhenAsked();
};

void TstVxi11Client::linkQueryUnlinkOnTheWire()
{
    Peer peer(kPeerAddress.toStdString(), instrument({chunk(4, "SIM,1\n")}));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 3000));
    QCOMPARE(client.link(), 7);
    QCOMPARE(client.query("*IDN?"), QString("SIM,1"));
    client.destroyLink();
    QCOMPARE(errors.count(), 0);

    const auto requests = peer.requests();
    // One query on a fresh client costs five calls: GETPORT, create, write, read and destroy.
    QCOMPARE(requests.size(), size_t(5));
    const uint32_t programs[] = {100000, 395183, 395183, 395183, 395183};
    const uint32_t procedures[] = {3, 10, 11, 12, 23};
    for (size_t i = 0; i < 5; ++i) {
        // Ids start at 1 in each client and count on across the UDP and the TCP calls. Other tests
        // rely on this when they write an id by hand: 1 is GETPORT, 2 the link's creation, 3 the
        // first write and 4 the first read.
        QCOMPARE(requests[i].xid, uint32_t(i + 1));
        QCOMPARE(requests[i].program, programs[i]);
        QCOMPARE(requests[i].procedure, procedures[i]);
    }
    // Client id, no lock wanted, lock time-out, then the name's length and text. XDR pads to a
    // multiple of four, so the five letters of "inst0" are followed by three zero bytes.
    std::string createArgs = u32s({0x12345678, 0, 3000, 5}) + "inst0";
    createArgs.append(3, '\0');
    QCOMPARE(requests[1].args, createArgs);
    // The client adds the LF, which makes 6 bytes, padded to 8. Flag 8 marks the end of the
    // message. The length is passed to std::string because the text contains zero bytes.
    QCOMPARE(requests[2].args, u32s({7, 3000, 3000, 8, 6}) + std::string("*IDN?\n\0\0", 8));
    // 65536 is the number of bytes asked for. Flags 0x88 are 0x80, use the termination character,
    // and 0x08; the character is 10, LF.
    QCOMPARE(requests[3].args, u32s({7, 65536, 3000, 3000, 0x88, 10}));
    QCOMPARE(requests[4].args, u32s({7}));
}

void TstVxi11Client::readCollectsChunks_data()
{
    QTest::addColumn<std::vector<ReadStep>>("reads");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("readCalls");
    QTest::addColumn<QString>("message");

    // The pieces "1,", "2" and "3" with LF become "1,23": the LF is cut from the joined reply.
    QTest::newRow("reason 1 chunks joined until END")
        << std::vector<ReadStep>{chunk(1, "1,"), chunk(1, "2"), chunk(4, "3\n")} << "1,23" << 3
        << "";
    QTest::newRow("reason 0 leads to the next request")
        << std::vector<ReadStep>{chunk(0, "a"), chunk(4, "b")} << "ab" << 2 << "";
    QTest::newRow("termination character ends, LF trimmed")
        << std::vector<ReadStep>{chunk(2, "+2.0E+09\n")} << "+2.0E+09" << 1 << "";
    // The count is full and END is set: END decides, and no further read is sent. With no LF at
    // the end, nothing is trimmed.
    QTest::newRow("a full request with END is the whole reply")
        << std::vector<ReadStep>{chunk(4, std::string(65536, '7'))} << QString(65536, '7') << 1
        << "";
    std::vector<ReadStep> hundred(100, chunk(1, "x"));
    hundred.push_back(chunk(4, "y\n"));
    QTest::newRow("more than 64 reads joined whole") << hundred << QString(100, 'x') + "y" << 101
                                                     << "";
    // The second step repeats, so one read with data and 16 empty ones make 17. The "a" already
    // received is not returned.
    QTest::newRow("never END, empty reads") << std::vector<ReadStep>{chunk(1, "a"), chunk(0, "")}
                                            << "" << 17 << "DEVICE_READ: no END after 16 empty reads";
    // The error comes on the second read and discards the "a" of the first.
    QTest::newRow("error 15") << std::vector<ReadStep>{chunk(1, "a"), {Peer::readResults(15, 0, ""), 0, {}}}
                              << "" << 2 << "DEVICE_READ error 15";
    // All five bytes arrive, but the reply stops before the zero byte, so "cd" is lost.
    QTest::newRow("text ends at NUL")
        << std::vector<ReadStep>{chunk(4, std::string("ab\0cd", 5))} << "ab" << 1 << "";
    // The first record is cut every 3 bytes and the second at every byte, record headers included;
    // the client must join the fragments before it can read any field.
    QTest::newRow("split over record fragments")
        << std::vector<ReadStep>{chunk(1, "frag", 3), chunk(4, "mented\n", 1)} << "fragmented"
        << 2 << "";
    // The results announce 100 data bytes and bring 4. The client must not read past what arrived;
    // this row expects an empty reply and no error signal.
    QTest::newRow("data length beyond the results")
        << std::vector<ReadStep>{{u32s({0, 4, 100}) + "abcd", 0, {}}} << "" << 1 << "";
    // The top bit marks the last fragment and the rest is its length, here 2147483632 bytes. The
    // client must refuse on the mark alone, without reserving the space. The limit named is 16 MiB
    // plus 1024 bytes.
    QTest::newRow("fragment length near 2^31")
        << std::vector<ReadStep>{{{}, 0, u32s({0xFFFFFFF0}) + "abcdefgh"}} << "" << 1
        << "DEVICE_READ reply record larger than 16778240 bytes";
    // Each 4 MiB chunk is a legal record; four of them are the cap, five pass it.
    const std::string quarter(4 * 1024 * 1024, 'z');
    // Four times 4194304 is 16777216, which is still allowed. The peer sends more than the 65536
    // bytes asked for, and the client accepts that.
    QTest::newRow("a reply of exactly the cap is whole")
        << std::vector<ReadStep>{chunk(1, quarter), chunk(1, quarter), chunk(1, quarter),
                                 chunk(4, quarter)}
        << QString(16 * 1024 * 1024, 'z') << 4 << "";
    // The single step repeats without END, so the fifth read takes the sum to 20971520, past the
    // cap.
    QTest::newRow("chunks summing past the reply cap")
        << std::vector<ReadStep>{chunk(1, quarter)} << "" << 5
        << "DEVICE_READ reply larger than 16777216 bytes";
    // The record is written by hand, so it needs the id of the first read, 4. Status 1 is a
    // failure of the RPC itself, not an error from the device.
    QTest::newRow("accept status PROG_UNAVAIL")
        << std::vector<ReadStep>{{{}, 0, Peer::record(Peer::acceptedReply(4, "", 1))}} << "" << 1
        << "DEVICE_READ RPC failed";
}

void TstVxi11Client::readCollectsChunks()
{
    QFETCH(std::vector<ReadStep>, reads);
    QFETCH(QString, reply);
    QFETCH(int, readCalls);
    QFETCH(QString, message);
    Peer peer(kPeerAddress.toStdString(), instrument(reads));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 3000));
    QCOMPARE(client.query("CALC:DATA:SDAT?"), reply);
    // A failure is reported once, however many reads came before it.
    QCOMPARE(errors.count(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty())
        QCOMPARE(errors.at(0).at(0).toString(), message);
    const auto requests = peer.requests();
    // Counted on the peer's side, so a read that ended in an error counts as well.
    const auto reads12 = std::count_if(requests.begin(), requests.end(),
                                       [](const Peer::Request &r) { return r.procedure == 12; });
    QCOMPARE(int(reads12), readCalls);
}

// The client keeps its read buffer from reply to reply: nothing of one reply, whole or failed
// half-way, shows in the next.
void TstVxi11Client::replyAfterAnother_data()
{
    QTest::addColumn<std::vector<ReadStep>>("reads");
    QTest::addColumn<QStringList>("replies");
    const std::string longer(300000, 'x');
    // The first query takes two steps: the long piece, then a lone LF with END, which is trimmed.
    // The second query begins at the third step.
    QTest::newRow("short after long") << std::vector<ReadStep>{chunk(1, longer), chunk(4, "\n"), chunk(4, "ab\n")}
                                      << QStringList{QString::fromStdString(longer), "ab"};
    QTest::newRow("after a device error half-way")
        << std::vector<ReadStep>{chunk(1, "stale"), {Peer::readResults(15, 0, ""), 0, {}}, chunk(4, "fresh\n")}
        << QStringList{"", "fresh"};
    std::vector<ReadStep> endless{chunk(1, "stale")};
    // The number must match the client's limit: "stale" and 16 empty reads end the first query,
    // and the second starts at "fresh". With fewer, the first query would run on into "fresh";
    // with more, the second would begin with an empty read.
    endless.insert(endless.end(), 16, chunk(0, ""));
    endless.push_back(chunk(4, "fresh\n"));
    QTest::newRow("after one without END") << endless << QStringList{"", "fresh"};
}

void TstVxi11Client::replyAfterAnother()
{
    QFETCH(std::vector<ReadStep>, reads);
    QFETCH(QStringList, replies);
    Peer peer(kPeerAddress.toStdString(), instrument(reads));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QVERIFY(client.createLink(kPeerAddress, "inst0", 3000));
    // One client and one link for all the queries; a new client would have a new buffer and prove
    // nothing.
    for (const QString &expected : replies)
        QCOMPARE(client.query("CALC:DATA:SDAT?"), expected);
}

void TstVxi11Client::createLinkFailures_data()
{
    QTest::addColumn<QString>("getPort"); // "", "short", "closed"
    QTest::addColumn<QString>("createResults");
    QTest::addColumn<QString>("message");
    // A full answer is seven words, 28 bytes. One byte less leaves the port incomplete, which is
    // expected to count as port 0.
    QTest::newRow("27-byte GETPORT reply") << "short" << "" << "VXI-11 core program not registered (port 0)";
    QTest::newRow("GETPORT port 0") << "zero" << "" << "VXI-11 core program not registered (port 0)";
    QTest::newRow("core port refuses") << "closed" << "" << "connect VXI-11 core port %1: Connection refused";
    // As long as a good answer and with 1024 where the port would be, so just the reply status
    // shows that it must not be used.
    QTest::newRow("GETPORT denied") << "denied" << ""
                                    << "GETPORT (UDP) reply rejected: call denied";
    QTest::newRow("GETPORT answered by a call datagram")
        << "call" << "" << "GETPORT (UDP) reply rejected: message type 0, not a reply";
    // 66560 is 0x10400. Cut to 16 bits it would be 1024, a believable port, so the range must be
    // checked on the whole word.
    QTest::newRow("GETPORT port beyond 16 bits")
        << "wide" << "" << "GETPORT (UDP) reply rejected: port 66560 out of range";
    // An empty getPort leaves the peer's normal answer in place, so these two rows get as far as
    // the core channel.
    QTest::newRow("unknown device") << "" << "error3" << "CREATE_LINK error 3";
    QTest::newRow("program unavailable") << "" << "unavail" << "CREATE_LINK RPC failed";
}

void TstVxi11Client::createLinkFailures()
{
    QFETCH(QString, getPort);
    QFETCH(QString, createResults);
    QFETCH(QString, message);
    // Reached in the last two rows; in the others the client stops before it has a core
    // connection.
    Peer peer(kPeerAddress.toStdString(), [createResults](const Peer::Request &r) {
        if (createResults == "error3")
            return Peer::record(Peer::acceptedReply(r.xid, u32s({3, 0, 0, 0})));
        return Peer::record(Peer::acceptedReply(r.xid, "", 1));
    });
    REQUIRE_PORTMAPPER(peer);
    // An accepted reply as far as the port: id 1, type reply, accepted, an empty verifier of two
    // words, and success. Id 1 fits because GETPORT is a new client's first call.
    const std::string header = u32s({1, 1, 0, 0, 0, 0});
    const uint16_t refusing = closedPort();
    // Cuts the 28 bytes of a good answer by one.
    if (getPort == "short")
        peer.setGetPortReply((header + u32s({1024})).substr(0, 27));
    else if (getPort == "zero")
        peer.setGetPortReply(header + u32s({0}));
    else if (getPort == "closed")
        peer.setGetPortReply(header + u32s({refusing}));
    else if (getPort == "denied")
        peer.setGetPortReply(u32s({1, 1, 1, 0, 0, 0, 1024}));
    else if (getPort == "call")
        peer.setGetPortReply(u32s({1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 395183, 1, 6, 0}));
    else if (getPort == "wide")
        peer.setGetPortReply(header + u32s({0x10400}));

    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(!client.createLink(kPeerAddress, "9,17", 3000));
    QCOMPARE(errors.count(), 1);
    // The refused port is chosen at run time, so its row has a placeholder; arg() is left out for
    // texts that have none.
    QCOMPARE(errors.at(0).at(0).toString(),
             message.contains("%1") ? message.arg(refusing) : message);
}

void TstVxi11Client::getPortTimesOut()
{
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(!client.createLink(kSilentAddress, "inst0", 300));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("GETPORT (UDP) timed out"));
    // A host name in place of a numeric address ends with the same message.
    QVERIFY(!client.createLink("instrument.local", "inst0", 300));
    QCOMPARE(errors.at(1).at(0).toString(), QString("GETPORT (UDP) timed out"));
}

void TstVxi11Client::refusedPortmapperEndsAtOnce()
{
    // Nothing listens on the silent address: the host says so at once, no wait is spent.
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QElapsedTimer clock;
    clock.start();
    // The time-out is twice the bound checked below, so a slow machine passes while a client that
    // waits to the end cannot.
    QVERIFY(!client.createLink(kSilentAddress, "inst0", 20000));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("GETPORT (UDP) timed out"));

    // A portmapper port that takes the datagram and never answers costs the whole wait.
    const int mute = boundSocket(kMutePortmapperAddress.toStdString(), 111, SOCK_DGRAM);
    // The first half has been checked by now; the skip gives up just the second one.
    if (mute < 0)
        QSKIP("binding UDP port 111 needs root");
    clock.restart();
    QVERIFY(!client.createLink(kMutePortmapperAddress, "inst0", 300));
    // Taken before the socket is closed and before the check, which returns at once if it fails.
    const qint64 waited = clock.elapsed();
    close(mute);
    // Ten milliseconds below the time-out, to allow for coarse timers.
    QVERIFY2(waited >= 290, qPrintable(QString::number(waited)));
    QCOMPARE(errors.at(1).at(0).toString(), QString("GETPORT (UDP) timed out"));
}

void TstVxi11Client::lateRepliesAreDropped_data()
{
    QTest::addColumn<std::string>("late"); // DEVICE_READ results arriving after the time-out
    // The 22 bytes of the last row are the 4-byte record mark and 18 of the 24 bytes of RPC reply
    // header, so the client has not even seen the whole header when it gives up.
    QTest::addColumn<int>("cutAt");        // record bytes sent before the time-out; 0: none
    QTest::newRow("the instrument's own time-out, error 15") << Peer::readResults(15, 0, "") << 0;
    QTest::newRow("the slow query's data") << Peer::readResults(0, 4, "late\n") << 0;
    // The next call must finish that record before it can drop it and read its own.
    QTest::newRow("cut in half by the time-out") << Peer::readResults(0, 4, "late data\n") << 22;
}

void TstVxi11Client::lateRepliesAreDropped()
{
    QFETCH(std::string, late);
    QFETCH(int, cutAt);
    // The first read is answered after the client (400 ms per wait) gave up on it, as by an
    // instrument whose I/O time-out equals the client's; later calls are answered at once. The
    // late bytes come midway through the next 400 ms wait, so that a client thread held up for
    // a while on a loaded machine neither still catches them nor gives up on the next call.
    auto base = instrument({chunk(4, "own\n")});
    // Counts the reads alone: other procedures go to the base responder before the increment is
    // reached.
    auto reads = std::make_shared<int>(0);
    // The responder needs the peer for sendNow(), but is itself an argument of the peer's
    // constructor. It captures this pointer by reference, and the pointer is set before the client
    // makes its first call.
    Peer *self = nullptr;
    Peer peer(kPeerAddress.toStdString(), [base, reads, late, cutAt, &self](const Peer::Request &r) {
        if (r.procedure != 12 || (*reads)++ != 0)
            return base(r);
        const std::string record = Peer::record(Peer::acceptedReply(r.xid, late));
        if (cutAt == 0) {
            // The client gives up at 400 ms and its next call waits until about 800 ms, so bytes
            // sent at 600 ms fall in the middle of that wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            return record;
        }
        // Arriving bytes start a new wait: those sent at 250 ms carry the client to 650 ms. The
        // rest follows at 850 ms, in the middle of the next call's wait, which lasts until 1050
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        self->sendNow(record.substr(0, size_t(cutAt)));
        // Past the next 400 ms wait, midway through the one after.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return record.substr(size_t(cutAt));
    });
    self = &peer;
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 400));
    QCOMPARE(client.query("SLOW?"), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("DEVICE_READ RPC failed"));
    // The late record has an older id and must be dropped while this call waits for its own. A
    // second query follows to show that the answers have not slipped by one, and the error count
    // stays at one.
    QCOMPARE(client.query("NEXT?"), QString("own"));
    QCOMPARE(client.query("AGAIN?"), QString("own"));
    QCOMPARE(errors.count(), 1);
}

void TstVxi11Client::tricklingReplyMeetsItsDeadline()
{
    // Every read brings one byte well inside the per-wait time-out (with room for a crowded
    // machine's delays), and never END.
    auto base = instrument({chunk(4, "1\n")});
    // Each read succeeds with one byte after 250 ms, so neither the 1000 ms wait nor the count of
    // empty reads can end the query. Just a limit on the whole reply can, here 4000 ms, after
    // about 16 reads.
    Peer peer(kPeerAddress.toStdString(), [base](const Peer::Request &r) {
        if (r.procedure != 12)
            return base(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return Peer::record(Peer::acceptedReply(r.xid, Peer::readResults(0, 1, "x")));
    });
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 1000));
    QCOMPARE(client.query("DATA?"), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("DEVICE_READ reply not complete within 4000 ms"));
}

void TstVxi11Client::linkIdZeroMeansNoLink()
{
    // The same script as elsewhere but with link id 0, which the client takes as having no link.
    Peer peer(kPeerAddress.toStdString(), instrument({chunk(4, "1\n")}, 0));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 3000));
    QCOMPARE(client.link(), 0);
    QVERIFY(!client.deviceWrite("*RST"));
    // The write, the query and the destroy are all dropped without an error signal and without a
    // request.
    QCOMPARE(client.query("*IDN?"), QString());
    client.destroyLink();
    QCOMPARE(errors.count(), 0);
    QCOMPARE(peer.requests().size(), size_t(2)); // GETPORT and CREATE_LINK only
}

void TstVxi11Client::destroyLinkWithoutLinkSendsNothing()
{
    Peer peer(kPeerAddress.toStdString(), instrument({chunk(4, "1\n")}));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    client.destroyLink();
    QVERIFY(!client.deviceWrite("*CLS"));
    // Gives a request sent by mistake time to reach the peer before they are counted.
    QTest::qWait(50);
    // Without a link not even GETPORT is sent.
    QCOMPARE(peer.requests().size(), size_t(0));
}

void TstVxi11Client::oversizedReplyEndsTheConnection()
{
    // The announced fragment is followed by a proper reply that must not be taken for the
    // next call's answer.
    Peer peer(kPeerAddress.toStdString(), instrument({{{}, 0,
                                        u32s({0x7FFFFFF0})
                                            + Peer::record(Peer::acceptedReply(
                                                5, Peer::readResults(0, 4, "1\n")))}}));
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QVERIFY(client.createLink(kPeerAddress, "inst0", 3000));
    // This query uses ids 3 and 4, so the next write will have id 5, the id in the reply planted
    // behind the oversized mark. If the client went on reading the stream, it could take those
    // bytes for that write's answer.
    QCOMPARE(client.query("A?"), QString());
    QCOMPARE(client.query("B?"), QString());
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toString(),
             QString("DEVICE_READ reply record larger than 16778240 bytes"));
    // The second query fails at its write, because the connection was given up and is not opened
    // again by itself.
    QCOMPARE(errors.at(1).at(0).toString(), QString("DEVICE_WRITE RPC failed"));
}

void TstVxi11Client::writeFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("device error") << "error" << "DEVICE_WRITE error 11";
    // The word 0xFFFFFFFF must be shown as -1, not as 4294967295.
    QTest::newRow("error codes are signed") << "negative" << "DEVICE_WRITE error -1";
    QTest::newRow("reply to an earlier call") << "stale" << "DEVICE_WRITE RPC failed";
    QTest::newRow("no answer") << "silent" << "DEVICE_WRITE RPC failed";
}

void TstVxi11Client::writeFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    auto base = instrument({chunk(4, "1\n")});
    Peer peer(kPeerAddress.toStdString(), [base, kind](const Peer::Request &r) {
        // Linking works as usual; just the write is answered badly.
        if (r.procedure != 11)
            return base(r);
        if (kind == "error")
            return Peer::record(Peer::acceptedReply(r.xid, u32s({11, 0})));
        if (kind == "negative")
            return Peer::record(Peer::acceptedReply(r.xid, u32s({0xFFFFFFFF, 0})));
        // The first write has id 3, so this answer carries 2, the id of the link's creation. Its
        // results say success, and the id alone tells the client not to believe them.
        if (kind == "stale")
            return Peer::record(Peer::acceptedReply(r.xid - 1, u32s({0, 0})));
        return std::string();
    });
    REQUIRE_PORTMAPPER(peer);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    // The silent case has to wait out the time-out, so it gets a short one. The others keep a long
    // one, so that a slow machine does not fail them for the wrong reason.
    QVERIFY(client.createLink(kPeerAddress, "inst0", kind == "silent" ? 300 : 3000));
    QVERIFY(!client.deviceWrite("*RST"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), message);
}

void TstVxi11Client::debugLinesOnlyWhenAsked()
{
    Peer peer(kPeerAddress.toStdString(), instrument({chunk(4, "OK\n")}));
    REQUIRE_PORTMAPPER(peer);
    // The round without output comes first, because the variable stays set after the second.
    for (bool debug : {false, true}) {
        if (debug)
            qputenv("VXI11_DEBUG", "1");
        captured.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        Vxi11Client client;
        const bool linked = client.createLink(kPeerAddress, "inst0", 3000);
        const QString reply = client.query("X?");
        client.destroyLink();
        // Put back before the checks, since a failing one returns at once and would leave the
        // handler installed.
        qInstallMessageHandler(previous);
        QVERIFY(linked);
        QCOMPARE(reply, QString("OK"));
        if (!debug) {
            // No warning of any kind may appear in normal use, not just none of the debug lines.
            QCOMPARE(captured, QStringList());
            continue;
        }
        // The body leaves out the 4-byte record mark: 24 bytes of reply header, then 16 for the
        // new link, 8 for the write, 16 for the read and 4 for the destroy. The read's 16 bytes
        // are error, reason, length 3 and the data "OK" with LF, padded to four; the hexadecimal
        // text shows just these. GETPORT goes over UDP and has no line.
        QCOMPARE(captured, QStringList({
            "rpcCall proc=10 body=40 leftover=0",
            "rpcCall proc=11 body=32 leftover=0",
            "rpcCall proc=12 body=40 leftover=0",
            "read: err=0 reason=4 payload=3 reply=16 p=16 head=00000000000000040000000"
            "34f4b0a00",
            "rpcCall proc=23 body=28 leftover=0",
        }));
    }
}

// Runs without a display; the sockets and timers need no window system.
QTEST_GUILESS_MAIN(TstVxi11Client)
#include "tst_vxi11client.moc"
