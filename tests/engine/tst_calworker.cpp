#include "engine/calworker.h"

#include "settingspeer.h"
#include "signalrecorder.h"

#include <QtTest>

class TestCalWorker : public QObject
{
    Q_OBJECT

private slots:
    void stopBeforeRunOpensNothing();
};

void TestCalWorker::stopBeforeRunOpensNothing()
{
    SettingsPeer peer("127.0.30.2", {{"*IDN?", "SIMVNA,MODEL1,SN1,1.0"}});
    CalJob job;
    job.host = QStringLiteral("127.0.30.2");
    job.socketPort = static_cast<quint16>(peer.port());
    job.serialPort = QStringLiteral("/nonexistent");
    CalWorker worker(job);
    SignalRecorder rec(worker);
    worker.stop();
    worker.run();
    QCOMPARE(rec.events, (QStringList{"log:Starting electronic calibration ...",
                                      "log:Calibration stopped by user.", "finished:0:stopped"}));
    QTest::qWait(100);
    QVERIFY(peer.received().empty());
    QCOMPARE(peer.closedConnections(), 0);
}

QTEST_GUILESS_MAIN(TestCalWorker)
#include "tst_calworker.moc"
