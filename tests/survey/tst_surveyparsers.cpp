/*
 * Checks the functions that turn an instrument's text replies into numbers, port lists and channel
 * maps, and those that derive a port limit, a calibration level and a step count from plain
 * integers. A slot whose name ends in _data declares typed columns and adds named rows; Qt Test
 * then runs the slot of the same base name once per row, and QFETCH takes the values out by column
 * name, so both must agree on name and type. The two slots without a table build their input in
 * place. No state passes between rows, so they can be added or moved freely. The rows dwell on
 * empty, malformed, repeated and out-of-range input, for which the functions return a fallback
 * value.
 */
#include "survey/surveyparsers.h"

#include <QTest>

#include <limits>

// Test tables store their cells by meta-type, so the vector columns below depend on Qt knowing
// this type.
Q_DECLARE_METATYPE(QVector<int>)

class TestSurveyParsers : public QObject
{
    Q_OBJECT

private slots:
    void numbers_data();
    void numbers();
    void layout_data();
    void layout();
    void traceDefinition_data();
    void traceDefinition();
    void traceDefinitionsAccumulate();
    void correctionType_data();
    void correctionType();
    void catalogue();
    void valueCount_data();
    void valueCount();
    void limits_data();
    void limits();
    void level_data();
    void level();
    void stepCounts_data();
    void stepCounts();
};

// Two expected columns, because the two ways of reading a number part at fractions: replyInt
// accepts only whole values, while replyDouble followed by truncateToInt cuts the fraction off.
void TestSurveyParsers::numbers_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<int>("truncated");
    QTest::newRow("integer") << "201" << 201 << 201;
    QTest::newRow("scientific-ifbw") << "1.0E+03" << 1000 << 1000;
    QTest::newRow("points-in-exponent-form") << "+2.01000000000E+02" << 201 << 201;
    QTest::newRow("fraction-truncates") << "999.9" << 0 << 999;
    // Truncation goes toward zero: -2.7 gives -2, where rounding down would give -3.
    QTest::newRow("negative-truncates-toward-zero") << "-2.7" << 0 << -2;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("text") << "ERR" << 0 << 0;
    QTest::newRow("comma-is-not-a-decimal-separator") << "1,5" << 0 << 0;
    // 1e30 is a valid double but far above 2147483647. Converting such a double straight to int is
    // undefined in C++, so both ways have to clamp first.
    QTest::newRow("beyond-int-clamps") << "1e30" << std::numeric_limits<int>::max() << std::numeric_limits<int>::max();
    QTest::newRow("nan-reads-as-zero") << "nan" << 0 << 0;
    QTest::newRow("inf-reads-as-zero") << "-inf" << 0 << 0;
    // 1e400 is beyond the largest double, about 1.8e308, so it counts as unreadable and gives 0
    // instead of clamping as 1e30 does.
    QTest::newRow("beyond-double-range-reads-as-zero") << "1e400" << 0 << 0;
}

void TestSurveyParsers::numbers()
{
    QFETCH(QString, reply);
    QFETCH(int, asInt);
    QFETCH(int, truncated);
    QCOMPARE(replyInt(reply), asInt);
    QCOMPARE(truncateToInt(replyDouble(reply)), truncated);
}

void TestSurveyParsers::layout_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QVector<int>>("channels");
    QTest::newRow("D1") << "D1" << QVector<int>{1};
    QTest::newRow("four-windows") << "D1234" << QVector<int>{1, 2, 3, 4};
    // Case and outer blanks don't matter. The digits come as 1, 2, 1, 0: the underscore is
    // skipped, the second 1 is a repeat and 0 is no channel, which leaves 1 and 2 in order of
    // first appearance.
    QTest::newRow("zero-ignored-repeats-once") << " d12_10 " << QVector<int>{1, 2};
    QTest::newRow("no-digits") << "D" << QVector<int>{};
    QTest::newRow("empty") << "" << QVector<int>{};
}

