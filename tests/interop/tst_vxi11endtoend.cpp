// The transport cascade, the self-test's link line and the VXI-11 probe against the bench.
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"
#include "link/scpi.h"

#include <QElapsedTimer>
#include <QtTest>

#include <unistd.h>

namespace {

// The cascade and the command line tool have an address each. No bench is started on the third,
// which stands for an instrument that is not there.
const QString kCascadeAddress = testAddress(20, 11);
const QString kToolAddress = testAddress(20, 12);
const QString kSilentAddress = testAddress(20, 13);

// The bench with its VXI-11 channel and the portmapper on 111, its raw socket on a free port,
// and `faults` switched on.
QStringList faultArgs(const QStringList &faults)
{
    QStringList args{"--scpi-port", "0", "--vxi11", "--portmapper"};
    // Each fault gets its own switch, so two faults add four arguments.
    for (const QString &f : faults)
        args << "--fault" << f;
    return args;
}

} // namespace

class TstVxi11EndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cascade_data();
    void cascade();
    void selfTestLinksBySiclLan();
    void probe_data();
    void probe();
    void probeWithNothingThere();
};

// Without root the whole class is skipped here, before any bench is started.
void TstVxi11EndToEnd::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("the bench's portmapper needs port 111 (root)");
}

// The rows walk down the order of attempts: the SICL-LAN name, then the VXI-11 name, then the
// socket. An empty sicl leaves out the first attempt. The transport column is the name the link
// must report in the end.
void TstVxi11EndToEnd::cascade_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("sicl");
    QTest::addColumn<QString>("vxi");
    QTest::addColumn<QString>("transport");
    QTest::newRow("SICL-LAN name accepted") << QStringList() << "9,17" << "" << "SICL-LAN";
    // Only the name 9,17 is refused, so the next attempt succeeds even though no VXI-11 name is
    // given.
    QTest::newRow("SICL-LAN name unknown: VXI-11 inst0")
        << QStringList{"vxi11-unknown-device=9,17"} << "9,17" << "" << "VXI-11";
    QTest::newRow("no SICL-LAN name: VXI-11") << QStringList() << "" << "inst3" << "VXI-11";
    // Without "=name" the fault covers all device names, which leaves only the socket. The 5025 in
    // the expected text is a label here, since the bench listens on a free port.
    QTest::newRow("every name unknown: socket")
        << QStringList{"vxi11-unknown-device"} << "9,17" << "" << "telnet/5025";
    QTest::newRow("not registered: socket at once")
        << QStringList{"vxi11-unregistered"} << "9,17" << "inst0" << "telnet/5025";
    QTest::newRow("link id 0 still counts as linked")
        << QStringList{"vxi11-link-zero"} << "9,17" << "" << "SICL-LAN";
}

void TstVxi11EndToEnd::cascade()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, sicl);
    QFETCH(QString, vxi);
    QFETCH(QString, transport);
    BenchProcess bench;
    QString why;
    QVERIFY2(bench.start(kCascadeAddress, faultArgs(faults), &why), qPrintable(why));
    // Asked over the raw socket, this gives the expected answer independently of the link under
    // test.
    const QString identity = rawQuery(kCascadeAddress, bench.scpiPort, "*IDN?");

    Scpi scpi;
    QSignalSpy errors(&scpi, &Scpi::error);
    QElapsedTimer timer;
    timer.start();
    // An attempt that waited out the 8000 ms given here would break the 4000 ms limit checked
    // next.
    QVERIFY(scpi.open(kCascadeAddress, sicl, vxi, bench.scpiPort, 8000));
    // Every refusal above is an answer, so no attempt may sit out its time-out.
    QVERIFY(timer.elapsed() < 4000);
    QCOMPARE(scpi.transportName(), transport);
    // Falling back is not an error, so the refused attempts must have raised no signal. This is
    // checked before the query and so covers the opening alone.
    QCOMPARE(errors.count(), 0);
    if (!faults.contains("vxi11-link-zero"))
        QCOMPARE(scpi.query("*IDN?"), identity);
    else
        QCOMPARE(scpi.query("*IDN?"), QString()); // no link: nothing is sent
    scpi.close();
    QCOMPARE(scpi.transportName(), QString("not connected"));
}

