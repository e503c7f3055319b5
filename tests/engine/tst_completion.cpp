// What a caller learns from a worker's signals: done, done in part, or failed.
#include "engine/completion.h"

#include <QtTest>

Q_DECLARE_METATYPE(Completion)

class TestCompletion : public QObject
{
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
    void worstItemCounts();
};

// Each row is what a caller hears during one run. The number of ports done comes from the message
// text alone: "2-port" satisfies "1,2", while a row whose message covers fewer ports than asked
// for is Partial.
void TestCompletion::outcome_data()
{
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("errors");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Completion>("expected");

    const QString twoPort = QStringLiteral("2-port calibration over 201 points, worst error 0.00001");
    QTest::newRow("all ports") << "1,2" << 0 << true << true << twoPort << Completion::Done;
    QTest::newRow("no finished signal") << "1,2" << 0 << false << false << QString() << Completion::Failed;
    QTest::newRow("failed") << "1,2" << 1 << true << false << "through trace incomplete" << Completion::Failed;
    // A stop reports no error, so the false ok flag alone has to make this Failed.
    QTest::newRow("stopped") << "1,2" << 0 << true << false << "stopped" << Completion::Failed;
    QTest::newRow("frozen channel") << "1,2" << 1 << true << true << "channel 1 skipped: data not updating"
                                    << Completion::Partial;
    // The error makes this Partial, not the skipped verification: the same message is Done below
    // for a single port without errors.
    QTest::newRow("port skipped with a word")
        << "1,2" << 1 << true << true << "1-port calibration over 201 points (verification skipped)"
        << Completion::Partial;
    QTest::newRow("port dropped without a word")
        << "1,9" << 0 << true << true << "1-port calibration over 201 points, worst error 0.00001"
        << Completion::Partial;
    // Repeats and spaces don't count: "1, 1" asks for one port, which a 1-port calibration covers.
    QTest::newRow("duplicate port asked twice")
        << "1, 1" << 0 << true << true << "1-port calibration over 201 points (verification skipped)"
        << Completion::Done;
    QTest::newRow("response path")
        << "1,2" << 0 << true << true << "response (thru) calibration 1->2 over 201 points, worst error 0.00000"
        << Completion::Done;
    // The path 1->2 covers two ports, so the third one asked for is left over.
    QTest::newRow("response path of three ports")
        << "1,2,3" << 0 << true << true
        << "response (thru) calibration 1->2 over 201 points, worst error 0.00000" << Completion::Partial;
    QTest::newRow("enhanced response")
        << "2" << 0 << true << true << "reflection + transmission calibration over 201 points, worst error 0.00001"
        << Completion::Done;
}

// Errors are noted before the end, as in a real run. Without a finished signal the ok and message
// columns are never used.
void TestCompletion::outcome()
{
    QFETCH(QString, ports);
    QFETCH(int, errors);
    QFETCH(bool, finished);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(Completion, expected);

    CompletionWatch watch(ports);
    for (int i = 0; i < errors; ++i)
        watch.noteError();
    if (finished)
        watch.noteFinished(ok, message);
    QCOMPARE(watch.completion(), expected);
}

// The order is Done, Partial, Failed; the worse value stands once as the second and once as the
// first argument, so neither position is favoured.
void TestCompletion::worstItemCounts()
{
    QCOMPARE(worseOf(Completion::Done, Completion::Partial), Completion::Partial);
    QCOMPARE(worseOf(Completion::Failed, Completion::Partial), Completion::Failed);
    QCOMPARE(worseOf(Completion::Done, Completion::Done), Completion::Done);
}

QTEST_GUILESS_MAIN(TestCompletion)
#include "tst_completion.moc"
