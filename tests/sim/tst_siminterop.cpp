// The bench's raw socket against third-party clients: pyvisa-py (SOCKET resource)
// and lxi-tools (raw mode). Each case skips when its client is not installed.

#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QStandardPaths>
#include <QtTest>

namespace {

// Identity expected when the bench starts without --dialect; lxiRaw passes one and so expects a
// different string.
const char *const kGenericIdn = "Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3";
const char *const kPython = "/usr/bin/python3";

} // namespace

// Each case launches its own BenchProcess with different testAddress arguments, so sweep settings
// and log entries from one do not carry into the other.
class TestSimInterop : public QObject
{
    Q_OBJECT

private slots:
    void pyvisaSocket();
    void lxiRaw();
};

void TestSimInterop::pyvisaSocket()
{
    // Probes the same interpreter that runs the script. Both modules are imported because pyvisa
    // loads without the pyvisa_py backend that '@py' selects.
    if (runProcess(kPython, {"-c", "import pyvisa, pyvisa_py"}, 20000).exitCode != 0)
        QSKIP("pyvisa-py is not installed for /usr/bin/python3 (apt-get install python3-pyvisa-py)");

    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 20), "--scpi-port", "0"}), qPrintable(sim.failure()));
    // The port is filled in after startWith, since 0 was requested and the actual number is read
    // from sim.scpiPort. The Python lines stay unindented because leading spaces would be a syntax
    // error.
    const QString script = QString(R"(
import pyvisa
rm = pyvisa.ResourceManager('@py')
i = rm.open_resource('TCPIP::%1::%2::SOCKET', read_termination='\n',
                     write_termination='\n', timeout=3000)
print(i.query('*IDN?'))
print(i.query_ascii_values(':SENS1:FREQ:STOP?')[0])
i.write(':SENS1:SWE:POIN 11')
print(len(i.query_ascii_values(':SENS1:DATA:CORR? S11')))
print(i.query(':SENS1:SWE:POIN?'))
i.close()
rm.close()
)").arg(testAddress(10, 20)).arg(sim.scpiPort);
    const ProcessRun run = runProcess(kPython, {"-c", script}, 20000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errText()));
    const QStringList lines = QString::fromLatin1(run.out).trimmed().split('\n');
    // With the sweep set to 11 points, the data query yields two values per point: 11 x 2 = 22.
    // The frequency ends in .0 because query_ascii_values converts to float, while the last 11 is
    // plain reply text.
    QCOMPARE(lines, (QStringList{kGenericIdn, "6000000000.0", "22", "11"}));
    // Comparing the whole list also fails on any additional command the client sends while opening
    // or closing.
    QCOMPARE(sim.control("LOG"),
             (QStringList{"1 raw 1 *IDN?", "2 raw 1 :SENS1:FREQ:STOP?", "3 raw 1 :SENS1:SWE:POIN 11",
                          "4 raw 1 :SENS1:DATA:CORR? S11", "5 raw 1 :SENS1:SWE:POIN?"}));
    QCOMPARE(sim.stop(), 0);
}

void TestSimInterop::lxiRaw()
{
    const QString lxi = QStandardPaths::findExecutable("lxi");
    if (lxi.isEmpty())
        QSKIP("lxi is not installed (apt-get install lxi-tools)");

    BenchProcess sim;
    QVERIFY2(sim.startWith({"--addr", testAddress(10, 21), "--scpi-port", "0", "--dialect", "siglent"}),
             qPrintable(sim.failure()));
    const QString port = QString::number(sim.scpiPort);
    ProcessRun run = runProcess(lxi, {"scpi", "--address", testAddress(10, 21), "-p", port, "--raw", "*IDN?"}, 20000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errText()));
    QCOMPARE(QString::fromLatin1(run.out).trimmed(), QString("Siglent,NVX-2040,SIM0002,2.1.0"));
    run = runProcess(lxi, {"scpi", "--address", testAddress(10, 21), "-p", port, "--raw", ":CALC:PAR:CAT?"}, 20000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errText()));
    // The double quotes belong to the reply; trimmed() strips only surrounding whitespace.
    QCOMPARE(QString::fromLatin1(run.out).trimmed(), QString("\"CH1_TR1,S11,CH1_TR2,S21,CH1_TR3,S12,CH1_TR4,S22\""));
    const QStringList log = sim.control("LOG");
    // QCOMPARE returns from the test on a mismatch, which keeps the indexing below in range.
    QCOMPARE(log.size(), 2);
    QVERIFY(log[0].endsWith(" *IDN?") && log[1].endsWith(" :CALC:PAR:CAT?"));
    QCOMPARE(sim.stop(), 0);
}

QTEST_GUILESS_MAIN(TestSimInterop)
#include "tst_siminterop.moc"
