// The quellix-sim process: ready line, stop on SIGTERM, raw socket framing, long
// array commands in pieces, dropped connections, the control channel over TCP.

#include "lineclient.h"
#include "tests/support/benchprocess.h"
#include "tests/support/testnet.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every address of this test binary lies in block 10, hosts 1..9, one per test function.
const char *const kReadyPattern = "^QUELLIX-SIM READY addr=%1 scpi=(\\d+) control=(\\d+) "
                                  "vxi11=0 pmap=0 pty=-$";

// Builds one array command with points pairs of numbers, real part then imaginary part. Pair k is
// 0.001*k and -1/(k+1), so the first two pairs are 0,-1 and 0.001,-0.5, the values
// longArrayInPieces looks for when it reads the array back.
std::string coefCommand(int points)
{
    std::string cmd = ":SENS1:CORR:COEF ES,2,2";
    // A number takes at most 16 characters here, such as -1.000000000e+00, and its comma makes 17,
    // so 34 bytes hold a pair and 32 more hold the 23-character header. The string then grows
    // without reallocating.
    cmd.reserve(static_cast<std::size_t>(points) * 34 + 32);
    char buf[64];
    for (int k = 0; k < points; ++k) {
        std::snprintf(buf, sizeof buf, ",%.9e,%.9e", 0.001 * k, -1.0 / (k + 1));
        cmd += buf;
    }
    return cmd;
}

} // namespace

// Each test function starts its own bench, and the data-driven ones start one per row, so
// settings, faults and the command log begin fresh every time. A failing QVERIFY or QCOMPARE
// returns from the function at once, and the BenchProcess destructor then stops the child.
class TestSimProcess : public QObject
{
    Q_OBJECT

private slots:
    void readyLineThenSigterm();
    void framing_data();
    void framing();
    void longArrayInPieces();
    void dropAfterClosesOnlyThatConnection();
    void controlChannelOverTcp();
    void runawayControlLineIsCutOff();
    void concurrentClients();
    void startFailures_data();
    void startFailures();
};

void TestSimProcess::readyLineThenSigterm()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 1), "--scpi-port", "0", "--dialect", "siglent"}),
             qPrintable(sim.failure()));
    // The address is escaped because its dots would otherwise match any character. The pattern
    // also pins vxi11, pmap and pty to their "off" values, which holds as long as the test passes
    // no option that turns them on.
    const QRegularExpression ready(QString(kReadyPattern).arg(QRegularExpression::escape(testAddress(10, 1))));
    QVERIFY2(ready.match(sim.readyLine()).hasMatch(), qPrintable(sim.readyLine()));
    QVERIFY(sim.scpiPort != 0 && sim.controlPort != 0);
    QCOMPARE(sim.process().readAllStandardOutput(), QByteArray()); // exactly one line

    LineClient idle, waiting;
    // The idle client gets one answer first, which proves that the bench has accepted and served
    // this connection before the signal comes.
    QVERIFY(idle.connectTo(testAddress(10, 1).toStdString(), sim.scpiPort));
    std::string line;
    QVERIFY(idle.send("*IDN?\n"));
    QVERIFY(idle.readLine(&line));
    QVERIFY(QString::fromStdString(line).contains("Siglent"));

    // One client waits in a long *OPC?, another sits idle: SIGTERM still ends at once, status 0.
    LineClient control;
    QVERIFY(control.connectTo(testAddress(10, 1).toStdString(), sim.controlPort));
    // The OK must be read before the trigger goes out. The two travel on different connections,
    // which have no order between them, so the sweep could otherwise start without the 60 s delay.
    QVERIFY(control.send("FAULT SET slow-sweep=60\n"));
    QVERIFY(control.readLine(&line));
    QCOMPARE(line, std::string("OK"));
    QVERIFY(waiting.connectTo(testAddress(10, 1).toStdString(), sim.scpiPort));
    QVERIFY(waiting.send("TRIG:SING\n*OPC?\n"));
    // Silence for 300 ms shows that *OPC? is held back by the running sweep, so the signal really
    // arrives during a wait.
    QVERIFY(!waiting.readLine(&line, 300));
    QElapsedTimer t;
    t.start();
    // Status 0 rules out a crash and a forced kill, since stop() gives -1 for both.
    QCOMPARE(sim.stop(20000), 0);
    QVERIFY(t.elapsed() < 20000); // well before the 60 s sweep would end
    QVERIFY(waiting.closedByPeer(1000));
}

