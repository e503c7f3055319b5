// The program's VXI-11 client against the bench's own RPC, portmapper and core-channel code,
// two implementations written apart, with the bench's fault switches.
#include "link/vxi11client.h"
#include "sim/core/portmapper.h"
#include "sim/core/vxi11server.h"
#include "tests/support/testnet.h"

#include <QtTest>

namespace {

// The server and the portmapper both bind this address, so a client given the address alone finds
// the core port by asking port 111 here.
const QString kBenchAddress = testAddress(20, 3);

// "LEN? n" answers n characters; "DROP" hangs up; a command without '?' has no answer.
sim::CommandSessionFactory testSessions()
{
    // The outer lambda makes a fresh command handler, and the handler keeps no state, so one
    // session's commands cannot change what another one is answered.
    return [] {
        return [](const std::string &line) {
            sim::CommandReply reply;
            if (line == "DROP") {
                // hasReply is not set here: the connection ends before there is anything to read.
                reply.drop = true;
            } else if (line.compare(0, 5, "LEN? ") == 0) {
                // The prefix is five characters long, so "LEN? 30" leaves "30". std::stoi throws
                // on text that is no number, so callers must put digits after the space.
                const int n = std::stoi(line.substr(5));
                reply.hasReply = true;
                // The letters run a to z and start again, so 28 characters end in "zab". A lost or
                // doubled piece of a long reply shifts the pattern and shows in the comparison,
                // which a single repeated letter would hide in all but the length.
                for (int i = 0; i < n; ++i)
                    reply.text += char('a' + i % 26);
            } else if (line.find('?') != std::string::npos) {
                // The command comes back in the answer, so a test can tell which query a reply
                // belongs to: "A?" gives "ECHO A?".
                reply.hasReply = true;
                reply.text = "ECHO " + line;
            }
            return reply;
        };
    };
}

// Global because a Qt message handler is a plain function and can carry no state of its own. Clear
// it before each capture.
QStringList captured;
void capture(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Messages of other types are swallowed while this handler is installed, so keep it installed
    // briefly.
    if (type == QtWarningMsg)
        captured << message;
}

// One call of setFault() as data. hasValue tells a switch given no value from one given an empty
// value, which the empty string alone could not.
struct Fault
{
    std::string name, value;
    bool hasValue;
};

} // namespace

// Lets QVariant hold the vector, which addColumn and QFETCH need. It must stand at global scope,
// after Fault is complete and before the first use as a column.
Q_DECLARE_METATYPE(std::vector<Fault>)

class TstVxi11Bench : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void queries_data();
    void queries();
    void linking_data();
    void linking();
    void linkIdZero();
    void hangUpFailsTheRead();
    void lateReplyIsNotTakenForTheNext();
    void portmapperAnswers_data();
    void portmapperAnswers();
    void faultNames_data();
    void faultNames();

private:
    // Declared before the portmapper and so destroyed after it: the portmapper's lookup holds a
    // bare pointer to this server.
    std::unique_ptr<sim::Vxi11Server> server;
    std::unique_ptr<sim::Portmapper> portmapper;
};

void TstVxi11Bench::initTestCase()
{
    // One server serves the whole run; faults set on it last until init() clears them.
    server = std::make_unique<sim::Vxi11Server>(testSessions());
    std::string err;
    // Port 0 lets the system choose a free port. Clients learn it through the portmapper, and
    // server->port() tells it to the tests.
    QVERIFY2(server->listen(kBenchAddress.toStdString(), 0, &err), err.c_str());
    sim::Vxi11Server *s = server.get();
    // The lookup asks the server when it is called instead of keeping a port number, so the
    // server's answer can change with a fault such as vxi11-unregistered.
    portmapper = std::make_unique<sim::Portmapper>(
        [s](uint32_t p, uint32_t v, uint32_t proto) { return s->registeredPort(p, v, proto); });
    // A skip in initTestCase skips the test functions too, since none of them can link without the
    // portmapper.
    if (!portmapper->listen(kBenchAddress.toStdString(), 111, &err))
        QSKIP(qPrintable("portmapper needs port 111 (root): " + QString::fromStdString(err)));
}

void TstVxi11Bench::cleanupTestCase()
{
    // The portmapper goes first, because its lookup points into the server.
    portmapper.reset();
    server.reset();
}

