// The Touchstone codec: what it writes reads back as the same doubles, the usual units and
// formats read as they mean, and anything that is not such a file is refused with its line.
#include "engine/touchstone.h"

#include <QtTest>

#include <algorithm>
#include <cmath>

class TestTouchstone : public QObject
{
    Q_OBJECT

private slots:
    void writesWhatReadsBack();
    void readsTheUsualForms_data();
    void readsTheUsualForms();
    void refuses_data();
    void refuses();
};

// Writes a two-port data set, checks the header lines as text, then parses the text and compares
// the numbers with those that went in.
void TestTouchstone::writesWhatReadsBack()
{
    TouchstoneData two;
    // The second frequency is one double step above 3e9; written with 15 digits it would come back
    // as plain 3e9.
    two.hz = {1e7, 3.0000000000000004e9, 8.5e9};
    // The real part 0.1 * c differs between the four columns, so a mixed-up column order shows.
    // The neighbour of 1.0 needs 17 significant digits to survive, and 1e-300 needs an exponent.
    for (int c = 0; c < 4; ++c)
        two.columns << Trace{Complex(0.1 * c, -1.0 / 3.0), Complex(std::nextafter(1.0, 2.0), 1e-300), Complex(-0.0, 5e-17)};
    // The comment text holds a newline and an escape byte. If the newline were written as it is,
    // the rest of the text would land on a line of its own, outside the comment.
    const QByteArray text = touchstoneText({QStringLiteral("raw reading\nof a line\x1b[2J")}, two);
    const QList<QByteArray> lines = text.split('\n');
    QVERIFY2(lines.value(0).startsWith("! raw reading") && lines.value(0).endsWith("[2J"), text.constData());
    // The test c > 0 lets bytes of multi-byte characters pass where char is signed, since they are
    // negative there.
    QVERIFY2(std::none_of(lines.value(0).cbegin(), lines.value(0).cend(), [](char c) { return c > 0 && c < 0x20; }),
             text.constData());
    QCOMPARE(lines.value(1), QByteArray("# Hz S RI R 50"));
    // 1e7 has to be written out without an exponent, and the 0 after it is the real part 0.1 * 0
    // of the first column.
    QVERIFY2(lines.value(2).startsWith("10000000 0 "), text.constData());
    TouchstoneData back;
    QString why;
    QVERIFY2(parseTouchstone(text, 2, &back, &why), qPrintable(why));
    QCOMPARE(back.hz, two.hz);
    QCOMPARE(back.columns, two.columns);
}

void TestTouchstone::readsTheUsualForms_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("re");
    QTest::addColumn<double>("im");
    // An option line with nothing after the # selects GHz and magnitude with angle: 1.5 is 1.5e9
    // Hz, and 2 at 90 degrees is 0 + 2i.
    QTest::newRow("default GHz MA") << QByteArray("# \n1.5 2 90\n") << 1.5e9 << 0.0 << 2.0;
    // -6.0206 dB is a magnitude of 10^(-6.0206/20), about 0.5, and 180 degrees turns it into -0.5.
    QTest::newRow("MHz dB, comment after data") << QByteArray("# MHz S DB R 50\n100 -6.0206 180 ! note\n") << 1e8 << -0.5 << 0.0;
    QTest::newRow("kHz RI lower case") << QByteArray("!x\n# khz s ri r 50.0\n7 0.25 -0.5\n") << 7e3 << 0.25 << -0.5;
}

void TestTouchstone::readsTheUsualForms()
{
    QFETCH(QByteArray, text);
    QFETCH(double, hz);
    QFETCH(double, re);
    QFETCH(double, im);
    TouchstoneData d;
    QString why;
    QVERIFY2(parseTouchstone(text, 1, &d, &why), qPrintable(why));
    QCOMPARE(d.hz, FrequencyAxis{hz});
    // The tolerance leaves room for the rounded dB figure and the angle conversion. A missing
    // column or point reads as zero through value(), which is too far from each expected number to
    // pass.
    QVERIFY2(std::abs(d.columns.value(0).value(0) - Complex(re, im)) < 1e-4,
             qPrintable(QStringLiteral("%1 %2").arg(d.columns.value(0).value(0).real()).arg(d.columns.value(0).value(0).imag())));
}

void TestTouchstone::refuses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("ports");
    QTest::addColumn<QString>("why");
    QTest::newRow("no option line") << QByteArray("1 0 0\n") << 1 << "data before the option line at line 1";
    QTest::newRow("empty") << QByteArray("! nothing\n") << 1 << "no option line";
    QTest::newRow("no data") << QByteArray("# Hz S RI R 50\n") << 1 << "no data";
    QTest::newRow("75 ohm") << QByteArray("# Hz S RI R 75\n1 0 0\n") << 1 << "reference impedance 75 is not 50 ohm";
    QTest::newRow("Y-parameters") << QByteArray("# Hz Y RI R 50\n") << 1 << "option line '# Hz Y RI R 50' is not one of S-parameters";
    QTest::newRow("second option line") << QByteArray("# Hz S RI R 50\n# Hz S RI R 50\n") << 1 << "a second option line at line 2";
    // A row holds the frequency and two numbers per parameter: 1 + 2 * 4 = 9 for two ports, 1 + 2
    // = 3 for one.
    QTest::newRow("one-port row in a two-port file") << QByteArray("# Hz S RI R 50\n1 0 0\n") << 2 << "line 2 holds 3 values, not 9";
    QTest::newRow("two rows on one line") << QByteArray("# Hz S RI R 50\n1 0 0 2 0 0\n") << 1 << "line 2 holds 6 values, not 3";
    QTest::newRow("not a number") << QByteArray("# Hz S RI R 50\n1 x 0\n") << 1 << "'x' at line 2 is not a finite number";
    // A word of the file is put in as it came, never read as a placeholder.
    QTest::newRow("word holding %1") << QByteArray("# Hz S RI R 50\n1 %1 0\n") << 1 << "'%1' at line 2 is not a finite number";
    QTest::newRow("word holding %2") << QByteArray("# Hz S RI R 50\n1 %2 0\n") << 1 << "'%2' at line 2 is not a finite number";
    QTest::newRow("infinite") << QByteArray("# Hz S RI R 50\n1 inf 0\n") << 1 << "'inf' at line 2 is not a finite number";
    QTest::newRow("descending") << QByteArray("# Hz S RI R 50\n2 0 0\n1 0 0\n") << 1 << "frequencies do not ascend at line 3";
    // Ascending is meant strictly, so an equal frequency is refused like a smaller one.
    QTest::newRow("repeated frequency") << QByteArray("# Hz S RI R 50\n2 0 0\n2 0 0\n") << 1 << "frequencies do not ascend at line 3";
}

void TestTouchstone::refuses()
{
    QFETCH(QByteArray, text);
    QFETCH(int, ports);
    QFETCH(QString, why);
    TouchstoneData d;
    QString reason;
    QVERIFY(!parseTouchstone(text, ports, &d, &reason));
    // The whole message is compared, so a change of wording or line counting in the parser needs
    // the same change in the table.
    QCOMPARE(reason, why);
}

QTEST_GUILESS_MAIN(TestTouchstone)
#include "tst_touchstone.moc"
