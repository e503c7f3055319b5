/*
 * Checks how the comma-separated replies of an instrument, and port lists given as text, become
 * numbers. Empty parts are dropped, a value that is not finite voids the whole list, and a list
 * longer than its bound is refused rather than cut short. The complex and axis parsers are fed the
 * same replies in several tests because they count differently: an axis by values, a trace by
 * pairs.
 */
#include "engine/scpilists.h"

#include <QtTest>

class TestScpiLists : public QObject
{
    Q_OBJECT

private slots:
    void complexPairs_data();
    void complexPairs();
    void ports_data();
    void ports();
    void axisAndCounts();
    void nonFiniteRefused_data();
    void nonFiniteRefused();
    void boundedLists_data();
    void boundedLists();
};

void TestScpiLists::complexPairs_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QVector<double>>("flat"); // re, im, re, im ...
    QTest::newRow("two-points") << "1.5,-2,3e-3,4E1" << QVector<double>{1.5, -2, 3e-3, 40};
    QTest::newRow("unpaired-last-dropped") << "1,2,3" << QVector<double>{1, 2};
    // Empty parts go before the pairing, so 1 and 2 form one point even with commas between them.
    QTest::newRow("empty-parts-dropped") << ",1,,2," << QVector<double>{1, 2};
    // A word keeps its place as zero. If it were dropped, the values after it would shift and 2
    // and 3 would form a point.
    QTest::newRow("word-reads-as-zero") << "x,2,3,y" << QVector<double>{0, 2, 3, 0};
    QTest::newRow("empty-reply") << "" << QVector<double>{};
    QTest::newRow("blanks-around-numbers") << " 1 , 2 " << QVector<double>{1, 2};
}

void TestScpiLists::complexPairs()
{
    QFETCH(QString, reply);
    QFETCH(QVector<double>, flat);
    const Trace t = parseComplexList(reply);
    // The integer division turns the flat list into points: four numbers make two.
    QCOMPARE(t.size(), flat.size() / 2);
    for (int i = 0; i < t.size(); ++i) {
        QCOMPARE(t.at(i).real(), flat.at(2 * i));
        QCOMPARE(t.at(i).imag(), flat.at(2 * i + 1));
    }
}

void TestScpiLists::ports_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<int>>("ports");
    // The rows together set the range at 1 to 4: 5 and 0 are refused, 4 is taken. Refused parts
    // are skipped without voiding the rest.
    QTest::newRow("order-and-duplicates-kept") << "2, 2,x,5,1" << QVector<int>{2, 2, 1};
    QTest::newRow("single") << "3" << QVector<int>{3};
    QTest::newRow("zero-and-negative-refused") << "0,-1,4" << QVector<int>{4};
    // Only whole decimal text counts, so "0x2", "1.0" and a blank are skipped, while "+2" reads as
    // 2.
    QTest::newRow("not-decimal") << "0x2,1.0, ,+2" << QVector<int>{2};
    QTest::newRow("nothing-usable") << "--serial" << QVector<int>{};
}

void TestScpiLists::ports()
{
    QFETCH(QString, text);
    QFETCH(QVector<int>, ports);
    QCOMPARE(parsePortList(text), ports);
}

void TestScpiLists::axisAndCounts()
{
    QCOMPARE(parseAxisList(QStringLiteral("1e6,,2.5e9,")), (FrequencyAxis{1e6, 2.5e9}));
    // An empty reply still counts as one value here, unlike in listValueCount(), which gives 0 for
    // it.
    QCOMPARE(replyValueCount(QString()), 1);
    QCOMPARE(replyValueCount(QStringLiteral("1,2,3,4")), 4);
}

void TestScpiLists::nonFiniteRefused_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("nan") << "0.5,nan";
    QTest::newRow("inf-first") << "inf,0.5";
    QTest::newRow("negative-inf") << "1,2,-INF,4";
    // 1e400 is written as an ordinary number but lies beyond the largest double, about 1.8e308, so
    // it is treated like an infinity.
    QTest::newRow("beyond-double-range") << "1e400,0";
    QTest::newRow("negative-beyond-range-among-many") << "1,2,3,4,5,-1e400";
}

void TestScpiLists::nonFiniteRefused()
{
    QFETCH(QString, reply);
    // One bad value empties the result, whatever its position, so its sound neighbours are not
    // returned either.
    QVERIFY(parseComplexList(reply).isEmpty());
    QVERIFY(parseAxisList(reply).isEmpty());
    // Underflow is a finite zero, not a refusal.
    QCOMPARE(parseAxisList(QStringLiteral("1e-400,2")), (FrequencyAxis{0, 2}));
}

void TestScpiLists::boundedLists_data()
{
    QTest::addColumn<QString>("reply");
    // The same bound allows a trace twice as many values as an axis. With a bound of 3, "1,2,3,4"
    // is too long as an axis but makes only 2 points.
    QTest::addColumn<int>("bound");   // values of the axis, points of the trace
    QTest::addColumn<int>("values");  // as counted
    QTest::addColumn<int>("axis");    // values kept, 0 when refused
    QTest::addColumn<int>("points");  // pairs kept, 0 when refused
    QTest::newRow("at-the-bound") << "1,2,3" << 3 << 3 << 3 << 1;
    QTest::newRow("axis-beyond") << "1,2,3,4" << 3 << 4 << 0 << 2;
    // Five values make 2 whole pairs, which is within the bound of 2. The sixth value in the next
    // row completes a third pair, and the trace is refused.
    QTest::newRow("unpaired-last-still-fits") << "1,2,3,4,5" << 2 << 5 << 0 << 2;
    QTest::newRow("trace-beyond") << "1,2,3,4,5,6" << 2 << 6 << 0 << 0;
    QTest::newRow("empty-parts-not-counted") << ",1,,2," << 2 << 2 << 2 << 1;
    QTest::newRow("nothing") << "" << 0 << 0 << 0 << 0;
}

void TestScpiLists::boundedLists()
{
    QFETCH(QString, reply);
    QFETCH(int, bound);
    QFETCH(int, values);
    QFETCH(int, axis);
    QFETCH(int, points);
    // The count ignores the bound, so it still tells the length of a list that the parsers refuse.
    QCOMPARE(listValueCount(reply), values);
    QCOMPARE(parseAxisList(reply, bound).size(), axis);
    QCOMPARE(parseComplexList(reply, bound).size(), points);
}

QTEST_GUILESS_MAIN(TestScpiLists)
#include "tst_scpilists.moc"