void TstVxi11Bench::init()
{
    // Runs before every data row, so a row starts without the faults of the one before, even if
    // that one failed half-way. The variable is cleared because queries() sets it for the whole
    // process.
    server->clearFaults();
    qunsetenv("VXI11_DEBUG");
}

void TstVxi11Bench::queries_data()
{
    QTest::addColumn<std::vector<Fault>>("faults");
    QTest::addColumn<int>("length"); // reply characters, LF not counted
    QTest::addColumn<int>("reads");  // DEVICE_READ calls expected
    QTest::addColumn<QString>("message");

    using F = std::vector<Fault>;
    QTest::newRow("plain") << F{} << 30 << 1 << "";
    // With its LF the reply is 1048576 bytes, exactly 16 times 65536: the last read is full and
    // must still be recognised as the end, without a seventeenth.
    QTest::newRow("1 MB in 16 reads of 65536") << F{} << 1048575 << 16 << "";
    // 20 characters and the LF make 21 bytes, three reads of 7.
    QTest::newRow("split into 7-byte reads") << F{{"vxi11-read-chunk", "7", true}} << 20 << 3 << "";
    // 15 characters and the LF make 16 bytes, two reads of 8. An END sent in a read of its own
    // would make it three.
    QTest::newRow("exact multiple of the chunk: END on the last")
        << F{{"vxi11-read-chunk", "8", true}} << 15 << 2 << "";
    // The data is out, then empty reads with reason 0: the reply never ends, so it fails.
    QTest::newRow("never END") << F{{"vxi11-no-end", "", false}} << 10 << 17
                               << "DEVICE_READ: no END after 16 empty reads";
    // 1001 bytes with the LF: 100 reads of 10 and one of a single byte.
    QTest::newRow("more than 64 reads joined whole") << F{{"vxi11-read-chunk", "10", true}}
                                                     << 1000 << 101 << "";
    // The size of a 100001-point trace: 72 full requests, more than the old budget of 64.
    QTest::newRow("4.7 MB in 72 reads of 65536") << F{} << 4702925 << 72 << "";
    // Without a value the fault gives error 15. The expected count is 0 although a read is sent,
    // because reads are counted from the client's debug lines and a refused one is expected to
    // leave none.
    QTest::newRow("error 15") << F{{"vxi11-read-error", "", false}} << 0 << 0
                              << "DEVICE_READ error 15";
    QTest::newRow("error 17") << F{{"vxi11-read-error", "17", true}} << 0 << 0
                              << "DEVICE_READ error 17";
    // Fragments are joined below the level of DEVICE_READ, so the count stays at one however small
    // they are.
    QTest::newRow("5-byte record fragments") << F{{"vxi11-fragments", "5", true}} << 40 << 1
                                             << "";
    QTest::newRow("1-3 byte TCP segments") << F{{"vxi11-trickle", "", false}} << 40 << 1 << "";
    // 24 bytes with the LF make four reads of 6, while the records carrying them are cut up in two
    // further ways.
    QTest::newRow("fragments, segments and chunks together")
        << F{{"vxi11-fragments", "3", true}, {"vxi11-trickle", "", false},
             {"vxi11-read-chunk", "6", true}}
        << 23 << 4 << "";
}

void TstVxi11Bench::queries()
{
    QFETCH(std::vector<Fault>, faults);
    QFETCH(int, length);
    QFETCH(int, reads);
    QFETCH(QString, message);
    for (const Fault &f : faults)
        QVERIFY(server->setFault(f.name, f.value, f.hasValue));

    // The number of reads is taken from the client's debug output, so the output must be on before
    // the client works.
    qputenv("VXI11_DEBUG", "1");
    captured.clear();
    // The handler is in place for the client's work alone and is put back before the first check.
    // A failing QVERIFY returns from the function at once and would leave it installed for later
    // tests, which is why the results are kept in variables.
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    const bool linked = client.createLink(kBenchAddress, "inst0", 5000);
    const QString reply = client.query(QStringLiteral("LEN? %1").arg(length));
    client.destroyLink();
    qInstallMessageHandler(previous);

    QVERIFY(linked);
    QString expected;
    for (int i = 0; i < length; ++i)
        expected += QChar('a' + i % 26);
    // Sizes are compared first, so that a megabyte reply cut short fails with two numbers and not
    // with two long strings.
    if (message.isEmpty()) {
        QCOMPARE(reply.size(), expected.size());
        QCOMPARE(reply, expected);
        QCOMPARE(errors.count(), 0);
    } else {
        // A failed query gives an empty reply, not the part that had arrived: in the row without
        // END, ten characters had come before the failure.
        QCOMPARE(reply, QString());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), message);
    }
    QCOMPARE(int(captured.filter(QRegularExpression("^read: ")).size()), reads);
}

