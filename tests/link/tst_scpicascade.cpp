// Scpi's SICL-LAN and VXI-11 attempts as the instrument sees them.
#include "link/scpi.h"

#include "rpcpeer.h"
#include "tests/support/testnet.h"

#include <QtTest>

namespace {

const QString kPeerAddress = testAddress(20, 4);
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

QTEST_GUILESS_MAIN(TstScpiCascade)
#include "tst_scpicascade.moc"
