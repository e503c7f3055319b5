/*
 * Exercises Scpi over real sockets against peers that run in their own threads and play a script.
 * A typical test builds the peer, opens the link with openTo, sends queries and compares the
 * replies, the error signals and sometimes the time taken. A step is the peer's answer to one
 * command: pieces of bytes, each with a delay in milliseconds, then possibly a close or a reset.
 * Several tests depend on how the link's time-out relates to those delays, so such numbers have to
 * be changed together.
 */
#include "link/scpi.h"
#include "tests/support/scriptedpeer.h"

#include "tests/support/boundsocket.h"
#include "tests/support/testnet.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using Step = ScriptedPeer::Step;

// One piece without delay, after which the connection stays open.
Step reply(std::string bytes)
{
    return Step{{{0, std::move(bytes)}}, false};
}

// Opens the link to a scripted peer over the raw socket (no device names, short waits).
bool openTo(Scpi &scpi, const ScriptedPeer &peer, const QString &address, int timeoutMs)
{
    return scpi.open(address, QString(), QString(),
                     static_cast<quint16>(peer.port()), timeoutMs);
}

// Accepts one connection and sends a line that never ends, until the client goes or `limit`
// bytes are out.
class EndlessLinePeer
{
public:
    EndlessLinePeer(const char *address, size_t limit)
    {
        uint16_t bound = 0;
        // Port 0 lets the system pick a free port, reported back through `bound`.
        listenFd = boundSocket(address, 0, SOCK_STREAM, 1, &bound);
        port = bound;
        worker = std::thread([this, limit] {
            pollfd p{listenFd, POLLIN, 0};
            // Bounded at 10 s, so that the destructor's join returns even when no client ever
            // connects.
            if (::poll(&p, 1, 10000) <= 0)
                return;
            const int fd = ::accept(listenFd, nullptr, nullptr);
            const std::string block(65536, '7');
            for (size_t sent = 0; fd >= 0 && sent < limit; sent += block.size())
                if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
                    break;
            ::close(fd);
        });
    }
    ~EndlessLinePeer()
    {
        // Joined before the listener is closed, as the worker may still be polling it.
        worker.join();
        ::close(listenFd);
    }
    // Negative when binding failed; the test looks at it before starting a client.
    int listenFd = -1;
    uint16_t port = 0;
    std::thread worker;
};

} // namespace

// Needed for these types to serve as test-table columns and be fetched again.
Q_DECLARE_METATYPE(std::vector<ScriptedPeer::Piece>)
Q_DECLARE_METATYPE(ScriptedPeer::Step)
Q_DECLARE_METATYPE(std::vector<ScriptedPeer::Step>)

class TestScpi : public QObject
{
    Q_OBJECT

private slots:
    void wireEncoding_data();
    void wireEncoding();
    void replyDecoding_data();
    void replyDecoding();
    void replyAssembly_data();
    void replyAssembly();
    void secondLineOfOneReplyIsLost();
    void lateReplyIsReadByNextQuery();
    void replyAfterAnother_data();
    void replyAfterAnother();
    void replyBounds_data();
    void replyBounds();
    void endlessLineStaysWithinMemory();
    void peerGoneIsALostLink_data();
    void peerGoneIsALostLink();
    void notConnected();
    void hostNameIsNotLookedUp();
    void refusingHostEndsAtOnce();
    void transportNameIgnoresPort();
};

void TestScpi::wireEncoding_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << "*IDN?" << QByteArray("*IDN?\n");
    QTest::newRow("latin1-kept") << QString::fromUtf8("A\xc2\xb5") << QByteArray("A\xb5\n");
    // Three UTF-8 bytes but one character, hence a single question mark.
    QTest::newRow("outside-latin1-becomes-question-mark") << QString::fromUtf8("\xe6\xb8\xa9") << QByteArray("?\n");
}

void TestScpi::wireEncoding()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, wire);
    QCOMPARE(encodeScpiCommand(command), wire);
}

void TestScpi::replyDecoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("crlf-trimmed") << QByteArray("1,2\r\n") << "1,2";
    QTest::newRow("blanks-trimmed") << QByteArray("  +5.0E+09 \t") << "+5.0E+09";
    // The length is given because a plain literal would already end at the NUL.
    QTest::newRow("cut-at-nul") << QByteArray("ABC\0DEF", 7) << "ABC";
    QTest::newRow("latin1") << QByteArray("\xb5s") << QString::fromUtf8("\xc2\xb5s");
    // White space as the text's own trimming has it: NEL and no-break space too.
    QTest::newRow("latin1-white-space-trimmed") << QByteArray("\xa0" "1\x85\r\n") << "1";
}

