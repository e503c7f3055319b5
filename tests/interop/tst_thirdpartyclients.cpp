// pyvisa-py and lxi-tools as clients of the bench, over VXI-11 and over the raw socket.
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace {

const QString kBenchAddress = testAddress(20, 10);

// The bench with its VXI-11 channel and the portmapper on 111, its raw socket on a free port.
const QStringList kVxi11Bench{"--scpi-port", "0", "--vxi11", "--portmapper"};

} // namespace

class TstThirdPartyClients : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void clients_data();
    void clients();
};

// A skip in initTestCase skips all the tests of the class. Ports below 1024 normally need root.
void TstThirdPartyClients::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("the bench's portmapper needs port 111 (root)");
}

void TstThirdPartyClients::clients_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QStringList>("faults");
    // Both clients get the same three rows, and the row after the loop makes seven in all.
    for (const char *client : {"pyvisa-py", "lxi"}) {
        QTest::addRow("%s over VXI-11", client) << client << "vxi11" << QStringList();
        QTest::addRow("%s over the socket", client) << client << "socket" << QStringList();
        QTest::addRow("%s over VXI-11, record fragments, 1-3 byte segments", client)
            << client << "vxi11" << QStringList{"vxi11-fragments=300", "vxi11-trickle"};
    }
    // lxi-tools takes one DEVICE_READ per reply, so only pyvisa-py sees split reads whole.
    QTest::newRow("pyvisa-py over VXI-11, reads split at 500 bytes")
        << "pyvisa-py" << "vxi11" << QStringList{"vxi11-read-chunk=500", "vxi11-fragments=300"};
}

void TstThirdPartyClients::clients()
{
    QFETCH(QString, client);
    QFETCH(QString, transport);
    QFETCH(QStringList, faults);

    const QString python = "/usr/bin/python3";
    const QString lxi = QStandardPaths::findExecutable("lxi");
    if (client == "lxi" && lxi.isEmpty())
        QSKIP("lxi-tools not installed (apt-get install lxi-tools)");
    if (client == "pyvisa-py") {
        // Both modules are imported, because pyvisa alone can be installed without its pure Python
        // backend.
        if (runProcess(python, {"-c", "import pyvisa, pyvisa_py"}, 30000).exitCode != 0)
            QSKIP("pyvisa-py not installed (apt-get install python3-pyvisa python3-pyvisa-py)");
    }

    QStringList extra;
    for (const QString &f : faults)
        extra << "--fault" << f;
    // Faults are start-up arguments, so each row starts a bench of its own.
    BenchProcess bench;
    QString why;
    QVERIFY2(bench.start(kBenchAddress, kVxi11Bench + extra, &why), qPrintable(why));
    // The expected replies are fetched from the same bench over the raw socket, so no identity or
    // axis text has to be written into the test.
    const QString identity = rawQuery(kBenchAddress, bench.scpiPort, "*IDN?");
    const QString axis = rawQuery(kBenchAddress, bench.scpiPort, "CALC:DATA:XAXIS?");
    QVERIFY(!identity.isEmpty());
    // The reply has to be long for the fault rows to mean something: above 1000 bytes, reads split
    // at 500 take at least three pieces.
    QVERIFY(axis.size() > 1000);

    QStringList replies;
    int rc = -1;
    if (client == "pyvisa-py") {
        // The resource name selects the transport: INSTR with inst0 goes over VXI-11, while SOCKET
        // with a port number goes over plain TCP.
        const QString resource = transport == "vxi11"
            ? QStringLiteral("TCPIP::%1::inst0::INSTR").arg(kBenchAddress)
            : QStringLiteral("TCPIP::%1::%2::SOCKET").arg(kBenchAddress).arg(bench.scpiPort);
        const QString script = qEnvironmentVariable("QUELLIX_SOURCE_DIR")
            + "/tests/interop/pyvisa_query.py";
        const ProcessRun run = runProcess(python, {script, resource, "*IDN?", "CALC:DATA:XAXIS?"}, 60000);
        rc = run.exitCode;
        // The script's output is taken as one reply per line; skipping empty parts removes the
        // piece after the last newline.
        replies = run.outText().split('\n', Qt::SkipEmptyParts);
    } else {
        // lxi takes one command per run.
        for (const char *command : {"*IDN?", "CALC:DATA:XAXIS?"}) {
            // The list is built anew for each command, since the command is appended to it when
            // the program is run.
            QStringList args{"scpi", "--address", kBenchAddress, "--timeout", "5"};
            if (transport == "socket")
                args << "--raw" << "--port" << QString::number(bench.scpiPort);
            const ProcessRun run = runProcess(lxi, args << command, 60000);
            rc = run.exitCode;
            replies << run.outText().trimmed();
            // Stopping here keeps the failing exit code in rc; a good second run would otherwise
            // overwrite it.
            if (rc != 0)
                break;
        }
    }
    // The order of the checks matters: a failed QCOMPARE returns, so the exit code is reported
    // before a missing reply, and at(0) and at(1) are reached only when both replies exist.
    QCOMPARE(rc, 0);
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies.at(0), identity);
    // Comparing the lengths first reports a cut reply as two numbers instead of two very long
    // texts.
    QCOMPARE(replies.at(1).size(), axis.size());
    QCOMPARE(replies.at(1), axis);
}

QTEST_GUILESS_MAIN(TstThirdPartyClients)
#include "tst_thirdpartyclients.moc"
