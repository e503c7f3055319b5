/*
 * Pins the table that turns the outcome of a calibration into what the outside sees: its name, the
 * result word, the exit status, the tone and box of the window, and two flags. The rows carry the
 * enums as plain ints, which also lets one row ask for a value outside the named outcomes. A
 * changed exit status or word breaks callers that run the program unattended, so both are spelled
 * out here.
 */
#include "engine/caloutcome.h"

#include <QtTest>

class TestCalOutcome : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
};

void TestCalOutcome::rows_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<int>("tone");
    QTest::addColumn<int>("box");
    QTest::addColumn<bool>("recordOk");
    QTest::addColumn<bool>("endedWell");

    QTest::newRow("done") << int(CalOutcome::Done) << "done" << "OK" << 0 << int(OutcomeTone::Success)
                          << int(OutcomeBox::Information) << true << true;
    // Shares both flags with "done"; only exit status 3 and the word tell a caller that something
    // was left out.
    QTest::newRow("partial") << int(CalOutcome::Partial) << "partial" << "PARTIAL" << 3 << int(OutcomeTone::Caution)
                             << int(OutcomeBox::Warning) << true << true;
    QTest::newRow("failed") << int(CalOutcome::Failed) << "failed" << "FAILED" << 1 << int(OutcomeTone::Failure)
                            << int(OutcomeBox::Critical) << false << false;
    // The operator's choice: neutral in the window, yet no success for an unattended caller.
    QTest::newRow("stopped") << int(CalOutcome::Stopped) << "stopped" << "FAILED" << 1 << int(OutcomeTone::Neutral)
                             << int(OutcomeBox::Information) << false << false;
    // 7 matches none of the four outcomes above, and the lookup must still return a row, the one
    // that claims no success.
    QTest::newRow("unknown value reads as failed") << 7 << "failed" << "FAILED" << 1 << int(OutcomeTone::Failure)
                                                   << int(OutcomeBox::Critical) << false << false;
}

void TestCalOutcome::rows()
{
    QFETCH(int, outcome);
    const OutcomeRow &row = outcomeRow(static_cast<CalOutcome>(outcome));
    QTEST(QString::fromLatin1(row.name), "name");
    QTEST(QString::fromLatin1(row.resultWord), "word");
    QTEST(row.exitStatus, "exitStatus");
    QTEST(int(row.tone), "tone");
    QTEST(int(row.box), "box");
    QTEST(row.recordOk, "recordOk");
    QTEST(row.endedWell, "endedWell");
}

QTEST_GUILESS_MAIN(TestCalOutcome)
#include "tst_caloutcome.moc"
