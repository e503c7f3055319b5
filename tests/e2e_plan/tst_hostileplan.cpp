#include "tests/support/benchprocess.h"
#include "tests/support/childrun.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

// quellix-asst --dump-plan against an instrument whose replies would make an unbounded plan:
// a correction type listing 2000 ports and an absurd port count. The program runs as a child
// of its own so that its peak memory is its own. Benches in address block 140, on port 5025.

class TestHostilePlan : public QObject
{
    Q_OBJECT

private slots:
    void thousandsOfPorts_data();
    void thousandsOfPorts();
};

void TestHostilePlan::thousandsOfPorts_data()
{
    QTest::addColumn<QString>("portCount");
    QTest::addColumn<QString>("address");
    QTest::newRow("int-max-ports") << "2147483647" << testAddress(140, 10);
    QTest::newRow("ports-whose-pair-count-overflows-int") << "46342" << testAddress(140, 11);
}

void TestHostilePlan::thousandsOfPorts()
{
    QFETCH(QString, portCount);
    QFETCH(QString, address);

    QStringList type{QStringLiteral("SOLT2")};
    for (int p = 1; p <= 2000; ++p)
        type << QString::number(p);
    const QString json = QStringLiteral(R"({"preset": "generic-2port", "portCount": "%1",
        "channels": [{"number": 1, "traces": ["S11", "S21"], "corrType": "%2"}]})")
                             .arg(portCount, type.join(QLatin1Char(',')));
    BenchProcess bench(address, {}, json);
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));

    QTemporaryDir config;
    const ChildRun r = runProgramInChild(toolPath("QUELLIX_ASST_BIN"), {"--dump-plan", "--host", address}, 60000,
                                         {"XDG_CONFIG_HOME=" + config.path(), "LC_ALL=en_US.UTF-8"});
    QCOMPARE(r.exitCode, 0);
    // The module's four ports, one full calibration: 12 standard steps and 6 throughs.
    QCOMPARE(r.out, QByteArray("Read the instrument settings to list them\nitems=18 channels=1\n"
                               "  CH1 ports=1,2,3,4 stepBase=0 level=2 pts=201 ifbw=1000\n"));
    // 2,005,000 plan steps took 2.2 GB; a plan of 18 steps takes what the program itself takes.
    QVERIFY2(r.peakRssKiB < 300 * 1024, qPrintable(QString::number(r.peakRssKiB)));
}

QTEST_GUILESS_MAIN(TestHostilePlan)
#include "tst_hostileplan.moc"