void TestSurveyParsers::layout()
{
    QFETCH(QString, reply);
    QFETCH(QVector<int>, channels);
    QCOMPARE(layoutChannels(reply), channels);
}

void TestSurveyParsers::traceDefinition_data()
{
    QTest::addColumn<QString>("definition");
    QTest::addColumn<QVector<int>>("ports");
    QTest::newRow("S11-once") << "S11" << QVector<int>{1};
    // The ports keep the order of the digits and aren't sorted, so S21 and S12 give different
    // lists.
    QTest::newRow("S21-receiver-first") << "S21" << QVector<int>{2, 1};
    QTest::newRow("lower-case-trimmed") << " s34 " << QVector<int>{3, 4};
    QTest::newRow("zero-dropped") << "S01" << QVector<int>{1};
    // Exactly two digits must follow the S. A third one voids the whole definition; the first two
    // aren't taken as a partial match.
    QTest::newRow("too-long") << "S111" << QVector<int>{};
    QTest::newRow("not-digits") << "SAB" << QVector<int>{};
    QTest::newRow("not-S") << "A21" << QVector<int>{};
    QTest::newRow("empty") << "" << QVector<int>{};
}

void TestSurveyParsers::traceDefinition()
{
    QFETCH(QString, definition);
    QFETCH(QVector<int>, ports);
    QCOMPARE(sParameterPorts(definition), ports);
}

// Shows sParameterPorts and addUnique working together. S11 gives 1; S21 gives 2 and 1, of which
// only 2 is new; R1 names no ports; S12 adds nothing. The result is 1, 2.
void TestSurveyParsers::traceDefinitionsAccumulate()
{
    QVector<int> ports;
    for (const char *def : {"S11", "S21", "R1", "S12"})
        for (int p : sParameterPorts(QString::fromLatin1(def)))
            addUnique(ports, p);
    QCOMPARE(ports, (QVector<int>{1, 2}));
}

void TestSurveyParsers::correctionType_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QVector<int>>("ports");
    QTest::newRow("two-port") << "SOLT2,1,2" << QVector<int>{1, 2};
    QTest::newRow("name-only") << "NONE" << QVector<int>{};
    // The first field is the name and is never read as a port, though it ends in a digit. Of the
    // rest, the empty part, x and 0 are dropped and the second 3 is a repeat.
    QTest::newRow("empty-parts-and-junk") << "SOLT1,,3,x,0,3" << QVector<int>{3};
    QTest::newRow("empty") << "" << QVector<int>{};
    // 7 is dropped as above four, and 4 stays ahead of 2 because the reply's order is kept.
    QTest::newRow("ports-above-four-dropped") << "SOLT3,4,7,2,4" << QVector<int>{4, 2};
    QTest::newRow("whole-numbers-only") << "SOLT2,1.5,+2.0E+00" << QVector<int>{2};
    // A very long reply must still give at most the four ports, each once.
    QStringList many{QStringLiteral("SOLT2")};
    for (int p = 1; p <= 2000; ++p)
        many << QString::number(p);
    QTest::newRow("two-thousand-ports") << many.join(QLatin1Char(',')) << QVector<int>{1, 2, 3, 4};
}

void TestSurveyParsers::correctionType()
{
    QFETCH(QString, reply);
    QFETCH(QVector<int>, ports);
    QCOMPARE(correctionTypePorts(reply), ports);
}