void TstVxi11Bench::linking_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<std::vector<Fault>>("faults");
    QTest::addColumn<QString>("message");
    using F = std::vector<Fault>;
    QTest::newRow("inst0") << "inst0" << F{} << "";
    QTest::newRow("SICL-LAN name 9,17") << "9,17" << F{} << "";
    // The server knows "inst0" and "9,17" without being told; other names get error 3, with no
    // fault set.
    QTest::newRow("a name no instrument has") << "gizmo" << F{} << "CREATE_LINK error 3";
    // Without a value the fault refuses every name; with one it refuses that name alone, as the
    // next two rows show.
    QTest::newRow("every name unknown") << "inst0" << F{{"vxi11-unknown-device", "", false}}
                                        << "CREATE_LINK error 3";
    QTest::newRow("9,17 unknown") << "9,17" << F{{"vxi11-unknown-device", "9,17", true}}
                                  << "CREATE_LINK error 3";
    QTest::newRow("inst0 while 9,17 unknown")
        << "inst0" << F{{"vxi11-unknown-device", "9,17", true}} << "";
    // The portmapper itself still answers, but with port 0, and the client must stop there instead
    // of connecting.
    QTest::newRow("not registered") << "inst0" << F{{"vxi11-unregistered", "", false}}
                                    << "VXI-11 core program not registered (port 0)";
}

void TstVxi11Bench::linking()
{
    QFETCH(QString, device);
    QFETCH(std::vector<Fault>, faults);
    QFETCH(QString, message);
    for (const Fault &f : faults)
        QVERIFY(server->setFault(f.name, f.value, f.hasValue));
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    QCOMPARE(client.createLink(kBenchAddress, device, 3000), message.isEmpty());
    if (message.isEmpty()) {
        // The client takes link 0 as having no link, so a usable link needs another id.
        QVERIFY(client.link() != 0);
        QCOMPARE(client.query("*IDN?"), QString("ECHO *IDN?"));
        QCOMPARE(errors.count(), 0);
    } else {
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), message);
    }
    client.destroyLink();
}

void TstVxi11Bench::linkIdZero()
{
    QVERIFY(server->setFault("vxi11-link-zero", "", false));
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    // Creation succeeds with id 0, yet the write after it is refused without an error signal: the
    // client does not treat a missing link as a fault of the instrument.
    QVERIFY(client.createLink(kBenchAddress, "inst0", 3000));
    QCOMPARE(client.link(), 0);
    QVERIFY(!client.deviceWrite("*IDN?"));
    QCOMPARE(errors.count(), 0);
}

void TstVxi11Bench::hangUpFailsTheRead()
{
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    // The session hangs up instead of answering the write, so the first error comes from
    // DEVICE_WRITE. The second query fails in its turn when it tries the dead connection, hence
    // two errors.
    QVERIFY(client.createLink(kBenchAddress, "inst0", 3000));
    QVERIFY(!client.deviceWrite("DROP"));
    QCOMPARE(errors.at(0).at(0).toString(), QString("DEVICE_WRITE RPC failed"));
    QCOMPARE(client.query("*IDN?"), QString()); // the client does not watch the socket
    QCOMPARE(errors.count(), 2);
}

void TstVxi11Bench::lateReplyIsNotTakenForTheNext()
{
    // "SET 1" has no reply: the read waits out the I/O time-out on both sides, and the
    // instrument's error 15 arrives 200 ms after the client gave up, during its next call.
    QVERIFY(server->setFault("vxi11-late-reply", "200", true));
    Vxi11Client client;
    QSignalSpy errors(&client, &Vxi11Client::error);
    // 300 ms is the client's wait and the I/O time-out given to the instrument, so both run out at
    // nearly the same time.
    QVERIFY(client.createLink(kBenchAddress, "inst0", 300));
    QCOMPARE(client.query("SET 1"), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("DEVICE_READ RPC failed"));
    // Three queries, because a late reply taken for the answer to the first would leave the
    // following ones one answer behind.
    for (const char *command : {"A?", "B?", "C?"})
        QCOMPARE(client.query(command), QStringLiteral("ECHO %1").arg(command));
    QCOMPARE(errors.count(), 1);
    client.destroyLink();
}

