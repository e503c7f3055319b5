/*
 * Runs one address rule through three implementations, C++, shell and Python, and compares their
 * answers for the same base value. The C++ functions read this process's environment, while each
 * script gets a copy of it with the base set or removed. Malformed bases are tried only on the
 * scripts, which must fail with a message on the error stream and print nothing else.
 */
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QTest>

// The loopback addresses and X displays of tests and scripts move together with
// QUELLIX_TEST_NET, and the shell and Python scripts' rule gives what the tests' rule gives.

namespace {

// A null string removes the variable and an empty one sets it to nothing. The tests rely on this
// difference for their "unset" and "empty" rows.
QProcessEnvironment withBase(const QString &base)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (base.isNull())
        env.remove(QStringLiteral("QUELLIX_TEST_NET"));
    else
        env.insert(QStringLiteral("QUELLIX_TEST_NET"), base);
    return env;
}

QString scripts()
{
    return toolPath("QUELLIX_SOURCE_DIR") + QStringLiteral("/scripts");
}

ProcessRun shellAnswer(const QString &base, const QString &commands)
{
    return runProcess(QStringLiteral("/bin/sh"), {"-c", ". '" + scripts() + "/benchlib.sh'; " + commands}, 10000,
                      withBase(base));
}

ProcessRun pythonAnswer(const QString &base, const QString &expression)
{
    const QString program = "import sys; sys.path.insert(0, '" + scripts() + "'); import testnet; print(" + expression + ")";
    return runProcess(QStringLiteral("/usr/bin/python3"), {"-c", program}, 10000, withBase(base));
}

} // namespace

class TestTestNet : public QObject
{
    Q_OBJECT

private slots:
    void moves_data();
    void moves();
    void malformedBaseStopsTheScripts_data();
    void malformedBaseStopsTheScripts();
};

// With base 127.N the display is 100 * (N + 1) plus the block: 127.3 and block 40 give 440, and
// 127.255 gives 25640.
void TestTestNet::moves_data()
{
    QTest::addColumn<QString>("base"); // null: unset
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("display");
    QTest::newRow("unset") << QString() << "127.0.40.7" << 140;
    QTest::newRow("empty") << "" << "127.0.40.7" << 140;
    QTest::newRow("default") << "127.0" << "127.0.40.7" << 140;
    QTest::newRow("moved") << "127.3" << "127.3.40.7" << 440;
    QTest::newRow("leading-zero") << "127.010" << "127.10.40.7" << 1140;
    QTest::newRow("last") << "127.255" << "127.255.40.7" << 25640;
}

void TestTestNet::moves()
{
    QFETCH(QString, base);
    QFETCH(QString, address);
    QFETCH(int, display);
    // testAddress and testDisplay run in this process, so its own environment has to change;
    // withBase only affects the child processes.
    if (base.isNull())
        qunsetenv("QUELLIX_TEST_NET");
    else
        qputenv("QUELLIX_TEST_NET", base.toLatin1());
    QCOMPARE(testAddress(40, 7), address);
    QCOMPARE(testDisplay(40), display);

    const ProcessRun sh = shellAnswer(base, QStringLiteral("test_address 40 7; test_display 40"));
    QCOMPARE(sh.exitCode, 0);
    QCOMPARE(sh.outText(), address + '\n' + QString::number(display) + '\n');

    const ProcessRun py = pythonAnswer(base, QStringLiteral("testnet.test_address(40, 7)"));
    QCOMPARE(py.exitCode, 0);
    QCOMPARE(py.outText(), address + '\n');
}

void TestTestNet::malformedBaseStopsTheScripts_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("other-network") << "10.0";
    QTest::newRow("byte-too-large") << "127.256";
    QTest::newRow("three-bytes") << "127.0.1";
}

void TestTestNet::malformedBaseStopsTheScripts()
{
    QFETCH(QString, base);
    // The substitution runs in a subshell, so an exit inside test_address ends only that. The
    // assignment passes the failure on, and status 3 shows that it was this call that failed.
    const ProcessRun sh = shellAnswer(base, QStringLiteral("A=$(test_address 1 2) || exit 3; echo \"$A\""));
    QCOMPARE(sh.exitCode, 3);
    QCOMPARE(sh.out, QByteArray());
    QVERIFY2(sh.errText().contains(QStringLiteral("QUELLIX_TEST_NET must be 127.N")), sh.err.constData());

    const ProcessRun py = pythonAnswer(base, QStringLiteral("testnet.test_address(1, 2)"));
    // Python ends with status 1 both on an uncaught exception and on sys.exit with a text, so the
    // message below tells which failure it was.
    QCOMPARE(py.exitCode, 1);
    QCOMPARE(py.out, QByteArray());
    QVERIFY2(py.errText().contains(QStringLiteral("QUELLIX_TEST_NET must be 127.N")), py.err.constData());
}

QTEST_GUILESS_MAIN(TestTestNet)
#include "tst_testnet.moc"