void TestSurveyParsers::catalogue()
{
    // The list is read as pairs of trace name and definition. Channel 1 collects 1 from S11 and 2
    // from S21; ch12tr1 gives channel 12 port 3. Trc4 and CH carry no channel number, so their
    // pairs are skipped. CH3_TR1 stands last without a definition, so channel 3 isn't listed at
    // all.
    const QMap<int, QVector<int>> map = catalogueChannels(QStringLiteral(
        "\"CH1_TR1,S11,CH1_TR2,S21,ch12tr1, s33 ,Trc4,S44,CH,S22,CH2_TR1,MLOG,CH3_TR1\""));
    QCOMPARE(map.keys(), (QList<int>{1, 2, 12}));
    QCOMPARE(map.value(1), (QVector<int>{1, 2}));
    QCOMPARE(map.value(12), (QVector<int>{3}));
    QVERIFY(map.value(2).isEmpty()); // listed, but its definition names no ports
    QVERIFY(catalogueChannels(QString()).isEmpty());
    // A part of nothing but quotes is no part; a blank one is, and keeps its place in the pairs.
    QCOMPARE(catalogueChannels(QStringLiteral("\"\",CH1,S21, ,S33,CH2,\"  s22\"")),
             (QMap<int, QVector<int>>{{1, {2, 1}}, {2, {2}}}));
}

void TestSurveyParsers::valueCount_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("count");
    // An empty reply counts as one value, not zero. The level rows further down use the same count
    // of 1 for a trace that gave no data.
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("one-point") << "0.1,-0.2" << 2;
    QTest::newRow("three-points") << "1,2,3,4,5,6" << 6;
}

void TestSurveyParsers::valueCount()
{
    QFETCH(QString, reply);
    QFETCH(int, count);
    QCOMPARE(replyValueCount(reply), count);
}

// A port count from 1 to 64 is taken as the limit; other counts fall back to 4. The list is then
// cut to that limit and to the module's four ports.
void TestSurveyParsers::limits_data()
{
    QTest::addColumn<int>("portCount");
    QTest::addColumn<QVector<int>>("ports");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QVector<int>>("kept");
    const QVector<int> six{1, 2, 3, 4, 5, 6};
    QTest::newRow("no-count-limit-4") << 0 << QVector<int>{1, 4, 5, 6} << 4 << QVector<int>{1, 4};
    QTest::newRow("two-port") << 2 << QVector<int>{1, 2, 3} << 2 << QVector<int>{1, 2};
    // Ports 3 and 4 both exceed the limit of 2. An empty result would leave nothing to calibrate,
    // so port 1 stands in.
    QTest::newRow("nothing-left-gives-1") << 2 << QVector<int>{3, 4} << 2 << QVector<int>{1};
    QTest::newRow("negative-count-limit-4") << -1 << QVector<int>{4} << 4 << QVector<int>{4};
    // The module has four ports: an eight-port instrument still plans ports 1..4 only.
    QTest::newRow("eight-port-instrument") << 8 << QVector<int>{1, 5, 8} << 8 << QVector<int>{1};
    QTest::newRow("largest-plausible-count") << 64 << six << 64 << QVector<int>{1, 2, 3, 4};
    QTest::newRow("implausible-count-is-not-given") << 65 << six << 4 << QVector<int>{1, 2, 3, 4};
    QTest::newRow("int-max-count") << std::numeric_limits<int>::max() << six << 4 << QVector<int>{1, 2, 3, 4};
}

void TestSurveyParsers::limits()
{
    QFETCH(int, portCount);
    QFETCH(QVector<int>, ports);
    QFETCH(int, limit);
    QFETCH(QVector<int>, kept);
    QCOMPARE(portLimit(portCount), limit);
    QCOMPARE(limitPorts(ports, portLimit(portCount)), kept);
}

