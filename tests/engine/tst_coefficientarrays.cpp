/*
 * Checks the two steps that turn a coefficient table into instrument text:
 * interpolateCoefficients() brings one complex value of the table onto a frequency axis, and
 * coefficientCommand() writes a trace as a :SENS:CORR:COEF command. Hand-worked rows cover the
 * edge cases, and seeded random data is compared with a chord computed here and with printf. The
 * locale tests change process-wide state and put it back before they check anything, because later
 * tests rely on a decimal point.
 */
#include "engine/coefficientarrays.h"

#include <QtTest>

#include <limits>

#include <clocale>
#include <cstdio>
#include <random>

Q_DECLARE_METATYPE(Complex)

namespace {

// The longest result, such as -1.797693135e+308, has 17 characters, so 64 bytes never truncate.
// The decimal point holds only while the C locale is in force.
QString printfC(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9e", v);
    return QString::fromLatin1(buf);
}

} // namespace

class TestCoefficientArrays : public QObject
{
    Q_OBJECT

private slots:
    void interpolates_data();
    void interpolates();
    void interpolationFindsBracketingRows();
    void commandText_data();
    void commandText();
    void numbersFollowPrintfScientific();
    void numbersIgnoreLocale_data();
    void numbersIgnoreLocale();
    void nonFiniteIsNeverWritten_data();
    void nonFiniteIsNeverWritten();
};

void TestCoefficientArrays::interpolates_data()
{
    QTest::addColumn<CoefTable>("table");
    QTest::addColumn<FrequencyAxis>("axis");
    QTest::addColumn<int>("valueIndex");
    QTest::addColumn<Trace>("expected");

    // The value rises from 0 to 1 between the rows, so each result is the blend factor itself:
    // 1.25e9 gives 0.25. The axis is out of order, so no point may depend on the one before it.
    const CoefTable twoRows{{1e9, 0.0, 0.0}, {2e9, 1.0, 0.0}};
    QTest::newRow("between rows, clamped outside")
        << twoRows << FrequencyAxis{1.25e9, 0.5e9, 3e9, 1e9, 2e9} << 0
        << Trace{0.25, 0.0, 1.0, 0.0, 1.0};
    QTest::newRow("real and imaginary parts separately")
        << CoefTable{{1e9, 1.0, -2.0}, {3e9, 3.0, 2.0}} << FrequencyAxis{2e9, 1.5e9} << 0
        << Trace{Complex(2.0, 0.0), Complex(1.5, -1.0)};
    // Bisection lands on the last row not above f, so at a repeated frequency the row that
    // opens the next interval wins.
    QTest::newRow("repeated frequency")
        << CoefTable{{1e9, 0.0, 0.0}, {2e9, 5.0, 0.0}, {2e9, 7.0, 0.0}, {3e9, 9.0, 0.0}, {4e9, 9.0, 0.0}}
        << FrequencyAxis{2e9, 2.5e9, 1.5e9} << 0 << Trace{7.0, 8.0, 2.5};
    // Value 2 is 5+6j in the first row and 1-6j in the second; halfway that makes 3+0j.
    QTest::newRow("through table, third value")
        << CoefTable{{1e9, 1, 2, 3, 4, 5, 6, 7, 8}, {2e9, 0, 0, 0, 0, 1, -6, 0, 0}}
        << FrequencyAxis{1.5e9} << 2 << Trace{Complex(3.0, 0.0)};
    QTest::newRow("value a one-port row lacks")
        << CoefTable{{1e9, 0.3, 0.4}, {2e9, 0.5, 0.6}} << FrequencyAxis{1e9, 1.5e9} << 2
        << Trace{0.0, 0.0};
    QTest::newRow("row lacking the value counts as zero")
        << CoefTable{{1e9, 0.0, 0.0, 2.0, 4.0}, {2e9, 0.0, 0.0}} << FrequencyAxis{1.25e9} << 1
        << Trace{Complex(1.5, 3.0)};
    // The lone real part 2 is dropped, not paired with a zero imaginary part: half of 4+8j is
    // 2+4j, while keeping it would give 3+4j.
    QTest::newRow("value with its imaginary part missing counts as zero")
        << CoefTable{{1e9, 0.0, 0.0, 2.0}, {2e9, 0.0, 0.0, 4.0, 8.0}} << FrequencyAxis{1.5e9} << 1
        << Trace{Complex(2.0, 4.0)};
    // Index -1 would map to columns -1 and 0, the second of which is the frequency; the result is
    // a zero for the axis point instead.
    QTest::newRow("negative index reads zero")
        << twoRows << FrequencyAxis{1.5e9} << -1 << Trace{0.0};
    QTest::newRow("single row held everywhere")
        << CoefTable{{5e9, 0.1, -0.2}} << FrequencyAxis{1e9, 5e9, 9e9} << 0
        << Trace(3, Complex(0.1, -0.2));
    // Without rows the result is empty, not zeros of the axis length, so callers must check the
    // size before indexing.
    QTest::newRow("empty table") << CoefTable{} << FrequencyAxis{1e9, 2e9} << 0 << Trace{};
    QTest::newRow("empty axis") << twoRows << FrequencyAxis{} << 0 << Trace{};
}