void TstVxi11Bench::portmapperAnswers_data()
{
    QTest::addColumn<uint>("program");
    QTest::addColumn<uint>("version");
    QTest::addColumn<uint>("procedure");
    QTest::addColumn<uint>("queried"); // program asked for in GETPORT
    QTest::addColumn<int>("stat");
    QTest::addColumn<bool>("registered");
    // 0x0607AF is 395183, the VXI-11 core program. The expected port is the one the server is
    // really listening on.
    QTest::newRow("GETPORT core channel") << 100000u << 2u << 3u << 0x0607AFu << 0 << true;
    QTest::newRow("GETPORT other program") << 100000u << 2u << 3u << 100003u << 0 << false;
    QTest::newRow("NULL") << 100000u << 2u << 0u << 0u << 0 << false;
    // Status 2 is a version mismatch. The next row shows that the version is checked before the
    // procedure: even procedure 0 is refused under version 4.
    QTest::newRow("version 3") << 100000u << 3u << 3u << 0x0607AFu << 2 << false;
    QTest::newRow("version 4") << 100000u << 4u << 0u << 0u << 2 << false;
    QTest::newRow("unknown procedure") << 100000u << 2u << 5u << 0u << 3 << false;
    QTest::newRow("not the portmapper") << 100001u << 2u << 3u << 0u << 1 << false;
}

void TstVxi11Bench::portmapperAnswers()
{
    QFETCH(uint, program);
    QFETCH(uint, version);
    QFETCH(uint, procedure);
    QFETCH(uint, queried);
    QFETCH(int, stat);
    QFETCH(bool, registered);
    sim::rpc::Call call;
    call.program = program;
    call.version = version;
    call.procedure = procedure;
    // GETPORT takes four words: program, version, protocol (6 is TCP) and a port that is ignored
    // in the question. The same words go to the other procedures too.
    for (uint32_t w : {uint32_t(queried), 1u, 6u, 0u})
        sim::xdr::putU32(call.args, w);
    // The portmapper is called directly, with no datagram in between, so the outcome can be
    // inspected field by field.
    const sim::rpc::Outcome outcome = portmapper->answer(call);
    QCOMPARE(int(outcome.stat), stat);
    // A mismatch must also tell the caller which versions would do: from 2 to 2.
    if (stat == 2)
        QVERIFY(outcome.low == 2 && outcome.high == 2);
    if (stat == 0 && procedure == 3) {
        // An unknown program is no RPC error: the call succeeds and its result is port 0.
        sim::xdr::Reader in(outcome.results);
        const uint32_t port = in.u32();
        QVERIFY(in.ok());
        QCOMPARE(port, registered ? uint32_t(server->port()) : 0u);
    }
    if (procedure == 0)
        QVERIFY(outcome.results.empty());
}

void TstVxi11Bench::faultNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("hasValue");
    QTest::addColumn<bool>("accepted");
    // Faults that need a number refuse a missing value, zero and text; a plain switch refuses a
    // value.
    QTest::newRow("chunk needs a number") << "vxi11-read-chunk" << "" << false << false;
    QTest::newRow("chunk of zero") << "vxi11-read-chunk" << "0" << true << false;
    QTest::newRow("chunk not a number") << "vxi11-read-chunk" << "x7" << true << false;
    QTest::newRow("fragments") << "vxi11-fragments" << "12" << true << true;
    QTest::newRow("switch takes no value") << "vxi11-trickle" << "1" << true << false;
    QTest::newRow("late reply in ms") << "vxi11-late-reply" << "200" << true << true;
    QTest::newRow("late reply needs a number") << "vxi11-late-reply" << "" << false << false;
    // A name the server does not know returns false and is no error in itself.
    QTest::newRow("someone else's fault") << "frozen" << "" << false << false;
}

void TstVxi11Bench::faultNames()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, hasValue);
    QFETCH(bool, accepted);
    QCOMPARE(server->setFault(name.toStdString(), value.toStdString(), hasValue), accepted);
}

// Needs no display. The moc output is included below because the class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TstVxi11Bench)
#include "tst_vxi11bench.moc"
