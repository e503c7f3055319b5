#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QTest>

// The loopback addresses and X displays of tests and scripts move together with
// QUELLIX_TEST_NET, and the shell scripts' rule gives what the tests' rule gives.

namespace {

ProcessRun shellAnswer(const QString &base, const QString &commands)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (base.isNull())
        env.remove(QStringLiteral("QUELLIX_TEST_NET"));
    else
        env.insert(QStringLiteral("QUELLIX_TEST_NET"), base);
    const QString lib = toolPath("QUELLIX_SOURCE_DIR") + QStringLiteral("/scripts/benchlib.sh");
    return runProcess(QStringLiteral("/bin/sh"), {"-c", ". '" + lib + "'; " + commands}, 10000, env);
}

} // namespace

class TestTestNet : public QObject
{
    Q_OBJECT

private slots:
    void moves_data();
    void moves();
    void malformedBaseStopsTheScript_data();
    void malformedBaseStopsTheScript();
};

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
    if (base.isNull())
        qunsetenv("QUELLIX_TEST_NET");
    else
        qputenv("QUELLIX_TEST_NET", base.toLatin1());
    QCOMPARE(testAddress(40, 7), address);
    QCOMPARE(testDisplay(40), display);

    const ProcessRun sh = shellAnswer(base, QStringLiteral("test_address 40 7; test_display 40"));
    QCOMPARE(sh.exitCode, 0);
    QCOMPARE(sh.outText(), address + '\n' + QString::number(display) + '\n');
}

void TestTestNet::malformedBaseStopsTheScript_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("other-network") << "10.0";
    QTest::newRow("byte-too-large") << "127.256";
    QTest::newRow("three-bytes") << "127.0.1";
}

void TestTestNet::malformedBaseStopsTheScript()
{
    QFETCH(QString, base);
    const ProcessRun sh = shellAnswer(base, QStringLiteral("A=$(test_address 1 2) || exit 3; echo \"$A\""));
    QCOMPARE(sh.exitCode, 3);
    QCOMPARE(sh.out, QByteArray());
    QVERIFY2(sh.errText().contains(QStringLiteral("QUELLIX_TEST_NET must be 127.N")), sh.err.constData());
}

QTEST_GUILESS_MAIN(TestTestNet)
#include "tst_testnet.moc"