// Runs the tool's self-test against three benches in turn, one for each transport that the cascade
// can end on, and checks the link line it prints.
void TstVxi11EndToEnd::selfTestLinksBySiclLan()
{
    const QString asst = qEnvironmentVariable("QUELLIX_ASST_BIN");
    if (asst.isEmpty())
        QSKIP("QUELLIX_ASST_BIN not set");
    for (const QStringList &faults :
         {QStringList(), QStringList{"vxi11-unknown-device=9,17"}, QStringList{"vxi11-unregistered"}}) {
        BenchProcess bench;
        QString why;
        // The tool is given an address but no port, so the bench has to listen on 5025. This
        // second --scpi-port comes after the 0 from faultArgs and has to take its place.
        QVERIFY2(bench.start(kToolAddress, faultArgs(faults) << "--scpi-port" << "5025", &why),
                 qPrintable(why));
        const QString out = runProcess(asst, {"--selftest", kToolAddress}, 60000).outText();
        const QString expected = faults.isEmpty() ? "SICL-LAN"
            : faults.at(0) == "vxi11-unregistered" ? "telnet/5025"
                                                   : "VXI-11";
        // Only the start of the output is compared, so what the self-test prints after the link
        // line is free to change.
        QVERIFY2(out.startsWith(QStringLiteral("VNA: connecting %1 ... ok via %2\n")
                                    .arg(kToolAddress, expected)),
                 qPrintable(out));
    }
}

void TstVxi11EndToEnd::probe_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("errorText"); // after "err=" of every query; "-" for a failed link
    QTest::newRow("inst0") << QStringList() << "inst0" << "";
    QTest::newRow("SICL-LAN name") << QStringList() << "9,17" << "";
    QTest::newRow("split reads") << QStringList{"vxi11-read-chunk=64"} << "inst0" << "";
    // Here the link opens but the reads fail, so each query is expected with an empty reply and
    // this error text.
    QTest::newRow("error 15") << QStringList{"vxi11-read-error=15"} << "inst0"
                              << "DEVICE_READ error 15";
    QTest::newRow("unknown device") << QStringList() << "gizmo" << "-";
}

// Builds the complete text that the tool should print and compares it as a whole, so the queries
// below must stay in the order in which the tool sends them.
void TstVxi11EndToEnd::probe()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, device);
    QFETCH(QString, errorText);
    const QString asst = qEnvironmentVariable("QUELLIX_ASST_BIN");
    if (asst.isEmpty())
        QSKIP("QUELLIX_ASST_BIN not set");
    BenchProcess bench;
    QString why;
    QVERIFY2(bench.start(kToolAddress, faultArgs(faults), &why), qPrintable(why));

    QString expected;
    // When the link fails, this one line is the entire output and no query follows.
    if (errorText == "-") {
        expected = "connect failed: CREATE_LINK error 3\n";
    } else {
        for (const char *query : {"SENS:SWE:POIN?", "SENS:BAND:RES?", "CALC:DATA:XAXIS?",
                                  "SENS:FREQ:STAR?", "SENS:FREQ:STOP?"}) {
            const QString reply = errorText.isEmpty() ? rawQuery(kToolAddress, bench.scpiPort, query)
                                                      : QString();
            // In a row without an error the raw reply must not be empty; otherwise an empty reply
            // from the tool would match it and prove nothing.
            QVERIFY(errorText.isEmpty() == !reply.isEmpty());
            // len counts the whole reply while head shows at most 90 characters, so a long reply
            // cut after its first 64-byte piece gives a wrong len. The last two values go in with
            // one arg() call, so a percent sign in the reply is not taken as a place for the error
            // text.
            expected += QStringLiteral("%1\n   len=%2  head=%3\n   err=%4\n")
                            .arg(query)
                            .arg(reply.size())
                            .arg(reply.left(90), errorText);
        }
    }
    QStringList args{"--selftest", kToolAddress, device};
    const ProcessRun run = runProcess(asst, args << "--diag", 60000);
    // The output is compared before the exit code because it tells more when the two disagree.
    QCOMPARE(run.outText(), expected);
    QCOMPARE(run.exitCode, errorText == "-" ? 1 : 0);
}

// With no bench at the address, the portmapper question gets no answer, and the tool must end by
// itself with exit code 1 within the 60 s limit.
void TstVxi11EndToEnd::probeWithNothingThere()
{
    const QString asst = qEnvironmentVariable("QUELLIX_ASST_BIN");
    if (asst.isEmpty())
        QSKIP("QUELLIX_ASST_BIN not set");
    const ProcessRun run = runProcess(asst, {"--selftest", kSilentAddress, "inst0", "--diag"}, 60000);
    QCOMPARE(run.outText(), QString("connect failed: GETPORT (UDP) timed out\n"));
    QCOMPARE(run.exitCode, 1);
}

QTEST_GUILESS_MAIN(TstVxi11EndToEnd)
#include "tst_vxi11endtoend.moc"