// A row is a byte stream cut into segments, with the reply lines it must produce in order. Where
// the cuts fall must not matter: only line ends separate commands, and commands that set a value
// add nothing to the replies.
void TestSimProcess::framing_data()
{
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<QStringList>("replies");
    QTest::newRow("one-per-segment") << QStringList{"*IDN?\n", "SERV:PORT:COUN?\n"}
                                     << QStringList{"Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3", "2"};
    // Five queries arrive in one send, so the bench has to go on through its buffer after the
    // first line end and answer in the order received.
    QTest::newRow("five-in-one") << QStringList{"SERV:PORT:COUN?\nSENS:SWE:POIN?\nSENS:BAND:RES?\n"
                                                "SENS1:CORR:STAT?\n:DISP:SPL?\n"}
                                 << QStringList{"2", "201", "1000", "0", "D1"};
    // Splitting on an empty separator yields the single characters plus an empty string at either
    // end, which SkipEmptyParts removes. That leaves 15 sends, the last one being the line end.
    QTest::newRow("byte-by-byte") << QString("SENS:SWE:POIN?\n").split("", Qt::SkipEmptyParts)
                                  << QStringList{"201"};
    // The carriage return ends one segment and the line feed opens the next. The pair still has to
    // count as one line end, giving 201 and then 2.
    QTest::newRow("crlf-split-between") << QStringList{"SENS:SWE:POIN?\r", "\nSERV:PORT:COUN?\r\n"}
                                        << QStringList{"201", "2"};
    // Joined up, this sets 11 points, asks, sets 201 and asks again. Both cuts fall inside a
    // header, and the second segment holds the end of one command, a whole query and the start of
    // another command.
    QTest::newRow("split-mid-header-with-commands") << QStringList{":SENS1:SWE:PO", "IN 11\n:SENS1:SWE:POIN?\n:SENS1:S",
                                                                   "WE:POIN 201\n:SENS1:SWE:POIN?\n"}
                                                    << QStringList{"11", "201"};
    QTest::newRow("blank-lines-ignored") << QStringList{"\n\r\n*OPC?\n"} << QStringList{"1"};
}

// Sends the segments of a row first and reads afterwards, so the replies have to wait in order on
// the connection.
void TestSimProcess::framing()
{
    QFETCH(QStringList, segments);
    QFETCH(QStringList, replies);
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 2), "--scpi-port", "0"}), qPrintable(sim.failure()));
    LineClient c;
    QVERIFY(c.connectTo(testAddress(10, 2).toStdString(), sim.scpiPort));
    for (const QString &s : segments) {
        QVERIFY(c.send(s.toStdString()));
        QTest::qWait(5); // let each piece travel as its own segment
    }
    QStringList got;
    std::string line;
    // Stops at the first reply that fails to come, so a short answer shows up as a difference
    // between the lists and not as a wait for each missing line.
    for (int i = 0; i < replies.size() && c.readLine(&line); ++i)
        got << QString::fromStdString(line);
    QCOMPARE(got, replies);
    QVERIFY(!c.readLine(&line, 200)); // nothing more
    QCOMPARE(sim.stop(), 0);
}

// Sends an array command of 10001 points in random pieces, then reads the stored array through the
// control channel to see that no point was lost.
void TestSimProcess::longArrayInPieces()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 3), "--scpi-port", "0", "--preset", "generic-2port"}),
             qPrintable(sim.failure()));
    LineClient c;
    QVERIFY(c.connectTo(testAddress(10, 3).toStdString(), sim.scpiPort));
    // The method for ports 1 and 2 goes ahead of the array. The *OPC? at the end serves as a
    // marker: its 1 is read before the control channel is asked, because the two connections have
    // no common order.
    const std::string head = ":SENS1:CORR:COEF:METH:SOLT2 1,2\n";
    const std::string array = coefCommand(10001) + "\n";
    QVERIFY(array.size() > 300000);
    const std::string all = head + array + "*OPC?\n";
    // The fixed seed gives the same cuts in every run, so a failure can be repeated. Pieces are 1
    // to 9000 bytes long; the lower bound of 1 keeps the loop moving, and the minimum trims the
    // last piece to what is left.
    std::mt19937 rng(7);
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 9000);
        QVERIFY(c.send(all.substr(at, n)));
        at += n;
    }
    std::string line;
    QVERIFY(c.readLine(&line, 10000));
    QCOMPARE(line, std::string("1"));

    LineClient control;
    QVERIFY(control.connectTo(testAddress(10, 3).toStdString(), sim.controlPort));
    // Two control commands share one send. CAL answers with two data lines and its OK, and only
    // then does the line of array values follow, so the reads below depend on this order.
    QVERIFY(control.send("CAL 1\nARRAY 1 ES,2,2\n"));
    QVERIFY(control.readLine(&line));
    QCOMPARE(line, std::string("METHOD SOLT2 PORTS 1,2 SAVED 0 ENABLED 0"));
    QVERIFY(control.readLine(&line));
    QCOMPARE(line, std::string("ARRAY ES,2,2 10001"));
    QVERIFY(control.readLine(&line));
    QCOMPARE(line, std::string("OK"));
    QVERIFY(control.readLine(&line));
    // rfind with position 0 tests only the start of the line. The values are pairs 0 and 1 of
    // coefCommand, printed with 17 significant digits.
    QVERIFY(line.rfind("0.0000000000000000e+00,-1.0000000000000000e+00,1.0000000000000000e-03,"
                       "-5.0000000000000000e-01,", 0) == 0);
    // A number in this format has at least 22 characters, so a pair with its commas needs more
    // than 40. A line cut well short of 10001 pairs would fail here even though its beginning is
    // right.
    QVERIFY(line.size() > 10001 * 40);
    QCOMPARE(sim.stop(), 0);
}