void TestCoefficientArrays::interpolates()
{
    QFETCH(CoefTable, table);
    QFETCH(FrequencyAxis, axis);
    QFETCH(int, valueIndex);
    QFETCH(Trace, expected);
    const Trace got = interpolateCoefficients(table, axis, valueIndex);
    // The sizes must agree first, as the loop indexes expected by the length of got.
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i)
        QVERIFY2(std::abs(got[i] - expected[i]) < 1e-12,
                 qPrintable(QString("point %1: got (%2, %3)").arg(i).arg(got[i].real()).arg(got[i].imag())));
}

void TestCoefficientArrays::interpolationFindsBracketingRows()
{
    // Unevenly spaced rows on a curve: a wrong bracket gives a chord of the wrong interval.
    const quint64 seed = 11;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> step(1e6, 2e7), unit(0.0, 1.0);
    CoefTable table;
    double f = 1e7;
    for (int r = 0; r < 1202; ++r, f += step(rng)) {
        const double x = f / 1e9;
        table.append(CoefRow{f, x * x, -x * x * x, 1.0 + x, 0.0});
    }
    FrequencyAxis axis;
    QVector<int> interval;
    for (int p = 0; p < 5000; ++p) {
        // unit() stays below 1, so j runs from 0 to 1200 and row j + 1 exists among the 1202 rows.
        const int j = int(unit(rng) * (table.size() - 1));
        interval.append(j);
        axis.append(table[j][0] + unit(rng) * (table[j + 1][0] - table[j][0]));
    }
    const Trace got = interpolateCoefficients(table, axis, 0);
    const Trace second = interpolateCoefficients(table, axis, 1);
    QCOMPARE(got.size(), axis.size());
    for (int p = 0; p < axis.size(); ++p) {
        const CoefRow &lo = table[interval[p]], &hi = table[interval[p] + 1];
        const double t = (axis[p] - lo[0]) / (hi[0] - lo[0]);
        const Complex want(lo[1] + (hi[1] - lo[1]) * t, lo[2] + (hi[2] - lo[2]) * t);
        QVERIFY2(std::abs(got[p] - want) <= 1e-12 * std::abs(want),
                 qPrintable(QString("seed %1, axis point %2").arg(seed).arg(p)));
        // Chords of a straight line lie on it, so the line itself is the reference here; reading
        // another value's columns would show.
        QVERIFY2(std::abs(second[p] - Complex(1.0 + axis[p] / 1e9, 0.0)) < 1e-12,
                 qPrintable(QString("seed %1, axis point %2, value 1").arg(seed).arg(p)));
    }
}

void TestCoefficientArrays::commandText_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("term");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<Trace>("values");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty trace gives the head alone")
        << 1 << "ED" << 1 << 1 << Trace{} << ":SENS1:CORR:COEF ED,1,1";
    QTest::newRow("unit value")
        << 1 << "ES" << 2 << 2 << Trace{Complex(1.0, 0.0)}
        << ":SENS1:CORR:COEF ES,2,2,1.000000000e+00,0.000000000e+00";
    QTest::newRow("negative parts")
        << 3 << "ER" << 4 << 4 << Trace{Complex(-0.5, -1.25e-3)}
        << ":SENS3:CORR:COEF ER,4,4,-5.000000000e-01,-1.250000000e-03";
    // 9.99999999951 rounds up at the ninth decimal and carries into the exponent as
    // 1.000000000e+01. Exponents of 300 take three digits where the others take two.
    QTest::newRow("ordered pair, several points, rounding")
        << 12 << "ET" << 2 << 1
        << Trace{Complex(2.0 / 3.0, 0.1234567891234), Complex(9.99999999951, -123456.0), Complex(1e-300, 1e300)}
        << ":SENS12:CORR:COEF ET,2,1,6.666666667e-01,1.234567891e-01,1.000000000e+01,-1.234560000e+05,"
           "1.000000000e-300,1.000000000e+300";
}

