/*
 * Checks what reading an instrument yields: its channels, ports, identity and transport, the
 * failure when nobody answers, and the limits on probe replies. Most cases start a simulated bench
 * on a loopback address, read it through readInstrument() or an InstrumentReader on a thread, and
 * compare the result with a table. The probe limits use a scripted raw-socket peer instead, since
 * they need replies with exact bytes and delays. Hosts within an address block are dealt out by
 * hand, so a new case must take a free one.
 */
#include "tests/support/benchprocess.h"
#include "tests/support/scriptedpeer.h"
#include "tests/support/testnet.h"

#include "survey/instrumentreader.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

// Every case reads a bench of its own in address block 40. The SICL-LAN name is left empty so
// the link goes VXI-11 (nothing there) and then the raw socket.

Q_DECLARE_METATYPE(std::vector<ScriptedPeer::Step>)

namespace {

// Cases that start their bench with `--scpi-port 0` pass the port it reports; the others rely on
// the default 5025.
ReaderParams paramsFor(const QString &address, quint16 port = 5025)
{
    ReaderParams p;
    p.host = address;
    p.socketPort = port;
    // The probe's silence after the last channel, and a silent channel's query, waited out at
    // half their length: what is found is the same (the program's read runs them whole).
    p.timeoutScale = 0.5;
    return p;
}

// Makes one text line per channel, so a single comparison covers every checked field and a failure
// shows the differing line. Twelve significant digits keep 6000000000 written out; the usual six
// would give 6e+09, which no longer matches the tables.
QStringList describe(const QVector<CalItem> &items)
{
    QStringList lines;
    for (const CalItem &it : items) {
        QStringList ports;
        for (int p : it.ports)
            ports << QString::number(p);
        lines << QStringLiteral("CH%1 ports=%2 stepBase=%3 level=%4 pts=%5 ifbw=%6 %7-%8")
                     .arg(it.channel)
                     .arg(ports.join(QLatin1Char(',')))
                     .arg(it.stepBase)
                     .arg(it.level)
                     .arg(it.pts)
                     .arg(it.ifbw)
                     .arg(it.startHz, 0, 'g', 12)
                     .arg(it.stopHz, 0, 'g', 12);
    }
    return lines;
}

} // namespace

// Qt Test pairs the slots by name: a `_data` slot fills the table, and the slot without the suffix
// then runs once for each row.
class TestInstrumentReader : public QObject
{
    Q_OBJECT

private slots:
    void configurations_data();
    void configurations();
    void identityAndTransport_data();
    void identityAndTransport();
    void unreachable();
    void readerOnItsThreadEmitsOnce();
    void probeRepliesAreBounded_data();
    void probeRepliesAreBounded();
};

