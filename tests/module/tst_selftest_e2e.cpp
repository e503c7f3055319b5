// The whole self-test as a process against the bench process: VNA on its raw
// socket, module on the bench's pseudo-terminal, found through QUELLIX_EXTRA_PORTS
// or, as root, as a USB device 1209:4122 in a private mount namespace.

#include "sim/core/modulemodel.h"
#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

namespace {

// The command sent to the VNA and the label the self-test prints before its answer, in printing
// order. The output is compared byte for byte, so the padding in the labels counts.
const char *const kQueries[][2] = {
    {"*IDN?", "  *IDN?            -> "},        {"SERV:PORT:COUN?", "  SERV:PORT:COUN?  -> "},
    {"SENS:SWE:POIN?", "  SENS:SWE:POIN?   -> "}, {"SENS:BAND:RES?", "  SENS:BAND:RES?   -> "},
    {"SENS1:CORR:STAT?", "  SENS1:CORR:STAT? -> "},
};

// The program with QUELLIX_EXTRA_PORTS set to `extraPorts` only.
ProcessRun runProgram(const QString &program, const QStringList &args, const QString &extraPorts)
{
    // An inherited value is removed first, so the surrounding environment cannot name a port of
    // its own. With empty extraPorts the variable stays unset instead of being set to nothing.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS"));
    if (!extraPorts.isEmpty())
        env.insert(QStringLiteral("QUELLIX_EXTRA_PORTS"), extraPorts);
    return finishedOnly(runProcess(program, args, 90000, env));
}

// What the self-test prints for the bench's VNA, asked directly over its socket.
QByteArray vnaPart(const QString &addr)
{
    QByteArray text = "VNA: connecting " + addr.toLatin1() + " ... ok via telnet/5025\n";
    QTcpSocket s;
    s.connectToHost(addr, 5025);
    if (!s.waitForConnected(3000))
        return QByteArray();
    for (const auto &q : kQueries) {
        s.write(QByteArray(q[0]) + "\n");
        s.waitForBytesWritten(3000);
        // An answer may come in pieces: wait until a whole line is there or nothing new arrives
        // for 3 s. In the second case readLine() yields what there is, and the comparison in the
        // test fails.
        while (!s.canReadLine() && s.waitForReadyRead(3000)) {
        }
        text += QByteArray(q[1]) + s.readLine().trimmed() + "\n";
    }
    return text;
}

// Builds the expected text from a model in this process. It matches the bench process only when
// both have the same seed, which gives the same identity, temperature and tables.
QByteArray modulePart(const QString &port, unsigned seed, bool coeff)
{
    const sim::ModuleModel model(seed);
    QByteArray text = "\nQuellix ports: " + port.toLatin1() + "\nopening " + port.toLatin1() + " ... ok\n"
        + "  *IDN?  -> " + QByteArray::fromStdString(model.identity()) + "\n"
        + "  :TEMP? -> " + QByteArray::number(model.temperature(), 'f', 2) + "\n"
        + "  :PORT 1 OPEN -> ok\n" + "  :PORT? 1     -> OPEN\n";
    if (coeff) {
        const sim::FactoryTable *t = model.table("FACTORY", "P1_OPEN");
        const double im = t->values[0][1];
        // Frequencies are kept in GHz and printed in Hz with six digits, so 0.0003 becomes 300000.
        // A plus is put in only for an imaginary part that is not negative, as a negative one
        // brings its own sign.
        text += "\nreading FACTORY P1_OPEN (1202 rows, this takes a moment) ...\n  rows: 1202  first: f="
            + QByteArray::number(t->ghz[0] * 1e9, 'g', 6) + " Hz  S=" + QByteArray::number(t->values[0][0], 'g', 6)
            + (im >= 0 ? "+" : "") + QByteArray::number(im, 'g', 6) + "j\n";
    }
    return text;
}

QString asstBin()
{
    return qEnvironmentVariable("QUELLIX_ASST_BIN");
}

} // namespace

class TestSelfTestE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips all tests of the class.
        if (asstBin().isEmpty() || qEnvironmentVariable("QUELLIX_SIM_BIN").isEmpty())
            QSKIP("QUELLIX_ASST_BIN and QUELLIX_SIM_BIN are needed (run through ctest)");
    }

    void moduleThroughExtraPorts()
    {
        const QString addr = testAddress(12, 20);
        BenchProcess sim;
        QVERIFY(sim.start(addr, {"--seed", "5", "--module-pty"}));
        QVERIFY(sim.pty.startsWith(QLatin1String("/dev/")));
        // The bench's VNA is asked before the program starts, and the socket used for it is closed
        // again when vnaPart() returns. The seed 5 repeats the one given to the bench.
        const QByteArray expected = vnaPart(addr) + modulePart(sim.pty, 5, true) + "\nSELFTEST OK\n";
        const ProcessRun r = runProgram(asstBin(), {"--selftest", addr, "9,17", "--coeff"}, sim.pty);
        QCOMPARE(r.out, expected);
        QCOMPARE(r.exitCode, 0);
    }

    void noModule()
    {
        const QString addr = testAddress(12, 21);
        BenchProcess sim;
        QVERIFY(sim.start(addr, {"--seed", "1"}));
        const ProcessRun r = runProgram(asstBin(), {"--selftest", addr}, QString());
        // Anything between the label and the line end is a port the program found by itself, which
        // makes the expected text below impossible.
        if (r.out.contains("\nQuellix ports: ") && !r.out.contains("\nQuellix ports: \n"))
            QSKIP("a real module is attached to this machine");
        QCOMPARE(r.out, vnaPart(addr) + "\nQuellix ports: \nNO QUELLIX FOUND\n");
        QCOMPARE(r.exitCode, 1);
    }

    void moduleFoundAsUsbDevice()
    {
        if (geteuid() != 0)
            QSKIP("needs root: mounts a fake sysfs in a private mount namespace");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare (util-linux) is not installed");
        const QString script = qEnvironmentVariable("QUELLIX_SOURCE_DIR") + QStringLiteral("/tests/module/fake_usb_tty.sh");

        const QString addr = testAddress(12, 22);
        BenchProcess sim;
        QVERIFY(sim.start(addr, {"--seed", "9", "--module-pty"}));
        // The mounts made by the script stay in the private namespace and vanish with it. The
        // extra ports are left empty, so the program can only find the module as a USB device.
        const ProcessRun r = runProgram(unshare, {"-m", "--propagation", "private", "sh", script, sim.pty, asstBin(),
                                               "--selftest", addr},
                                     QString());
        // Output that does not begin with "VNA:" means the program never got to run. Once it has
        // run, a failure goes on to the comparison instead of being skipped.
        if (r.exitCode != 0 && !r.out.startsWith("VNA:"))
            QSKIP("could not make a private mount namespace here (unshare -m failed)");
        // The port shows under its device name and not as the pseudo-terminal's path; without
        // --coeff there is no table part.
        QCOMPARE(r.out, vnaPart(addr) + modulePart(QStringLiteral("ttyACM0"), 9, false) + "\nSELFTEST OK\n");
        QCOMPARE(r.exitCode, 0);
    }
};

QTEST_GUILESS_MAIN(TestSelfTestE2e)
#include "tst_selftest_e2e.moc"
