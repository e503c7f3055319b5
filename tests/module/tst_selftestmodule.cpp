// The self-test's module half, byte for byte, against the bench's module and a
// scripted one, found through QUELLIX_EXTRA_PORTS.

#include "app/commandline.h"
#include "app/selftestmodule.h"
#include "module/serialcal.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"
#include "tests/module/ptypeer.h"
#include "tests/support/testnet.h"

#include <QLoggingCategory>
#include <QTextStream>
#include <QtTest>

#include <memory>

namespace {

// Sets the variable for the life of the object. The destructor removes it and does not bring back
// an earlier value, so after a run the process has no extra ports.
struct ScopedExtraPorts
{
    explicit ScopedExtraPorts(const QString &value)
    {
        // A null string removes the variable; an empty but not null one would set it to an empty
        // value.
        if (value.isNull())
            qunsetenv(SerialCal::kExtraPortsVariable);
        else
            qputenv(SerialCal::kExtraPortsVariable, value.toLocal8Bit());
    }
    ~ScopedExtraPorts() { qunsetenv(SerialCal::kExtraPortsVariable); }
};

struct Run
{
    bool passed = false;
    QString text;
    QString lastError;
};

// initialError is put into lastError before the checks start, so a test can show that an old
// message is not printed as if a module step had caused it.
Run runChecks(const QStringList &args, const QString &extraPorts, const QString &initialError = QString())
{
    ScopedExtraPorts env(extraPorts);
    Run r;
    r.lastError = initialError;
    QTextStream out(&r.text);
    // The module's waits at a tenth and its time-outs at a quarter: a silence waited out says
    // the same at its real length (the program's own run is the self-test process test's).
    r.passed = runModuleChecks(parseCommandLine(args), out, r.lastError, ModuleTimeouts().scaled(0.1, 0.25));
    out.flush();
    return r;
}

// The self-test's number format: 1000000 becomes 1e+06, while 300000 still fits six digits and
// stays as it is.
QString g6(double v)
{
    return QString::number(v, 'g', 6);
}

const QStringList kArgs{"quellix-asst", "--selftest", testAddress(12, 9)};
const QStringList kCoeffArgs{"quellix-asst", "--selftest", testAddress(12, 9), "9,17", "--coeff"};

} // namespace