// Each row describes its bench either by command-line arguments or by a JSON text and leaves the
// other empty. In rows with two channels, the second stepBase is 7 after a first channel with
// ports 1,2 and 4 after one with port 1 alone.
void TestInstrumentReader::configurations_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("portCount");
    QTest::addColumn<QStringList>("items");

    const QStringList none;
    QTest::newRow("generic-D1-S11-S21") << QStringList{"--preset", "generic-2port"} << QString() << 2
        << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000"};
    QTest::newRow("generic-two-channels") << QStringList{"--preset", "generic-2ch"} << QString() << 2
        << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000",
                       "CH2 ports=2 stepBase=7 level=1 pts=101 ifbw=100 1000000000-3000000000"};
    // The active channel 3 must be read along with channel 1, and its bandwidth of 2.5e3 must come
    // out as 2500. It gives no points, so 201 is expected as for channel 1.
    QTest::newRow("generic-active-channel-outside-layout") << none
        << QStringLiteral(R"({"preset":"generic-2port","layout":"D10","activeChannel":3,"channels":[
               {"number":1,"traces":["S11","S21"]},{"number":3,"traces":["S22"],"ifbw":2.5e3}]})")
        << 2
        << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000",
                       "CH3 ports=2 stepBase=7 level=1 pts=201 ifbw=2500 10000000-6000000000"};
    // The only trace is S11, which by itself would involve port 1; port 2 has to come from the
    // correction type.
    QTest::newRow("generic-correction-type-adds-ports") << none
        << QStringLiteral(R"({"preset":"generic-2port","channels":[
               {"number":1,"traces":["S11"],"corrType":"SOLT2,1,2"}]})")
        << 2 << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000"};
    // The reported port count is 0, yet the channel's ports must still be found from what it
    // measures.
    QTest::newRow("generic-empty-port-count-limit-4") << QStringList{"--preset", "generic-noportcount"} << QString()
        << 0 << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000"};
    QTest::newRow("generic-one-port") << QStringList{"--preset", "generic-1port"} << QString() << 1
        << QStringList{"CH1 ports=1 stepBase=0 level=1 pts=201 ifbw=1000 10000000-6000000000"};
    // Channel 1 shows S11 but also measures S21: level 3 with port 1 alone. Its 4 steps put the
    // full two-port channel 2 at stepBase 4.
    QTest::newRow("siglent-S11-shown-S21-measured-then-full") << none
        << QStringLiteral(R"({"dialect":"siglent","ports":2,"channels":[
               {"number":1,"traces":["S11"],"measures":["S11","S21"]},
               {"number":2,"traces":["S11","S21","S12","S22"]}]})")
        << 2
        << QStringList{"CH1 ports=1 stepBase=0 level=3 pts=201 ifbw=1000 10000000-6000000000",
                       "CH2 ports=1,2 stepBase=4 level=2 pts=201 ifbw=1000 10000000-6000000000"};
    QTest::newRow("siglent-S21-only") << QStringList{"--preset", "siglent-2port-s21only"} << QString() << 2
        << QStringList{"CH1 ports=1,2 stepBase=0 level=0 pts=201 ifbw=1000 10000000-6000000000"};
    // The shown trace S22 must not matter: the result is the same as in the row above, because
    // only S21 is measured.
    QTest::newRow("siglent-S21-only-whatever-the-traces") << none
        << QStringLiteral(R"({"dialect":"siglent","ports":2,"channels":[
               {"number":1,"traces":["S22"],"measures":["S21"]}]})")
        << 2 << QStringList{"CH1 ports=1,2 stepBase=0 level=0 pts=201 ifbw=1000 10000000-6000000000"};
    // Channels 1 and 2 answer, 3 does not: the probe ends there and never sees channel 4.
    QTest::newRow("siglent-probe-stops-at-first-gap") << none
        << QStringLiteral(R"({"dialect":"siglent","ports":2,"channels":[
               {"number":1,"traces":["S11","S21","S12","S22"]},{"number":2,"traces":["S11","S21","S12","S22"]},
               {"number":4,"traces":["S11","S21","S12","S22"]}]})")
        << 2
        << QStringList{"CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000 10000000-6000000000",
                       "CH2 ports=1,2 stepBase=7 level=2 pts=201 ifbw=1000 10000000-6000000000"};
    // Nothing found yet when channel 1 stays silent (or answers 0): the probe goes on to channel 2.
    // Channel 1 still comes in as the active channel, but its points read 0 on the link too.
    for (const char *probe : {"silent", "zero"})
        QTest::newRow(qPrintable(QStringLiteral("siglent-probe-passes-%1-channel-1").arg(QLatin1String(probe))))
            << none
            << QStringLiteral(R"({"dialect":"siglent","ports":2,"activeChannel":1,"channels":[
                   {"number":1,"traces":["S11","S21","S12","S22"],"probe":"%1"},
                   {"number":2,"traces":["S11","S21","S12","S22"]}]})").arg(QLatin1String(probe))
            << 2
            << QStringList{"CH1 ports=1,2 stepBase=0 level=1 pts=0 ifbw=1000 10000000-6000000000",
                           "CH2 ports=1,2 stepBase=7 level=2 pts=201 ifbw=1000 10000000-6000000000"};
}

void TestInstrumentReader::configurations()
{
    QFETCH(QStringList, args);
    QFETCH(QString, json);
    QFETCH(int, portCount);
    QFETCH(QStringList, items);

    // Static, so the count runs on from row to row and each bench gets its own address. The twelve
    // rows take hosts 10 to 21; hosts 30 to 33 belong to the cases below, which leaves room up to
    // 29.
    static int next = 10;
    const QString address = testAddress(40, next++);
    BenchProcess bench(address, args << QStringLiteral("--scpi-port") << QStringLiteral("0"), json);
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));

    // The bench was started with port 0, so the port to read from is known only once it is ready.
    const InstrumentReadResult r = readInstrument(paramsFor(address, bench.scpiPort));
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY(r.error.isEmpty());
    QCOMPARE(r.portCount, portCount);
    QCOMPARE(describe(r.channels), items);
}

// The model expected is the second comma-separated field of the identity text, such as KVN-4420 in
// the generic row.
void TestInstrumentReader::identityAndTransport_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("idn");
    QTest::addColumn<QString>("model");
    QTest::newRow("generic") << "generic" << "Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3" << "KVN-4420";
    QTest::newRow("siglent") << "siglent" << "Siglent,NVX-2040,SIM0002,2.1.0" << "NVX-2040";
}

void TestInstrumentReader::identityAndTransport()
{
    QFETCH(QString, dialect);
    QFETCH(QString, idn);
    QFETCH(QString, model);
    const QString address = dialect == QLatin1String("generic") ? testAddress(40, 30)
                                                                : testAddress(40, 31);
    BenchProcess bench(address, {QStringLiteral("--dialect"), dialect, QStringLiteral("--scpi-port"), QStringLiteral("0")});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));
    const InstrumentReadResult r = readInstrument(paramsFor(address, bench.scpiPort));
    QVERIFY(r.ok);
    QCOMPARE(r.host, address);
    QCOMPARE(r.idn, idn);
    QCOMPARE(r.model, model);
    // The label is expected to be telnet/5025 whatever port the bench reported.
    QCOMPARE(r.transport, QStringLiteral("telnet/5025"));

    // The link is closed at the end of the read; the probe's connection is its own.
    const QStringList log = bench.control(QStringLiteral("LOG"));
    QVERIFY(!log.isEmpty());
    // The bench's own log shows the order of commands: the identity query has to come first.
    QVERIFY(log.first().endsWith(QStringLiteral("*IDN?")));
    // Counts the points queries for single-digit channels, at the end of a log line. The siglent
    // read asks one channel after another and so must log more than one, while the generic read
    // may log one at most.
    const int probes = log.filter(QRegularExpression(QStringLiteral(" :SENS\\d:SWE:POIN\\?$"))).size();
    QCOMPARE(probes > 1, dialect == QLatin1String("siglent"));
}