// The fault counts commands over all connections together: *IDN? on the first is number 1, *OPC?
// on the second number 2, and the next query on the first is number 3, which closes that
// connection without a reply.
void TestSimProcess::dropAfterClosesOnlyThatConnection()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 4), "--scpi-port", "0", "--fault", "drop-after=3"}),
             qPrintable(sim.failure()));
    LineClient a, b;
    std::string line;
    QVERIFY(a.connectTo(testAddress(10, 4).toStdString(), sim.scpiPort));
    QVERIFY(b.connectTo(testAddress(10, 4).toStdString(), sim.scpiPort));
    QVERIFY(a.send("*IDN?\n"));
    // Each reply is read before the other client sends, which fixes the order in which the bench
    // counts the commands.
    QVERIFY(a.readLine(&line));
    QVERIFY(b.send("*OPC?\n"));
    QVERIFY(b.readLine(&line));
    QVERIFY(a.send("SENS:SWE:POIN?\n"));
    QVERIFY(a.closedByPeer());
    // This is the fourth command, so it also shows that the fault does not strike again right
    // after the third.
    QVERIFY(b.send("SENS:SWE:POIN?\n"));
    QVERIFY(b.readLine(&line));
    QCOMPARE(line, std::string("201"));
    QCOMPARE(sim.stop(), 0);
}

void TestSimProcess::controlChannelOverTcp()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 5), "--scpi-port", "0", "--fault", "empty-idn"}),
             qPrintable(sim.failure()));
    LineClient scpi, control;
    std::string line;
    QVERIFY(scpi.connectTo(testAddress(10, 5).toStdString(), sim.scpiPort));
    QVERIFY(control.connectTo(testAddress(10, 5).toStdString(), sim.controlPort));
    QVERIFY(scpi.send("*IDN?\n"));
    QVERIFY(scpi.readLine(&line));
    // The fault still sends a line, only with no text in it: readLine has to succeed and leave the
    // string empty.
    QCOMPARE(line, std::string());
    QVERIFY(control.send("FAULT LIST\nFAULT CLEAR all\n"));
    // FAULT LIST gives one data line and its OK, then FAULT CLEAR gives just an OK. Reading that
    // last OK makes sure the fault is gone before the next *IDN?.
    for (const char *expect : {"empty-idn", "OK", "OK"}) {
        QVERIFY(control.readLine(&line));
        QCOMPARE(line, std::string(expect));
    }
    QVERIFY(scpi.send("*IDN?\n"));
    QVERIFY(scpi.readLine(&line));
    QVERIFY(!line.empty());
    QVERIFY(control.send("LOG\n"));
    // Both queries came over the same connection and so carry the same session number, while the
    // first field counts on. The control commands sent in between leave no entry in the log.
    for (const char *expect : {"1 raw 1 *IDN?", "2 raw 1 *IDN?", "OK"}) {
        QVERIFY(control.readLine(&line));
        QCOMPARE(line, std::string(expect));
    }
    QCOMPARE(sim.stop(), 0);
}

// Sends 2 MiB without a line end to the control port. The bench must close that connection and not
// buffer on, and must still serve a new one afterwards.
void TestSimProcess::runawayControlLineIsCutOff()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 7), "--scpi-port", "0"}), qPrintable(sim.failure()));
    LineClient control;
    QVERIFY(control.connectTo(testAddress(10, 7).toStdString(), sim.controlPort));
    control.send(std::string(2u << 20, 'x')); // may fail part way once the bench hangs up
    QVERIFY(control.closedByPeer());
    QVERIFY(control.connectTo(testAddress(10, 7).toStdString(), sim.controlPort));
    std::string line;
    QVERIFY(control.send("PING\n") && control.readLine(&line));
    QCOMPARE(line, std::string("OK"));
    QCOMPARE(sim.stop(), 0);
}