void TestScpi::replyDecoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decodeScpiReply(bytes), text);
}

void TestScpi::replyAssembly_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << QStringList{"201\n"} << "201";
    QTest::newRow("crlf") << QStringList{"1,2\r\n"} << "1,2";
    QTest::newRow("split-in-three") << QStringList{"1.0E+", "06,2.0", "E+06\r\n"} << "1.0E+06,2.0E+06";
    QTest::newRow("byte-by-byte") << QStringList{"4", "0", "1", "\n"} << "401";
}

void TestScpi::replyAssembly()
{
    QFETCH(QStringList, pieces);
    QFETCH(QString, expected);
    Step step;
    // The 30 ms before each piece make it likely that they arrive in separate reads, so the client
    // has to join them until the newline comes.
    for (const QString &p : pieces)
        step.pieces.push_back({30, p.toStdString()});
    ScriptedPeer peer(testAddress(50, 1).toStdString(), {step});
    Scpi scpi;
    QVERIFY(openTo(scpi, peer, testAddress(50, 1), 2000));
    QCOMPARE(scpi.query("SENS:SWE:POIN?"), expected);
    scpi.close(); // the peer is done once the link is gone
    peer.join();
    // The peer records the command without its newline; a query sends one line and nothing else.
    QCOMPARE(peer.received(), std::vector<std::string>{"SENS:SWE:POIN?"});
}

void TestScpi::secondLineOfOneReplyIsLost()
{
    // Both lines arrive as the answer to one command. The query ends at the first newline and
    // drops whatever was read behind it, so the second query gets "third" and not "second".
    ScriptedPeer peer(testAddress(50, 2).toStdString(), {reply("first\nsecond\n"), reply("third\n")});
    Scpi scpi;
    QVERIFY(openTo(scpi, peer, testAddress(50, 2), 2000));
    QCOMPARE(scpi.query("A?"), QString("first"));
    QCOMPARE(scpi.query("B?"), QString("third"));
}

void TestScpi::lateReplyIsReadByNextQuery()
{
    // The answer comes 700 ms after the command, but the link waits 300 ms.
    ScriptedPeer peer(testAddress(50, 3).toStdString(), {Step{{{700, "late\n"}}, false}, reply("own\n")});
    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    QVERIFY(openTo(scpi, peer, testAddress(50, 3), 300));
    QCOMPARE(scpi.query("SLOW?"), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("query 'SLOW?' timed out"));
    QVERIFY(scpi.isConnected()); // a call that failed, not a lost link
    // With the 300 ms already spent this reaches about 900 ms, past the peer's delay, so the late
    // line is waiting when the next query starts.
    QTest::qSleep(600);
    // Replies are not matched to commands: the next query takes the first line it finds, here the
    // answer to the previous one.
    QCOMPARE(scpi.query("NEXT?"), QString("late"));
    QCOMPARE(scpi.currentTransport(), ScpiTransport::RawSocket);
}

// One link keeps its read buffer from reply to reply: nothing of one reply, whole, cut or timed
// out, shows in the next.
void TestScpi::replyAfterAnother_data()
{
    QTest::addColumn<std::vector<Step>>("steps");
    QTest::addColumn<QStringList>("replies");
    // Far longer than the reply that follows, so leftovers in a reused buffer would show behind
    // "ab".
    const std::string longer(300000, '7');
    QTest::newRow("short after long") << std::vector<Step>{reply(longer + "\n"), reply("ab\n")}
                                      << QStringList{QString::fromStdString(longer), "ab"};
    // The length 10 includes the NUL and the text after it. The reply is cut to "AB", and the
    // remaining characters must not turn up before "IJ".
    QTest::newRow("after one cut at NUL")
        << std::vector<Step>{reply(std::string("AB\0CDEFGH\n", 10)), reply("IJ\n")}
        << QStringList{"AB", "IJ"};
    // No newline comes, so the first query times out with half a reply in hand. Those bytes are
    // dropped: the next reply is "next", not "0.5,0.next". Bytes that arrive after the time-out
    // are a different case, shown by the late-reply test.
    QTest::newRow("after half a reply that timed out")
        << std::vector<Step>{reply("0.5,0."), reply("next\n")} << QStringList{"", "next"};
}