// A full trace of 201 points has 402 values, two per point, so a count of 402 marks a trace as
// present and 1 as absent. When the first column is false the counts play no part: one port gives
// level 1 and two give level 2.
void TestSurveyParsers::level_data()
{
    QTest::addColumn<bool>("siglent");
    QTest::addColumn<int>("pts");
    QTest::addColumn<int>("nPorts");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("s11Count");
    QTest::addColumn<int>("s21Count");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("thruPair");

    QTest::newRow("other-two-ports") << false << 201 << 2 << 2 << 1 << 1 << 2 << false;
    QTest::newRow("other-one-port") << false << 201 << 1 << 4 << 402 << 402 << 1 << false;
    // With 0 points, a bare test for two values per point would pass for any count and make both
    // traces look present. No points must give level 1 instead.
    QTest::newRow("siglent-no-points") << true << 0 << 1 << 2 << 1 << 1 << 1 << false;
    QTest::newRow("siglent-both-one-port-of-two") << true << 201 << 1 << 2 << 402 << 402 << 3 << false;
    QTest::newRow("siglent-both-all-ports") << true << 201 << 2 << 2 << 402 << 402 << 2 << false;
    QTest::newRow("siglent-both-two-of-four") << true << 201 << 2 << 4 << 402 << 402 << 1 << false;
    QTest::newRow("siglent-both-one-port-instrument") << true << 201 << 1 << 1 << 402 << 402 << 2 << false;
    // The one row that sets thruPair: only S21 has data and the instrument has a second port to
    // pair with. With a single-port instrument, as in the next row, the same counts fall back to
    // level 1.
    QTest::newRow("siglent-s21-only-two-port") << true << 201 << 1 << 2 << 1 << 402 << 0 << true;
    QTest::newRow("siglent-s21-only-one-port") << true << 201 << 1 << 1 << 1 << 402 << 1 << false;
    QTest::newRow("siglent-s11-only-all-ports") << true << 201 << 2 << 2 << 402 << 1 << 2 << false;
    QTest::newRow("siglent-s11-only-fewer-ports") << true << 201 << 1 << 2 << 402 << 1 << 1 << false;
    QTest::newRow("siglent-neither") << true << 201 << 2 << 2 << 1 << 1 << 1 << false;
    // 201 values are half of the 402 needed, so both traces count as absent.
    QTest::newRow("siglent-one-value-per-point-is-short") << true << 201 << 1 << 2 << 201 << 201 << 1 << false;
}

void TestSurveyParsers::level()
{
    QFETCH(bool, siglent);
    QFETCH(int, pts);
    QFETCH(int, nPorts);
    QFETCH(int, limit);
    QFETCH(int, s11Count);
    QFETCH(int, s21Count);
    QFETCH(int, level);
    QFETCH(bool, thruPair);
    const LevelDecision d = decideLevel(siglent, pts, nPorts, limit, s11Count, s21Count);
    QCOMPARE(d.level, level);
    QCOMPARE(d.thruPair, thruPair);
}

// Each port takes 3 steps and each pair of ports one more: 4 ports give 12 + 6 = 18. Level 3 adds
// a transmission step to a single port, so 3 becomes 4.
void TestSurveyParsers::stepCounts_data()
{
    QTest::addColumn<int>("nPorts");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("steps");
    QTest::newRow("one-port") << 1 << 1 << 3;
    QTest::newRow("one-port-enhanced") << 1 << 3 << 4;
    QTest::newRow("two-ports") << 2 << 2 << 7;
    QTest::newRow("thru-pair") << 2 << 0 << 7;
    QTest::newRow("four-ports") << 4 << 2 << 18;
    // 46342 * 46341 overflows int; the count itself still fits.
    QTest::newRow("product-beyond-int") << 46342 << 2 << 1073906337;
    // 100000 ports make 4999950000 pairs, more than an int holds, so the count stops at the
    // largest int instead of wrapping.
    QTest::newRow("count-beyond-int-saturates") << 100000 << 2 << std::numeric_limits<int>::max();
}

void TestSurveyParsers::stepCounts()
{
    QFETCH(int, nPorts);
    QFETCH(int, level);
    QFETCH(int, steps);
    QCOMPARE(itemStepCount(nPorts, level), steps);
}

// No application object is created, since nothing here needs an event loop. The generated moc file
// must be included below because the Q_OBJECT class lives in this source file.
QTEST_APPLESS_MAIN(TestSurveyParsers)
#include "tst_surveyparsers.moc"
