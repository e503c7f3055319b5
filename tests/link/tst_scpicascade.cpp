// Scpi's SICL-LAN and VXI-11 attempts as the instrument sees them.
#include "link/scpi.h"

#include "rpcpeer.h"
#include "tests/support/boundsocket.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

const QString kPeerAddress = testAddress(20, 4);
// The open is given up this long after it began, and must have returned within the bound after.
constexpr int kStopAfterMs = 500;
constexpr int kStopAnsweredMs = 1000;

// File descriptors closed with the fixture.
struct Fds
{
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// A listening socket whose queue is full: a further connection is never taken (its SYN is
// dropped), so a connect to `*port` waits out its whole time-out.
bool fullListener(const std::string &address, uint16_t *port, Fds &fds)
{
    const int listener = boundSocket(address, 0, SOCK_STREAM, 0, port);
    if (listener < 0)
        return false;
    fds.fds.push_back(listener);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(*port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    for (int n = 0; n < 2; ++n) { // fills the queue of one
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fds.fds.push_back(filler);
        ::connect(filler, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    QTest::qWait(50);
    return true;
}
using Peer = ScriptedRpcPeer;

const auto u32s = &Peer::u32s;

std::string deviceName(const std::string &args)
{
    const uint32_t length = Peer::getU32(args, 12);
    return args.substr(16, length);
}

// Links only the names in `known`; answers every read with "OK".
Peer::Responder instrument(QStringList known)
{
    return [known](const Peer::Request &r) -> std::string {
        switch (r.procedure) {
        case 10:
            if (!known.contains(QString::fromStdString(deviceName(r.args))))
                return Peer::record(Peer::acceptedReply(r.xid, u32s({3, 0, 0, 0})));
            return Peer::record(Peer::acceptedReply(r.xid, u32s({0, 9, 0, 0})));
        case 11: return Peer::record(Peer::acceptedReply(r.xid, u32s({0, 0})));
        case 12: return Peer::record(Peer::acceptedReply(r.xid, Peer::readResults(0, 4, "OK\n")));
        default: return Peer::record(Peer::acceptedReply(r.xid, u32s({0})));
        }
    };
}

} // namespace

class TstScpiCascade : public QObject
{
    Q_OBJECT
private slots:
    void attempts_data();
    void attempts();
    void openGivesUpOnAStop_data();
    void openGivesUpOnAStop();
};

void TstScpiCascade::attempts_data()
{
    QTest::addColumn<QStringList>("known");
    QTest::addColumn<QString>("sicl");
    QTest::addColumn<QString>("vxi");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QStringList>("namesSent");
    QTest::newRow("SICL-LAN name links first")
        << QStringList{"9,17", "inst0"} << "9,17" << "inst0" << "SICL-LAN" << QStringList{"9,17"};
    QTest::newRow("SICL-LAN name sent exactly as typed")
        << QStringList{"inst0"} << " hpib7,16" << "" << "VXI-11"
        << QStringList{" hpib7,16", "inst0"};
    QTest::newRow("empty SICL-LAN name: no attempt")
        << QStringList{"inst0"} << "" << "" << "VXI-11" << QStringList{"inst0"};
    QTest::newRow("VXI-11 name as given") << QStringList{"inst2"} << "9,17" << "inst2" << "VXI-11"
                                          << QStringList{"9,17", "inst2"};
}

void TstScpiCascade::attempts()
{
    QFETCH(QStringList, known);
    QFETCH(QString, sicl);
    QFETCH(QString, vxi);
    QFETCH(QString, transport);
    QFETCH(QStringList, namesSent);
    Peer peer(kPeerAddress.toStdString(), instrument(known));
    if (!peer.portmapperBound())
        QSKIP("binding UDP port 111 needs root");
    {
        Scpi scpi;
        QSignalSpy errors(&scpi, &Scpi::error);
        QVERIFY(scpi.open(kPeerAddress, sicl, vxi, 5025, 3000));
        QCOMPARE(scpi.transportName(), transport);
        QCOMPARE(scpi.query("*IDN?"), QString("OK"));
        QVERIFY(scpi.write("*CLS"));
        QCOMPARE(errors.count(), 0);
    } // destruction ends the link on the instrument

    QStringList names;
    int getPorts = 0;
    const auto requests = peer.requests();
    for (const Peer::Request &r : requests) {
        getPorts += r.program == 100000;
        if (r.procedure == 10 && r.program != 100000)
            names << QString::fromStdString(deviceName(r.args));
    }
    QCOMPARE(names, namesSent);
    QCOMPARE(getPorts, namesSent.size());
    QCOMPARE(requests.back().procedure, 23u);
    QCOMPARE(Peer::getU32(requests.back().args, 0), 9u);
}

void TstScpiCascade::openGivesUpOnAStop_data()
{
    QTest::addColumn<QString>("silent"); // where the attempt waits
    QTest::addColumn<int>("transport");  // the one tried; NotConnected: each in turn
    QTest::newRow("portmapper never answers") << "getport" << int(ScpiTransport::NotConnected);
    QTest::newRow("CREATE_LINK never answered") << "create-link" << int(ScpiTransport::Vxi11);
    QTest::newRow("connection never taken") << "connect" << int(ScpiTransport::RawSocket);
}

// Each wait of an open may last its 15 s time-out; a stop ends the attempts within a slice, and
// open says nothing of an instrument it gave up on.
void TstScpiCascade::openGivesUpOnAStop()
{
    QFETCH(QString, silent);
    QFETCH(int, transport);
    Fds fds;
    std::unique_ptr<Peer> peer;
    QString address;
    uint16_t socketPort = 5025;
    if (silent == QLatin1String("getport")) {
        address = testAddress(20, 20);
        const int mute = boundSocket(address.toStdString(), 111, SOCK_DGRAM);
        if (mute < 0)
            QSKIP("binding UDP port 111 needs root");
        fds.fds.push_back(mute);
    } else if (silent == QLatin1String("create-link")) {
        address = testAddress(20, 21);
        peer = std::make_unique<Peer>(address.toStdString(), [](const Peer::Request &) { return std::string(); });
        if (!peer->portmapperBound())
            QSKIP("binding UDP port 111 needs root");
    } else {
        address = testAddress(20, 22);
        QVERIFY(fullListener(address.toStdString(), &socketPort, fds));
    }

    Scpi scpi;
    scpi.useOnly(ScpiTransport(transport));
    QSignalSpy errors(&scpi, &Scpi::error);
    QSignalSpy failed(&scpi, &Scpi::attemptFailed);
    QElapsedTimer clock;
    clock.start();
    scpi.setOpenStop([&clock] { return clock.elapsed() >= kStopAfterMs; });
    QVERIFY(!scpi.open(address, QString(), QString(), socketPort, 15000));
    QVERIFY2(clock.elapsed() < kStopAfterMs + kStopAnsweredMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(scpi.openStopped());
    QCOMPARE(errors.count(), 0);
    QCOMPARE(failed.count(), 0);
    if (peer) // the attempt got as far as the link's creation
        QCOMPARE(peer->requests().back().procedure, 10u);
}

QTEST_GUILESS_MAIN(TstScpiCascade)
#include "tst_scpicascade.moc"