void TestInstrumentReader::unreachable()
{
    // No bench is started on host 32. The failed result must still name the host, in its own field
    // and in the error text, and leave all the rest empty, so that a caller cannot take half a
    // result for a real one.
    const InstrumentReadResult r = readInstrument(paramsFor(testAddress(40, 32)));
    QVERIFY(!r.ok);
    QCOMPARE(r.host, testAddress(40, 32));
    QVERIFY(r.error.contains(testAddress(40, 32)));
    QVERIFY(r.idn.isEmpty() && r.model.isEmpty() && r.transport.isEmpty());
    QCOMPARE(r.portCount, 0);
    QVERIFY(r.channels.isEmpty());
}

// Runs the reader as a worker object on a thread of its own and checks that it reports exactly
// once.
void TestInstrumentReader::readerOnItsThreadEmitsOnce()
{
    BenchProcess bench(testAddress(40, 33), {QStringLiteral("--preset"), QStringLiteral("generic-2ch")});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));
    // The spy keeps signal arguments as QVariant, so the type has to be known to Qt before the
    // signal fires.
    qRegisterMetaType<InstrumentReadResult>("InstrumentReadResult");

    QThread thread;
    auto *reader = new InstrumentReader(paramsFor(testAddress(40, 33)));
    // Moved before the thread starts, so that `started` invokes run() over there. An object with a
    // parent could not be moved, hence the bare `new`; deleteLater() on `finished` is what frees
    // it.
    reader->moveToThread(&thread);
    connect(&thread, &QThread::started, reader, &InstrumentReader::run);
    connect(&thread, &QThread::finished, reader, &QObject::deleteLater);
    QSignalSpy spy(reader, &InstrumentReader::done);
    thread.start();
    // Keeps this thread's event loop going while it waits, for 20 seconds at most.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
    thread.quit();
    QVERIFY(thread.wait(5000));
    // Looked at again once the thread has ended: a second signal sent after the first was seen
    // would show here.
    QCOMPARE(spy.count(), 1);
    const auto r = spy.at(0).at(0).value<InstrumentReadResult>();
    QVERIFY(r.ok);
    QCOMPARE(r.channels.size(), 2);
    // Channel 1 of this preset uses ports 1 and 2 and takes steps 0 to 6, so channel 2 starts at
    // 7.
    QCOMPARE(r.channels.at(1).stepBase, 7);
}

// Both rows expect a single query. In the slow row the four pauses of 700 ms add up to 2800 ms, so
// each byte arrives in time but the line as a whole does not.
void TestInstrumentReader::probeRepliesAreBounded_data()
{
    using Step = ScriptedPeer::Step;
    QTest::addColumn<std::vector<Step>>("script");
    QTest::addColumn<int>("commands"); // probe queries the instrument received
    // 65 digits are no points count: the probe stops, and the 201 behind it is never asked for.
    QTest::newRow("over-long reply ends the probe")
        << std::vector<Step>{{{{0, std::string(65, '1') + "\n"}}, false}, {{{0, "201\n"}}, false}} << 1;
    // Each byte inside the 800 ms silence, the line not within its 2400 ms.
    QTest::newRow("a byte per wait is no answer")
        << std::vector<Step>{{{{700, "2"}, {700, "0"}, {700, "1"}, {700, "\n"}}, true}} << 1;
}

// Calls the probe directly, without a full read, so that the peer's script holds nothing but
// replies to points queries.
void TestInstrumentReader::probeRepliesAreBounded()
{
    QFETCH(std::vector<ScriptedPeer::Step>, script);
    QFETCH(int, commands);
    ScriptedPeer peer(testAddress(130, 20).toStdString(), script);
    // An answer that breaks a limit must not count as a channel, so the list stays empty in both
    // rows. The peer listens on a port the system picked, hence port().
    QCOMPARE(probeSiglentChannels(testAddress(130, 20), quint16(peer.port())), QVector<int>());
    // The peer's thread fills the list of commands without a lock, so it may be read only after
    // that thread has ended.
    peer.join();
    QCOMPARE(int(peer.received().size()), commands);
}

// Gives the cases a QCoreApplication, so they have an event loop but need no display.
QTEST_GUILESS_MAIN(TestInstrumentReader)
#include "tst_instrumentreader.moc"