void TestCoefficientArrays::commandText()
{
    QFETCH(int, channel);
    QFETCH(QString, term);
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(Trace, values);
    QFETCH(QString, expected);
    QCOMPARE(coefficientCommand(channel, term, first, second, values), expected);
}

void TestCoefficientArrays::numbersFollowPrintfScientific()
{
    // printf in the C locale is the reference for every number's digits, sign and exponent.
    const quint64 seed = 2026;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    // Products stay below 1e301, so none overflows to infinity, which would make the whole command
    // null. The low end reaches into the subnormal numbers.
    std::uniform_int_distribution<int> exponent(-320, 300);
    Trace values{Complex(0.0, -0.0), Complex(5e-324, 2.2250738585072014e-308),
                 Complex(1.7976931348623157e308, -1.0), Complex(0.5e-9, 1.5e-9)};
    for (int i = 0; i < 2000; ++i)
        values.append(Complex(mantissa(rng) * std::pow(10.0, exponent(rng)),
                              mantissa(rng) * std::pow(10.0, exponent(rng))));
    QString expected = ":SENS2:CORR:COEF EL,1,2";
    for (const Complex &v : values)
        expected += ',' + printfC(v.real()) + ',' + printfC(v.imag());
    const QString got = coefficientCommand(2, "EL", 1, 2, values);
    // The strings are split only on a mismatch, to name the first differing field. The head fills
    // fields 0 to 2, so the real part of point n is field 3 + 2n.
    if (got != expected) {
        const QStringList g = got.split(','), e = expected.split(',');
        for (int i = 0; i < qMin(g.size(), e.size()); ++i)
            QVERIFY2(g[i] == e[i], qPrintable(QString("seed %1, field %2: %3 vs printf %4")
                                                  .arg(seed).arg(i).arg(g[i], e[i])));
        QCOMPARE(g.size(), e.size());
    }
}

void TestCoefficientArrays::numbersIgnoreLocale_data()
{
    QTest::addColumn<bool>("cLocale");
    QTest::newRow("Qt default locale German") << false;
    QTest::newRow("C locale German") << true;
}

void TestCoefficientArrays::numbersIgnoreLocale()
{
    QFETCH(bool, cLocale);
    const Trace values{Complex(1.5, -0.25), Complex(12345.678, 1e-5)};
    const QString expected = ":SENS1:CORR:COEF ER,1,1,1.500000000e+00,-2.500000000e-01,"
                             "1.234567800e+04,1.000000000e-05";
    if (cLocale) {
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            QSKIP("no de_DE.UTF-8 locale (the build generates one with localedef into LOCPATH)");
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        const QString comma = QString::fromLatin1(probe);
        const QString got = coefficientCommand(1, "ER", 1, 1, values);
        // The locale goes back before any QCOMPARE, since a failing one returns at once and would
        // leave the decimal comma to the tests that follow.
        std::setlocale(LC_ALL, "C");
        QCOMPARE(comma, QString("1,5")); // the locale really is in force
        QCOMPARE(got, expected);
    } else {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString comma = QLocale().toString(1.5);
        const QString got = coefficientCommand(1, "ER", 1, 1, values);
        QLocale::setDefault(QLocale::c());
        QCOMPARE(comma, QString("1,5"));
        QCOMPARE(got, expected);
    }
}

void TestCoefficientArrays::nonFiniteIsNeverWritten_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<Trace>("values");
    QTest::newRow("nan-real") << Trace{Complex(nan, 0.0)};
    QTest::newRow("inf-imaginary") << Trace{Complex(0.5, inf)};
    // The bad value comes last, so text already built for the good points must be thrown away too.
    QTest::newRow("negative-inf-after-good-points") << Trace{Complex(1, 2), Complex(3, 4), Complex(-inf, 0)};
}

void TestCoefficientArrays::nonFiniteIsNeverWritten()
{
    QFETCH(Trace, values);
    // The refusal is a null string, which a caller can tell from the bare head that an empty trace
    // gives.
    QVERIFY(coefficientCommand(1, "ES", 1, 1, values).isNull());
}

// No application object is made, so nothing adopts the environment's locale at start-up and
// printfC() keeps its decimal point.
QTEST_APPLESS_MAIN(TestCoefficientArrays)
#include "tst_coefficientarrays.moc"