class TestSelfTestModule : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::ModuleModel> model;
    std::unique_ptr<sim::ModuleServer> server;
    QString pty;

    // The text up to the first module answer, for a port that opens. It uses pty, so it is valid
    // only after init().
    QString head() const
    {
        return QStringLiteral("\nQuellix ports: ") + pty + QStringLiteral("\nopening ") + pty + QStringLiteral(" ... ok\n");
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("quellix.module.warning=false")); }

    void init()
    {
        model = std::make_unique<sim::ModuleModel>(3);
        server = std::make_unique<sim::ModuleServer>(*model);
        std::string err;
        QVERIFY2(server->startPty(&err), err.c_str());
        pty = QString::fromStdString(server->slavePath());
    }

    void cleanup()
    {
        // The server works on the model, so it goes first.
        server.reset();
        model.reset();
    }

    void fullRunWithCoefficients()
    {
        model->setTemperature(29.75);
        // The text handed in must not turn up in the output: the expected text below has no error
        // suffix anywhere.
        const Run r = runChecks(kCoeffArgs, pty, QStringLiteral("left over from the VNA half"));
        const sim::FactoryTable *t = model->table("FACTORY", "P1_OPEN");
        QVERIFY(t);
        const double re = t->values[0][0], im = t->values[0][1];
        const QString expected = head() + "  *IDN?  -> " + QString::fromStdString(model->identity()) + "\n"
            + "  :TEMP? -> 29.75\n"
            + "  :PORT 1 OPEN -> ok\n"
            + "  :PORT? 1     -> OPEN\n"
            + "\nreading FACTORY P1_OPEN (1202 rows, this takes a moment) ...\n"
            + "  rows: 1202  first: f=" + g6(t->ghz[0] * 1e9) + " Hz  S=" + g6(re) + (im >= 0 ? "+" : "") + g6(im) + "j\n";
        QCOMPARE(r.text, expected);
        QVERIFY(r.passed);
        // Released at the end, and the module was asked in this order.
        QCOMPARE(model->commanded(1).kind, sim::PortPresentation::None);
        const std::vector<std::string> log = model->commandLog();
        // All four ports are released before the table is read, not after it. The log also shows
        // :TEMP? and not the longer spelling that SerialCal::temperature() sends.
        const std::vector<std::string> order{"*IDN?", ":TEMP?", ":PORT 1 OPEN", ":PORT? 1", ":PORT 1 NONE",
                                             ":PORT 2 NONE", ":PORT 3 NONE", ":PORT 4 NONE", ":COEFF:GET? FACTORY P1_OPEN"};
        QCOMPARE(log, order);
    }

    void stepFailuresShowAsSuffixes()
    {
        // Both faults match by the start of a command. ":PORT 1" hits the switch but not ":PORT?
        // 1", so the query still answers, and with NONE, because the switch was refused.
        QVERIFY(model->applyFault("silent", ":TEMP"));
        QVERIFY(model->applyFault("module-error", ":PORT 1"));
        const Run r = runChecks(kArgs, pty);
        const QString expected = head() + "  *IDN?  -> " + QString::fromStdString(model->identity()) + "\n"
            + "  :TEMP? -> " + "  [err: Quellix serial read timeout]\n"
            + "  :PORT 1 OPEN -> Quellix returned ERROR for :PORT 1 OPEN\n"
            + "  :PORT? 1     -> NONE\n";
        QCOMPARE(r.text, expected);
        // A step that fails is shown in the text but does not fail the checks.
        QVERIFY(r.passed);
    }

    void noRowsStillPasses()
    {
        // The refused table gives zero rows and still passes; the reason is left in lastError and
        // is not printed.
        QVERIFY(model->applyFault("module-error", ":COEFF"));
        const Run r = runChecks(kCoeffArgs, pty);
        QVERIFY(r.text.endsWith(QStringLiteral(" ...\n  rows: 0\n")));
        QVERIFY(r.passed);
        QCOMPARE(r.lastError, QStringLiteral("Quellix ERROR reading P1_OPEN"));
    }

    void noModule()
    {
        const Run r = runChecks(kArgs, QString());
        // runChecks() has already removed the variable, so any port found here belongs to the
        // machine.
        if (!SerialCal::systemPorts().isEmpty() && !SerialCal::findPorts().isEmpty())
            QSKIP("a real module is attached to this machine");
        QCOMPARE(r.text, QStringLiteral("\nQuellix ports: \nNO QUELLIX FOUND\n"));
        QVERIFY(!r.passed);
    }

    void portHeldElsewhere()
    {
        // Keeps the port open until the end of the test, so the self-test's own open is refused.
        SerialCal holder;
        QVERIFY(holder.open(pty));
        const Run r = runChecks(kArgs, pty);
        const QString prefix = QStringLiteral("\nQuellix ports: ") + pty + QStringLiteral("\nopening ") + pty
            + QStringLiteral(" ... FAILED: cannot open ") + pty + QStringLiteral(": ");
        // Three line feeds are the leading one, the one after the port list and the one ending the
        // failure, so nothing is printed after it.
        QVERIFY2(r.text.startsWith(prefix) && r.text.endsWith(QLatin1Char('\n')) && r.text.count(QLatin1Char('\n')) == 3,
                 qPrintable(r.text));
        QVERIFY(r.text.size() > prefix.size() + 1); // the port's own error text
        QVERIFY(!r.passed);
    }

    void firstRowFormatting()
    {
        // A module whose table starts at 1 MHz with 0.5 - 0.25j.
        PtyPeer peer([](const std::string &line, PtyPeer &p) {
            // The table comes in GHz, so 0.001 must print as 1e+06 Hz. The bare OK to all other
            // commands shows that the answers to :TEMP? and :PORT? are printed as they come, not
            // interpreted.
            if (line.rfind(":COEFF:GET?", 0) == 0)
                p.send("START\r\n0.001 0.5 -0.25\r\n0.002 0.5 0\r\nEND\r\n");
            else if (line == "*IDN?")
                p.send("QUELLIX,T,1,1\r\n");
            else
                p.send("OK\r\n");
        });
        server.reset(); // only the scripted module is listed
        const Run r = runChecks(kCoeffArgs, peer.path());
        QVERIFY2(r.text.endsWith(QStringLiteral("\n  rows: 2  first: f=1e+06 Hz  S=0.5-0.25j\n")), qPrintable(r.text));
        QVERIFY(r.text.contains(QStringLiteral("  :TEMP? -> OK\n  :PORT 1 OPEN -> ok\n  :PORT? 1     -> OK\n")));
        QVERIFY(r.passed);
    }
};

QTEST_GUILESS_MAIN(TestSelfTestModule)
#include "tst_selftestmodule.moc"
