// The bench's raw socket against third-party clients: pyvisa-py (SOCKET resource)
// and lxi-tools (raw mode). Each case skips when its client is not installed.

#include "simprocess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

const char *const kGenericIdn = "Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3";
const char *const kPython = "/usr/bin/python3";

// Runs a program to its end within the time; its stdout, or a null array on failure.
QByteArray run(const QString &program, const QStringList &args, int *status, QString *stderrText)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        *status = -1;
        return {};
    }
    *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    *stderrText = QString::fromLocal8Bit(p.readAllStandardError());
    return p.readAllStandardOutput();
}

QStringList logLines(SimProcess &sim, const std::string &addr)
{
    LineClient control;
    QStringList lines;
    std::string line;
    if (!control.connectTo(addr, sim.port("control")) || !control.send("LOG\n"))
        return lines;
    while (control.readLine(&line) && line != "OK")
        lines << QString::fromStdString(line);
    return lines;
}

} // namespace

class TestSimInterop : public QObject
{
    Q_OBJECT

private slots:
    void pyvisaSocket();
    void lxiRaw();
};

void TestSimInterop::pyvisaSocket()
{
    int status = 0;
    QString err;
    run(kPython, {"-c", "import pyvisa, pyvisa_py"}, &status, &err);
    if (status != 0)
        QSKIP("pyvisa-py is not installed for /usr/bin/python3 (apt-get install python3-pyvisa-py)");

    SimProcess sim;
    QVERIFY2(sim.start({"--addr", "127.0.10.20", "--scpi-port", "0"}), qPrintable(sim.error()));
    const QString script = QString(R"(
import pyvisa
rm = pyvisa.ResourceManager('@py')
i = rm.open_resource('TCPIP::127.0.10.20::%1::SOCKET', read_termination='\n',
                     write_termination='\n', timeout=3000)
print(i.query('*IDN?'))
print(i.query_ascii_values(':SENS1:FREQ:STOP?')[0])
i.write(':SENS1:SWE:POIN 11')
print(len(i.query_ascii_values(':SENS1:DATA:CORR? S11')))
print(i.query(':SENS1:SWE:POIN?'))
i.close()
rm.close()
)").arg(sim.port("scpi"));
    const QByteArray out = run(kPython, {"-c", script}, &status, &err);
    QVERIFY2(status == 0, qPrintable(err));
    const QStringList lines = QString::fromLatin1(out).trimmed().split('\n');
    QCOMPARE(lines, (QStringList{kGenericIdn, "6000000000.0", "22", "11"}));
    QCOMPARE(logLines(sim, "127.0.10.20"),
             (QStringList{"1 raw 1 *IDN?", "2 raw 1 :SENS1:FREQ:STOP?", "3 raw 1 :SENS1:SWE:POIN 11",
                          "4 raw 1 :SENS1:DATA:CORR? S11", "5 raw 1 :SENS1:SWE:POIN?"}));
    QCOMPARE(sim.stop(), 0);
}

void TestSimInterop::lxiRaw()
{
    const QString lxi = QStandardPaths::findExecutable("lxi");
    if (lxi.isEmpty())
        QSKIP("lxi is not installed (apt-get install lxi-tools)");

    SimProcess sim;
    QVERIFY2(sim.start({"--addr", "127.0.10.21", "--scpi-port", "0", "--dialect", "siglent"}),
             qPrintable(sim.error()));
    const QString port = QString::number(sim.port("scpi"));
    int status = 0;
    QString err;
    QByteArray out = run(lxi, {"scpi", "--address", "127.0.10.21", "-p", port, "--raw", "*IDN?"}, &status, &err);
    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(QString::fromLatin1(out).trimmed(), QString("Siglent,NVX-2040,SIM0002,2.1.0"));
    out = run(lxi, {"scpi", "--address", "127.0.10.21", "-p", port, "--raw", ":CALC:PAR:CAT?"}, &status, &err);
    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(QString::fromLatin1(out).trimmed(), QString("\"CH1_TR1,S11,CH1_TR2,S21,CH1_TR3,S12,CH1_TR4,S22\""));
    const QStringList log = logLines(sim, "127.0.10.21");
    QCOMPARE(log.size(), 2);
    QVERIFY(log[0].endsWith(" *IDN?") && log[1].endsWith(" :CALC:PAR:CAT?"));
    QCOMPARE(sim.stop(), 0);
}

QTEST_GUILESS_MAIN(TestSimInterop)
#include "tst_siminterop.moc"