// Four clients run 100 rounds each at the same time. The threads only count good rounds, and the
// checks follow on the main thread, because a failing QVERIFY inside a thread would merely leave
// the lambda.
void TestSimProcess::concurrentClients()
{
    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 8), "--scpi-port", "0", "--preset", "generic-2ch",
                        "--sweep-time", "0"}),
             qPrintable(sim.failure()));
    const unsigned short port = sim.scpiPort;
    constexpr int kClients = 4;
    constexpr int kRounds = 100;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([c, port, &good] {
            LineClient client;
            if (!client.connectTo(testAddress(10, 8).toStdString(), port))
                return;
            // Each client sets and reads back its own channel's points while the others do the same.
            const std::string ch = std::to_string(c % 2 + 1);
            std::string line;
            for (int i = 0; i < kRounds; ++i) {
                // The ranges do not overlap: client 0 goes from 11 to 110 and client 1 from 1011
                // to 1110, so a value that belongs to the other writer cannot pass as its own.
                const std::string points = std::to_string(11 + c * 1000 + i);
                if (c >= 2) { // these two only read, alongside the writers
                    // The data reply is read but not compared, since the writer changes the points
                    // meanwhile. The identity line after it shows that the replies still arrive
                    // whole and in order.
                    if (client.send(":SENS" + ch + ":DATA:CORR? S11\n*IDN?\n") && client.readLine(&line)
                        && client.readLine(&line) && line.rfind("Kestrel", 0) == 0)
                        ++good;
                    continue;
                }
                if (client.send(":SENS" + ch + ":SWE:POIN " + points + "\n:SENS" + ch + ":SWE:POIN?\n")
                    && client.readLine(&line) && line == points)
                    ++good;
            }
        });
    }
    // All threads must be joined before a check can return from the function: they hold a
    // reference to good, and destroying a joinable std::thread ends the program.
    for (std::thread &t : clients)
        t.join();
    QCOMPARE(good.load(), kClients * kRounds);
    LineClient control;
    std::string line;
    QVERIFY(control.connectTo(testAddress(10, 8).toStdString(), sim.controlPort));
    QVERIFY(control.send("LOG COUNT\n") && control.readLine(&line));
    // Every round sends two commands, so the log must hold 4 * 100 * 2 = 800 entries, with none
    // lost or counted twice.
    QCOMPARE(line, std::to_string(kClients * kRounds * 2));
    QCOMPARE(sim.stop(), 0);
}

// Status 2 stands for arguments or a configuration the bench rejects, status 1 for an address or
// port it cannot use. The message is a piece of text that the failure report must contain.
void TestSimProcess::startFailures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("no-addr") << QStringList{"--scpi-port", "0"} << 2 << "usage";
    QTest::newRow("unknown-option") << QStringList{"--addr", testAddress(10, 6), "--bogus"} << 2 << "unknown option";
    QTest::newRow("unknown-preset") << QStringList{"--addr", testAddress(10, 6), "--preset", "nope"} << 2 << "nope";
    QTest::newRow("unknown-fault") << QStringList{"--addr", testAddress(10, 6), "--fault", "nope"} << 2 << "nope";
    QTest::newRow("bad-fault-value") << QStringList{"--addr", testAddress(10, 6), "--fault", "drop-after=0"} << 2
                                     << "drop-after";
    QTest::newRow("bad-dialect") << QStringList{"--addr", testAddress(10, 6), "--dialect", "x"} << 2 << "dialect";
    QTest::newRow("missing-config") << QStringList{"--addr", testAddress(10, 6), "--config", "/nonexistent.json"} << 2
                                    << "/nonexistent.json";
    QTest::newRow("not-numeric-addr") << QStringList{"--addr", "localhost", "--scpi-port", "0"} << 1
                                      << "IPv4";
    // PORT is a placeholder, because the busy port is known only once startFailures has bound it.
    QTest::newRow("port-in-use") << QStringList{"--addr", testAddress(10, 6), "--scpi-port", "PORT"} << 1
                                 << "cannot listen";
}

void TestSimProcess::startFailures()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    // A port held by this test, for the in-use case.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, qPrintable(testAddress(10, 6)), &sa.sin_addr);
    // The port in sa is still 0, so the system picks a free one, and getsockname below reads back
    // which.
    QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    QCOMPARE(::listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&sa), &len);
    // The replacement is case-sensitive, so it leaves the option name --scpi-port alone.
    args.replaceInStrings("PORT", QString::number(ntohs(sa.sin_port)));

    BenchProcess sim;
    // The holder stays open until this returns, or the port would be free again. startWith also
    // stops the child when no ready line comes, so its exit code can be read below.
    QVERIFY(!sim.startWith(args));
    ::close(holder);
    QCOMPARE(sim.process().exitCode(), status);
    QVERIFY2(sim.failure().contains(message), qPrintable(sim.failure()));
}

QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_simprocess.moc"
