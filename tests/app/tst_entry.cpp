#include "tests/support/benchprocess.h"
#include "tests/support/processrun.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

ProcessRun runAsst(const QStringList &args, int timeoutMs = 60000)
{
    return finishedOnly(runProcess(toolPath("QUELLIX_ASST_BIN"), args, timeoutMs));
}

const char kFailedAt[] = "VNA: connecting 127.0.50.20 ... FAILED: cannot connect 127.0.50.20 by "
                         "SICL-LAN, VXI-11 or socket:5025\n";

} // namespace

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nothingConnects();
    void logOption_data();
    void logOption();
    void consoleIgnoresWindowOptions();
    void diagTakesFixedPositions();
    void selfTestAgainstBench_data();
    void selfTestAgainstBench();
};

void TestEntry::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("QUELLIX_ASST_BIN")), "QUELLIX_ASST_BIN not set");
}

void TestEntry::nothingConnects()
{
    // An empty device name skips SICL-LAN, so only the VXI-11 and socket attempts wait.
    const ProcessRun r = runAsst({"--selftest", "127.0.50.20", ""});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray(kFailedAt));
}

void TestEntry::logOption_data()
{
    QTest::addColumn<QString>("logArg");
    QTest::addColumn<bool>("toFile");
    QTest::newRow("file") << "out.txt" << true;
    QTest::newRow("missing-directory-falls-back") << "no/such/dir/out.txt" << false;
    QTest::newRow("no-value-falls-back") << QString() << false;
}

void TestEntry::logOption()
{
    QFETCH(QString, logArg);
    QFETCH(bool, toFile);
    QTemporaryDir dir;
    QStringList args{"--selftest", "127.0.50.20", ""};
    const QString path = logArg.isEmpty() ? QString() : dir.filePath(logArg);
    args << "--log";
    if (!path.isEmpty())
        args << path;
    const ProcessRun r = runAsst(args);
    QCOMPARE(r.exitCode, 1);
    if (toFile) {
        QCOMPARE(r.out, QByteArray());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(kFailedAt));
    } else {
        QCOMPARE(r.out, QByteArray(kFailedAt));
    }
}

void TestEntry::consoleIgnoresWindowOptions()
{
    const ProcessRun r = runAsst({"--selftest", "127.0.50.20", "", "--dump-plan", "--run-plan", "--host", "127.0.50.21"});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray(kFailedAt));
}

void TestEntry::diagTakesFixedPositions()
{
    // Item 2 is the host whatever it holds, so the probe tries to reach "--diag".
    const ProcessRun r = runAsst({"--selftest", "--diag"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.startsWith("connect failed: "), r.out.constData());
}

void TestEntry::selfTestAgainstBench_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("dialect");
    QTest::newRow("generic") << "127.0.50.30" << "generic";
    QTest::newRow("siglent") << "127.0.50.31" << "siglent";
}

void TestEntry::selfTestAgainstBench()
{
    QFETCH(QString, address);
    QFETCH(QString, dialect);
    BenchProcess bench(address, {"--scpi-port", "5025", "--dialect", dialect});
    QVERIFY2(bench.scpiPort == 5025, "bench did not become ready");
    qunsetenv("QUELLIX_EXTRA_PORTS");
    const ProcessRun r = runAsst({"--selftest", address, ""});
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY2(lines.size() >= 7, r.out.constData());
    QCOMPARE(lines.at(0), QByteArray("VNA: connecting " + address.toLatin1() + " ... ok via telnet/5025"));
    const QRegularExpression idn(QStringLiteral("^  \\*IDN\\?            -> [^,]+,[^,]+,[^,]*,.+$"));
    QVERIFY2(idn.match(QString::fromLatin1(lines.at(1))).hasMatch(), lines.at(1).constData());
    if (dialect == "siglent")
        QVERIFY(lines.at(1).toLower().contains("siglent"));
    QVERIFY(lines.at(2).startsWith("  SERV:PORT:COUN?  -> "));
    QVERIFY(lines.at(3).startsWith("  SENS:SWE:POIN?   -> "));
    QVERIFY(lines.at(4).startsWith("  SENS:BAND:RES?   -> "));
    QVERIFY(lines.at(5).startsWith("  SENS1:CORR:STAT? -> "));
    for (int i = 2; i <= 4; ++i) {
        bool ok = false;
        lines.at(i).mid(22).toDouble(&ok);
        QVERIFY2(ok, lines.at(i).constData());
    }
    // No module is attached here, so the module half ends the test.
    QCOMPARE(lines.mid(6).join('\n'), QByteArray("\nQuellix ports: \nNO QUELLIX FOUND\n"));
    QCOMPARE(r.exitCode, 1);
}

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
