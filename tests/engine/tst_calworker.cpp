/*
 * Runs CalWorker::run() on the test's own thread and checks the signals it sends when a stop ends
 * the run, asked for either before run() or from a second thread while run() is blocked in a
 * connection attempt. SignalRecorder turns the signals into one ordered list of strings, so a
 * missing, extra or misplaced signal fails the comparison. The record test connects its own
 * lambdas instead and looks at the CalRecord and the folder on disk.
 */
#include "engine/calworker.h"

#include "settingspeer.h"
#include "signalrecorder.h"
#include "tests/support/boundsocket.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A stop while the link is being opened: the run ends within this much of it (the attempts
// it gives up would each wait 15 s).
constexpr int kStopAnsweredMs = 1000;
// Delay before the stop; it has to outlast the start of the VXI-11 attempt, whose log line is
// expected.
constexpr int kStopAfterMs = 500;

} // namespace

class TestCalWorker : public QObject
{
    Q_OBJECT

private slots:
    void stopBeforeRunOpensNothing();
    void recordComesOnceJustBeforeFinished();
    void stopWhileConnectingEndsStopped();
};

void TestCalWorker::stopBeforeRunOpensNothing()
{
    SettingsPeer peer(testAddress(30, 2).toStdString(), {{"*IDN?", "SIMVNA,MODEL1,SN1,1.0"}});
    CalJob job;
    job.host = testAddress(30, 2);
    job.socketPort = static_cast<quint16>(peer.port());
    job.serialPort = QStringLiteral("/nonexistent");
    CalWorker worker(job);
    SignalRecorder rec(worker);
    // The stop comes first, so run() has to honour a request made before it started; clearing it
    // on entry would let it connect to the listening peer.
    worker.stop();
    worker.run();
    QCOMPARE(rec.events, (QStringList{"log:Starting electronic calibration ...",
                                      "log:Calibration stopped by user.", "finished:0:stopped"}));
    // A connection still on its way gets 100 ms to show up before the peer's counts are read.
    QTest::qWait(100);
    QVERIFY(peer.received().empty());
    QCOMPARE(peer.closedConnections(), 0);
}

void TestCalWorker::recordComesOnceJustBeforeFinished()
{
    QTemporaryDir dir;
    CalJob job;
    job.host = testAddress(150, 20);
    job.coefSet = QStringLiteral("FACTORY");
    job.ports = QStringLiteral("1,2");
    job.recordRoot = dir.filePath(QStringLiteral("records"));
    CalWorker worker(job);
    QStringList order;
    QVector<CalRecord> records;
    // Direct connections run the lambdas inside the emit, so the list holds the true order of the
    // two signals.
    connect(&worker, &CalWorker::recorded, &worker, [&](const CalRecord &r) {
        order << QStringLiteral("recorded");
        records << r;
    }, Qt::DirectConnection);
    connect(&worker, &CalWorker::finished, &worker, [&](CalOutcome, const QString &) { order << "finished"; },
            Qt::DirectConnection);
    worker.stop();
    worker.run();

    // Comparing the full list proves there is one record and also makes records.first() below
    // valid.
    QCOMPARE(order, (QStringList{"recorded", "finished"}));
    const CalRecord &r = records.first();
    QCOMPARE(r.ok, false);
    QCOMPARE(r.message, QStringLiteral("stopped"));
    QCOMPARE(r.outcome, QStringLiteral("stopped"));
    QCOMPARE(r.reason, QString());
    QCOMPARE(r.host, job.host);
    QCOMPARE(r.requestedPorts, job.ports);
    QVERIFY(r.arrays.isEmpty());
    QCOMPARE(QFileInfo(r.folder).dir().absolutePath(), QDir(job.recordRoot).absolutePath());
    QVERIFY(QFileInfo::exists(QDir(r.folder).filePath(QStringLiteral("calibration.json"))));
}

void TestCalWorker::stopWhileConnectingEndsStopped()
{
    // A portmapper that takes GETPORT and never answers, and no socket port: the VXI-11
    // attempt waits, and the stop gives it and the attempts after it up.
    const QString host = testAddress(30, 40);
    const int mute = boundSocket(host.toStdString(), 111, SOCK_DGRAM);
    if (mute < 0)
        QSKIP("binding UDP port 111 needs root");
    CalJob job;
    job.host = host;
    job.serialPort = QStringLiteral("/nonexistent");
    CalWorker worker(job);
    SignalRecorder rec(worker);
    QElapsedTimer clock;
    clock.start();
    std::thread stopper([&worker] {
        QThread::msleep(kStopAfterMs);
        worker.stop();
    });
    worker.run();
    // Read before the join, so the time is that of run() alone.
    const qint64 took = clock.elapsed();
    // Join before the first check: a failing QVERIFY returns, and destroying a joinable
    // std::thread ends the program.
    stopper.join();
    ::close(mute);

    QVERIFY2(took < kStopAfterMs + kStopAnsweredMs, qPrintable(QString::number(took)));
    QCOMPARE(worker.outcome(), CalOutcome::Stopped);
    // Nothing was reached, so nothing is said of the instrument or the address.
    QCOMPARE(rec.events, (QStringList{"log:Starting electronic calibration ...",
                                      "log:  trying VXI-11 (device inst0) at " + host + " ...",
                                      "log:Calibration stopped by user.", "finished:0:stopped"}));
}

QTEST_GUILESS_MAIN(TestCalWorker)
#include "tst_calworker.moc"