void TestScpi::replyAfterAnother()
{
    QFETCH(std::vector<Step>, steps);
    QFETCH(QStringList, replies);
    ScriptedPeer peer(testAddress(50, 5).toStdString(), steps);
    Scpi scpi;
    QVERIFY(openTo(scpi, peer, testAddress(50, 5), 300));
    for (const QString &expected : replies)
        QCOMPARE(scpi.query("DATA?"), expected);
}

void TestScpi::replyBounds_data()
{
    QTest::addColumn<std::vector<ScriptedPeer::Piece>>("pieces");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("length"); // of the reply; 0 when the query fails
    QTest::addColumn<QString>("message");
    const int cap = int(kMaxReplyBytes);
    // The newline is not counted, so a full cap of characters plus its line end still passes.
    QTest::newRow("a reply of exactly the cap") << std::vector<ScriptedPeer::Piece>{{0, std::string(cap, '7') + "\n"}}
                                                << 5000 << cap << "";
    QTest::newRow("one byte past the cap")
        << std::vector<ScriptedPeer::Piece>{{0, std::string(cap + 1, '7') + "\n"}} << 5000 << 0
        << "query 'DATA?': reply longer than 16777216 bytes";
    // Every byte comes inside the per-wait time-out (with room for a crowded machine's delays);
    // the whole reply does not.
    QTest::newRow("a byte per wait") << std::vector<ScriptedPeer::Piece>(20, {250, "7"}) << 1000
                                     << 0 << "query 'DATA?': reply not complete within 4000 ms";
}

// Two limits are told apart: the wait for the next bytes and the time for the whole reply, which
// the last row puts at four times the first. Its 20 bytes at 250 ms take 5000 ms; no gap exceeds
// the 1000 ms wait, but the total of 4000 ms runs out on the way.
void TestScpi::replyBounds()
{
    QFETCH(std::vector<ScriptedPeer::Piece>, pieces);
    QFETCH(int, timeoutMs);
    QFETCH(int, length);
    QFETCH(QString, message);
    ScriptedPeer peer(testAddress(130, 10).toStdString(), {Step{pieces, false}});
    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    QVERIFY(openTo(scpi, peer, testAddress(130, 10), timeoutMs));
    QCOMPARE(scpi.query("DATA?").size(), length);
    // A refused reply is reported once, not once per read.
    QCOMPARE(errors.count(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty())
        QCOMPARE(errors.at(0).at(0).toString(), message);
}

void TestScpi::endlessLineStaysWithinMemory()
{
    // Unbounded, the client would hold all 512 MB the peer offers.
    EndlessLinePeer peer(qPrintable(testAddress(130, 11)), size_t(512) << 20);
    QVERIFY(peer.listenFd >= 0);
    // The client runs as a process of its own, so its peak memory does not include the peer's
    // thread or whatever earlier tests allocated here.
    QProcess client;
    // A sanitizer keeps freed blocks resident; what counts here is what the link holds.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=0");
    client.setProcessEnvironment(env);
    client.start(SCPI_QUERY_TOOL, {testAddress(130, 11), QString::number(peer.port), "DATA?"});
    QVERIFY(client.waitForFinished(60000));
    const QStringList lines = QString::fromLatin1(client.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(client.exitCode(), 0);
    // The error and the peak. The tool prints no REPLY line, since a refused reply comes back
    // empty.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), QString("ERROR query 'DATA?': reply longer than 16777216 bytes"));
    QVERIFY(lines.at(1).startsWith("PEAK "));
    // Skips the five characters of "PEAK " and turns KiB into MiB: 40960 becomes 40. If the tool
    // could not read its figure the text is empty and converts to 0, which the check for more than
    // 0 catches.
    const long peakMiB = lines.at(1).mid(5).toLong() / 1024;
    qInfo("client peak RSS %ld MiB", peakMiB);
    // The cap, Qt's own buffers and a sanitizer's overhead fit well below this; the peer's
    // 512 MB do not.
    QVERIFY2(peakMiB > 0 && peakMiB < 160, qPrintable(QString::number(peakMiB)));
}

void TestScpi::peerGoneIsALostLink_data()
{
    QTest::addColumn<Step>("step");
    // The first flag closes the connection in the ordinary way, the second resets it; the client
    // has to treat both as a lost link.
    QTest::newRow("closed") << Step{{}, true, false};
    QTest::newRow("reset") << Step{{}, false, true};
    QTest::newRow("closed after half a reply") << Step{{{0, "0.5,0."}}, true, false};
}

void TestScpi::peerGoneIsALostLink()
{
    QFETCH(Step, step);
    ScriptedPeer peer(testAddress(50, 4).toStdString(), {step});
    Scpi scpi;
    QVERIFY(openTo(scpi, peer, testAddress(50, 4), 2000));
    // Attached after opening, so the counts below cover just the query and the write.
    QSignalSpy errors(&scpi, &Scpi::error);
    QSignalSpy failures(&scpi, &Scpi::transportError);
    QVERIFY(scpi.isConnected());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(scpi.query("*IDN?"), QString());
    QVERIFY(!scpi.isConnected());
    // The link's time-out is 2000 ms, so finishing below 1500 shows that the loss itself ended the
    // wait.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed()))); // not a time-out
    // A caller that only reads the reply sees what it always saw.
    QCOMPARE(errors.count(), 0);
    // The name outlives the connection: it changes to "not connected" at close(), not when the
    // peer goes.
    QCOMPARE(scpi.transportName(), QString("telnet/5025"));
    // One that must tell a lost link from an empty reply hears it.
    QCOMPARE(failures.count(), 1);
    const QString message = failures.at(0).at(0).toString();
    QVERIFY2(message.startsWith("query '*IDN?': connection lost (") && !message.contains("timed out"),
             qPrintable(message));
    // Writing on it is a failed write, without Qt's warning about a closed device.
    static int warnings;
    // The variable is static because a message handler is a plain function pointer, so the lambda
    // cannot capture. It therefore keeps its value between rows and is cleared here.
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &) { warnings += type == QtWarningMsg; });
    const bool written = scpi.write("*CLS");
    // Restored before any check, since a failing one returns from the function and would leave the
    // handler installed for later tests.
    qInstallMessageHandler(previous);
    QVERIFY(!written);
    QCOMPARE(warnings, 0);
    // The first entry in this list: the lost query went to transportError alone.
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.at(0).at(0).toString().startsWith("write failed: "));
    scpi.close();
    QCOMPARE(scpi.transportName(), QString("not connected"));
}

void TestScpi::notConnected()
{
    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    QVERIFY(!scpi.write("*RST"));
    QCOMPARE(scpi.query("*IDN?"), QString());
    scpi.close();
    // On a link that was never opened, writes and queries fail silently, unlike a write on a lost
    // one, which reports an error.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(scpi.transportName(), QString("not connected"));
}

void TestScpi::hostNameIsNotLookedUp()
{
    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    // "localhost" would normally resolve, so the failure shows that open() takes numeric addresses
    // and does not look names up.
    QVERIFY(!scpi.open("localhost", QString(), QString(), 5025, 300));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QString("cannot connect localhost by SICL-LAN, VXI-11 or socket:5025"));
    QCOMPARE(scpi.currentTransport(), ScpiTransport::NotConnected);
}

void TestScpi::refusingHostEndsAtOnce()
{
    // Nothing listens on this address: the portmapper's port and the socket port refuse, so
    // none of the three attempts waits out its 20 s.
    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!scpi.open(testAddress(130, 12), "9,17", "inst0", 5025, 20000));
    // Half of one 20 s wait: a single attempt that ran into its time-out would already exceed it.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // Three failed attempts produce one error that names them together.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QString("cannot connect %1 by SICL-LAN, VXI-11 or socket:5025").arg(testAddress(130, 12)));
}

void TestScpi::transportNameIgnoresPort()
{
    ScriptedPeer peer(testAddress(50, 5).toStdString(), {reply("x\n")});
    // On port 5025 the check below would pass even if the name followed the real port.
    QVERIFY(peer.port() != 5025);
    Scpi scpi;
    QVERIFY(openTo(scpi, peer, testAddress(50, 5), 2000));
    // A fixed label for the raw socket, whatever port was opened.
    QCOMPARE(scpi.transportName(), QString("telnet/5025"));
    QCOMPARE(scpi.query("X?"), QString("x"));
}

QTEST_GUILESS_MAIN(TestScpi)
#include "tst_scpi.moc"
