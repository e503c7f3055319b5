/*
 * Checks the error-term solvers by a round trip: random terms are chosen, forward models written
 * here turn known standards and throughs into raw readings, and the solvers must return the chosen
 * terms from those readings. The solves build on each other: one-port terms first, then the load
 * match, then the transmission tracking that takes the load match as input. Small hand-made traces
 * cover singular points and inputs that are empty or too short. Fixed seeds make the data of a
 * failing row repeatable.
 */
#include "engine/errorterms.h"
#include "tests/support/twelveterm.h"

#include <QtTest>

#include <cmath>
#include <random>

namespace {

using Rng = std::mt19937_64;

// The phase covers the full circle. A minimum above zero keeps relativeError() defined when the
// value is later the wanted one; only the load standard is drawn from 0.0 upwards.
Complex polar(Rng &rng, double minMag, double maxMag)
{
    std::uniform_real_distribution<double> mag(minMag, maxMag);
    std::uniform_real_distribution<double> phase(-M_PI, M_PI);
    return std::polar(mag(rng), phase(rng));
}

// Forward model of a one-port reading. With ED = ES = 0 and ER = 1 it returns gamma itself, which
// is why ideal terms leave a reading unchanged.
Complex oneportMeasurement(Complex ed, Complex es, Complex er, Complex gamma)
{
    return ed + er * gamma / (1.0 - es * gamma);
}

// The wanted value must not be zero, or the result is infinite or NaN. Points expected to be
// exactly zero are therefore compared directly.
double relativeError(Complex got, Complex want)
{
    return std::abs(got - want) / std::abs(want);
}

// Index i means the same frequency point in all three traces, and they must be equally long.
struct PortTerms
{
    Trace ed, es, er;
};

// Lossy, slightly dispersive standards as a module would characterise them.
struct Standards
{
    Trace open, shrt, load;
};

// Each point is drawn on its own. The open keeps a magnitude between 0.97 and 1 with a lag of up
// to 1.2 rad, and the load stays below 0.06, so open and load are far apart at every point.
Standards randomStandards(Rng &rng, int n)
{
    Standards s;
    std::uniform_real_distribution<double> loss(0.0, 0.03);
    std::uniform_real_distribution<double> delay(0.0, 1.2);
    for (int i = 0; i < n; ++i) {
        s.open.append(std::polar(1.0 - loss(rng), -delay(rng)));
        s.shrt.append(std::polar(-(1.0 - loss(rng)), -delay(rng)));
        s.load.append(polar(rng, 0.0, 0.06));
    }
    return s;
}

// The ranges keep the model well away from its poles: with ES below 0.35 and a standard of
// magnitude 1 at most, 1 - ES*gamma cannot fall below 0.65. ER stays at 0.4 or more, so the
// reflection always carries a usable signal.
PortTerms randomPortTerms(Rng &rng, int n)
{
    PortTerms t;
    for (int i = 0; i < n; ++i) {
        t.ed.append(polar(rng, 0.02, 0.2));
        t.es.append(polar(rng, 0.02, 0.35));
        t.er.append(polar(rng, 0.4, 1.2));
    }
    return t;
}

struct OneportMeasurements
{
    Trace open, shrt, load;
};

// The length comes from t.ed; the standards must have at least as many points.
OneportMeasurements measure(const PortTerms &t, const Standards &s)
{
    OneportMeasurements m;
    for (int i = 0; i < t.ed.size(); ++i) {
        m.open.append(oneportMeasurement(t.ed[i], t.es[i], t.er[i], s.open[i]));
        m.shrt.append(oneportMeasurement(t.ed[i], t.es[i], t.er[i], s.shrt[i]));
        m.load.append(oneportMeasurement(t.ed[i], t.es[i], t.er[i], s.load[i]));
    }
    return m;
}

// Gaussian elimination with partial pivoting; a is n x n row-major, b the right-hand side.
template <int N>
std::array<Complex, N> solveLinear(std::array<std::array<Complex, N>, N> a, std::array<Complex, N> b)
{
    // Forward elimination, one column at a time. The matrix must not be singular, as a pivot of
    // zero is divided by all the same.
    for (int c = 0; c < N; ++c) {
        int p = c;
        for (int r = c + 1; r < N; ++r)
            if (std::abs(a[r][c]) > std::abs(a[p][c]))
                p = r;
        // The swap is needed even for ordinary inputs. For a flush through, the third pivot of
        // drivePath() works out as -ES, below 1 in size and zero for an ideal port, so the last
        // row with its 1 is moved up. The right-hand side has to move along with its row.
        std::swap(a[c], a[p]);
        std::swap(b[c], b[p]);
        for (int r = c + 1; r < N; ++r) {
            const Complex f = a[r][c] / a[c][c];
            // Columns left of c are already eliminated and are not read again, so the row update
            // starts at c.
            for (int k = c; k < N; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::array<Complex, N> x;
    // Back substitution runs upwards because row r needs every unknown after it.
    for (int r = N - 1; r >= 0; --r) {
        Complex s = b[r];
        for (int k = r + 1; k < N; ++k)
            s -= a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return x;
}

// What one drive direction yields; a full two-port reading takes two of these, one with each port
// driving.
struct PathMeasurement
{
    Complex reflection;   // at the driving port
    Complex transmission; // at the receiving port
};

// Forward half of the 12-term model solved as a signal-flow graph: error adapter at the
// driving port (e00 = ED, e11 = ES, e10 = 1, e01 = ER), the through (s11, s21, s12, s22 as
// seen from the driving port), the receiving port terminating it in EL and tracking ET.
// Unknown waves x = (a1, b1, a2, b2) for a unit source wave.
PathMeasurement drivePath(Complex ed, Complex es, Complex er, Complex el, Complex et,
                          Complex s11, Complex s21, Complex s12, Complex s22)
{
    const Complex one(1.0, 0.0);
    const Complex zero;
    const std::array<std::array<Complex, 4>, 4> a = {{
        {one, -es, zero, zero},   // a1 = e10 + e11*b1
        {-s11, one, -s12, zero},  // b1 = s11*a1 + s12*a2
        {-s21, zero, -s22, one},  // b2 = s21*a1 + s22*a2
        {zero, zero, one, -el},   // a2 = EL*b2
    }};
    // The source wave enters only the first equation, the one for the wave leaving the driving
    // port.
    const std::array<Complex, 4> b = {one, zero, zero, zero};
    const auto x = solveLinear<4>(a, b);
    // x[1] is the wave coming back from the through and x[3] the one arriving at the far port.
    // With s21 = s12 = 0 the first becomes s11 / (1 - ES*s11), and the reflection equals that of
    // oneportMeasurement().
    return {ed + er * x[1], et * x[3]};
}

} // namespace

// The determinant table has a column of type Complex, which Qt Test can store only for a declared
// metatype.
Q_DECLARE_METATYPE(Complex)

class TestErrorTerms : public QObject
{
    Q_OBJECT

private slots:
    void determinantOfKnownMatrices_data();
    void determinantOfKnownMatrices();
    void idealStandardsGiveIdentityTerms();
    void recoversChosenOnePortTerms_data();
    void recoversChosenOnePortTerms();
    void fillsSingularPoints_data();
    void fillsSingularPoints();
    void recoversLoadMatchAndTrackingBothWays_data();
    void recoversLoadMatchAndTrackingBothWays();
    void loadMatchFailsAtDegeneratePoint_data();
    void loadMatchFailsAtDegeneratePoint();
    void transmissionFailsAtDegeneratePoint_data();
    void transmissionFailsAtDegeneratePoint();
    void responseTrackingFallsBackToUnity();
    void pairSolveThenCorrectReturnsTheDevice_data();
    void pairSolveThenCorrectReturnsTheDevice();
    void outputsFollowFirstInputLength();
};

// The nine entries are listed row by row.
void TestErrorTerms::determinantOfKnownMatrices_data()
{
    QTest::addColumn<QVector<Complex>>("entries");
    QTest::addColumn<Complex>("expected");
    const Complex j(0.0, 1.0);
    QTest::newRow("identity") << QVector<Complex>{1, 0, 0, 0, 1, 0, 0, 0, 1} << Complex(1.0);
    QTest::newRow("two equal rows") << QVector<Complex>{1, 2, 3, 1, 2, 3, 4, 5, 6} << Complex(0.0);
    // Every term of the expansion contributes, so a sign slip in any cofactor shows.
    QTest::newRow("integers") << QVector<Complex>{2, -3, 1, 2, 0, -1, 1, 4, 5} << Complex(49.0);
    // Expanding along the first row gives j*(j*j) - 1*(0 - 1) = 1 - j, so a lost conjugate or a
    // mixed-up real part cannot pass.
    QTest::newRow("complex") << QVector<Complex>{j, 1, 0, 0, j, 1, 1, 0, j}
                             << Complex(1.0, -1.0);
}

void TestErrorTerms::determinantOfKnownMatrices()
{
    QFETCH(QVector<Complex>, entries);
    QFETCH(Complex, expected);
    ComplexMatrix3 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = entries[3 * r + c];
    const Complex d = determinant3(m);
    // Small whole numbers multiply and add without rounding, so this tolerance in effect asks for
    // the exact value: the doubles next to 49 are about 7e-15 away.
    QVERIFY2(std::abs(d - expected) < 1e-15,
             qPrintable(QString("got (%1, %2)").arg(d.real()).arg(d.imag())));
}

// The readings are the references themselves, so the error adapter must come out as a plain wire:
// no directivity or source match, and a tracking of 1.
void TestErrorTerms::idealStandardsGiveIdentityTerms()
{
    const Trace open(4, 1.0), shrt(4, -1.0), load(4, 0.0);
    Trace ed, es, er;
    QVERIFY(solveOnePort(open, shrt, load, open, shrt, load, ed, es, er));
    QCOMPARE(ed, Trace(4, 0.0));
    QCOMPARE(es, Trace(4, 0.0));
    QCOMPARE(er, Trace(4, 1.0));
}

// Four seeds times four lengths make 16 rows. One and two points are included because solving then
// has few or no neighbours to lean on.
void TestErrorTerms::recoversChosenOnePortTerms_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("points");
    for (quint64 seed : {1ull, 42ull, 20261220ull, 987654321ull})
        for (int points : {1, 2, 51, 1201})
            QTest::addRow("seed %llu, %d points", seed, points) << seed << points;
}

void TestErrorTerms::recoversChosenOnePortTerms()
{
    QFETCH(quint64, seed);
    QFETCH(int, points);
    Rng rng(seed);
    // Terms and standards come from one generator in this order; swapping the two lines would
    // change the data behind every seed.
    const PortTerms chosen = randomPortTerms(rng, points);
    const Standards refs = randomStandards(rng, points);
    const OneportMeasurements m = measure(chosen, refs);

    PortTerms got;
    QVERIFY(solveOnePort(m.open, m.shrt, m.load, refs.open, refs.shrt, refs.load,
                         got.ed, got.es, got.er));
    QCOMPARE(got.ed.size(), points);
    double worst = 0.0;
    int worstAt = 0;
    for (int i = 0; i < points; ++i) {
        for (double e : {relativeError(got.ed[i], chosen.ed[i]), relativeError(got.es[i], chosen.es[i]),
                         relativeError(got.er[i], chosen.er[i])}) {
            if (!(e <= worst))
                worst = e, worstAt = i;
        }
    }
    QVERIFY2(worst <= 1e-10, qPrintable(QString("seed %1: worst relative error %2 at point %3")
                                            .arg(seed).arg(worst).arg(worstAt)));
}

// Each row names the points made unsolvable and what the solver must put there. The blend goes by
// point index, since no frequencies are passed: with 2 and 3 missing between 1 and 4, point 2 gets
// t = (2-1)/(4-1) = 1/3 and point 3 gets 2/3.
void TestErrorTerms::fillsSingularPoints_data()
{
    QTest::addColumn<int>("points");
    QTest::addColumn<QVector<int>>("singular");
    QTest::addColumn<bool>("solves");
    // Per singular point: {point, lo, hi, t}; expected = chosen(lo)*(1-t) + chosen(hi)*t.
    QTest::addColumn<QVector<QVector<double>>>("fills");
    QTest::addColumn<double>("rawScale"); // multiplies ED and ER, as uncalibrated raw data may be
    QTest::addColumn<double>("nudge");    // SHORT - OPEN reference at the singular points

    QTest::newRow("one inner point") << 6 << QVector<int>{2} << true
                                     << QVector<QVector<double>>{{2, 1, 3, 0.5}} << 1.0 << 0.0;
    QTest::newRow("two adjacent inner points")
        << 7 << QVector<int>{2, 3} << true
        << QVector<QVector<double>>{{2, 1, 4, 1.0 / 3.0}, {3, 1, 4, 2.0 / 3.0}} << 1.0 << 0.0;
    // At an end there is a solved neighbour on one side only, so lo and hi are the same point and
    // t = 0 makes the blend a copy.
    QTest::newRow("sweep start copies first solved") << 5 << QVector<int>{0, 1} << true
                                                      << QVector<QVector<double>>{{0, 2, 2, 0}, {1, 2, 2, 0}} << 1.0 << 0.0;
    QTest::newRow("sweep end copies last solved") << 5 << QVector<int>{4} << true
                                                   << QVector<QVector<double>>{{4, 3, 3, 0}} << 1.0 << 0.0;
    QTest::newRow("both ends and middle")
        << 8 << QVector<int>{0, 3, 4, 7} << true
        << QVector<QVector<double>>{{0, 1, 1, 0}, {3, 2, 5, 1.0 / 3.0}, {4, 2, 5, 2.0 / 3.0}, {7, 6, 6, 0}} << 1.0 << 0.0;
    // With a single solved point there is nothing to blend: the singular points stay zero.
    QTest::newRow("one solved point leaves zeros") << 4 << QVector<int>{0, 1, 3} << true
                                                    << QVector<QVector<double>>{} << 1.0 << 0.0;
    // Relative to the size of the system this is singular, though |det| itself is far above 1e-9.
    QTest::newRow("nearly equal standards at raw scale 1e4")
        << 5 << QVector<int>{2} << true << QVector<QVector<double>>{{2, 1, 3, 0.5}} << 1e4 << 1e-9;
    // With no solved point at all the call must report failure, unlike the row above with a single
    // solved one, which still succeeds.
    QTest::newRow("nothing solvable") << 3 << QVector<int>{0, 1, 2} << false
                                      << QVector<QVector<double>>{} << 1.0 << 0.0;
    QTest::newRow("empty sweep") << 0 << QVector<int>{} << false << QVector<QVector<double>>{} << 1.0 << 0.0;
}

void TestErrorTerms::fillsSingularPoints()
{
    QFETCH(int, points);
    QFETCH(QVector<int>, singular);
    QFETCH(bool, solves);
    QFETCH(QVector<QVector<double>>, fills);
    QFETCH(double, rawScale);
    QFETCH(double, nudge);

    Rng rng(7);
    PortTerms chosen = randomPortTerms(rng, points);
    // Scaling ED and ER together scales every raw reading by the same factor. ES acts inside the
    // reflection loop and stays as it is.
    for (int i = 0; i < points; ++i)
        chosen.ed[i] *= rawScale, chosen.er[i] *= rawScale;
    Standards refs = randomStandards(rng, points);
    for (int i : singular)
        refs.shrt[i] = refs.open[i] + nudge; // (nearly) identical rows: no trustworthy solution
    // The readings are taken after the references were altered, so open and short agree in both
    // reading and reference at those points and two of the three equations become one.
    const OneportMeasurements m = measure(chosen, refs);

    PortTerms got;
    QCOMPARE(solveOnePort(m.open, m.shrt, m.load, refs.open, refs.shrt, refs.load,
                          got.ed, got.es, got.er),
             solves);
    // The outputs have the sweep's length even when the call returns false.
    QCOMPARE(got.ed.size(), points);

    // Splits the points into three groups: blended ones checked here, singular ones without a fill
    // that must be zero, and the rest, which must match the chosen terms.
    QVector<bool> filled(points, false);
    for (const QVector<double> &f : fills) {
        const int i = int(f[0]), lo = int(f[1]), hi = int(f[2]);
        const double t = f[3];
        filled[i] = true;
        // The blend is built from the chosen terms, so the neighbours' own solving error counts
        // against the 1e-12 limit.
        const auto blend = [&](const Trace &v) { return v[lo] * (1.0 - t) + v[hi] * t; };
        QVERIFY2(relativeError(got.ed[i], blend(chosen.ed)) < 1e-12, qPrintable(QString("ED at %1").arg(i)));
        QVERIFY2(relativeError(got.es[i], blend(chosen.es)) < 1e-12, qPrintable(QString("ES at %1").arg(i)));
        QVERIFY2(relativeError(got.er[i], blend(chosen.er)) < 1e-12, qPrintable(QString("ER at %1").arg(i)));
    }
    for (int i = 0; i < points; ++i) {
        if (filled[i])
            continue;
        // Compared directly because relativeError() would divide by the expected zero.
        if (singular.contains(i)) {
            QCOMPARE(got.ed[i], Complex());
            QCOMPARE(got.es[i], Complex());
            QCOMPARE(got.er[i], Complex());
        } else {
            QVERIFY2(relativeError(got.ed[i], chosen.ed[i]) < 1e-10, qPrintable(QString("ED at %1").arg(i)));
            QVERIFY2(relativeError(got.er[i], chosen.er[i]) < 1e-10, qPrintable(QString("ER at %1").arg(i)));
        }
    }
}

// The lossy rows mix all four through parameters into the readings. The flush row is the special
// case with no reflection and full transmission.
void TestErrorTerms::recoversLoadMatchAndTrackingBothWays_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("points");
    QTest::addColumn<bool>("flush");
    for (quint64 seed : {3ull, 1234ull, 77777ull})
        for (int points : {1, 64, 801})
            QTest::addRow("lossy reflective, seed %llu, %d points", seed, points)
                << seed << points << false;
    QTest::newRow("flush through, seed 5") << 5ull << 33 << true;
}

// Ports a and b each drive once, giving a load match and a tracking term for both directions. The
// same through is used both times, with its parameters swapped for the reverse drive.
void TestErrorTerms::recoversLoadMatchAndTrackingBothWays()
{
    QFETCH(quint64, seed);
    QFETCH(int, points);
    QFETCH(bool, flush);
    Rng rng(seed);

    // Ports a and b, their one-port terms solved from their own standards first.
    PortTerms chosenA = randomPortTerms(rng, points), chosenB = randomPortTerms(rng, points);
    const Standards refsA = randomStandards(rng, points), refsB = randomStandards(rng, points);
    PortTerms a, b;
    {
        // The solved one-port terms, not the chosen ones, go into the later solves, as in a real
        // calibration; any error made here carries on into EL and ET.
        const OneportMeasurements ma = measure(chosenA, refsA), mb = measure(chosenB, refsB);
        QVERIFY(solveOnePort(ma.open, ma.shrt, ma.load, refsA.open, refsA.shrt, refsA.load, a.ed, a.es, a.er));
        QVERIFY(solveOnePort(mb.open, mb.shrt, mb.load, refsB.open, refsB.shrt, refsB.load, b.ed, b.es, b.er));
    }

    // elBA is the match of port b while a drives, and etBA the tracking of that same path.
    Trace elBA, etBA, elAB, etAB; // [receiving][driving]
    Trace t11, t21, t12, t22;
    Trace refl_a, trans_ab, trans_ba, refl_b;
    std::uniform_real_distribution<double> phase(0.0, 3.0);
    for (int i = 0; i < points; ++i) {
        elBA.append(polar(rng, 0.03, 0.3));
        elAB.append(polar(rng, 0.03, 0.3));
        etBA.append(polar(rng, 0.3, 1.1));
        etAB.append(polar(rng, 0.3, 1.1));
        if (flush) {
            t11.append(0.0), t22.append(0.0), t21.append(1.0), t12.append(1.0);
        } else {
            // The magnitude climbs from 0.7 towards 0.95 over the sweep: with 64 points the last
            // one has 0.7 + 0.25*63/64, about 0.946. It never nears zero, where the load match has
            // no solution.
            const Complex through = std::polar(0.7 + 0.25 * i / std::max(1, points), -phase(rng));
            t21.append(through);
            // The two directions differ by 1 percent, so exchanging them would be far outside the
            // 1e-10 limit.
            t12.append(through * Complex(1.0, 0.01)); // not quite reciprocal
            t11.append(polar(rng, 0.05, 0.25));
            t22.append(polar(rng, 0.05, 0.25));
        }
        const PathMeasurement fwd = drivePath(chosenA.ed[i], chosenA.es[i], chosenA.er[i], elBA[i], etBA[i],
                                              t11[i], t21[i], t12[i], t22[i]);
        // Seen from port b the through is turned round: t22 is the near reflection and t12 the
        // transmission away from the driver.
        const PathMeasurement rev = drivePath(chosenB.ed[i], chosenB.es[i], chosenB.er[i], elAB[i], etAB[i],
                                              t22[i], t12[i], t21[i], t11[i]);
        refl_a.append(fwd.reflection);
        trans_ab.append(fwd.transmission);
        refl_b.append(rev.reflection);
        trans_ba.append(rev.transmission);
    }

    Trace elA, elB, etA, etB;
    QVERIFY(solveLoadMatch(refl_a, a.ed, a.es, a.er, t11, t21, t12, t22, elA));
    QVERIFY(solveLoadMatch(refl_b, b.ed, b.es, b.er, t22, t12, t21, t11, elB));
    // Needs elA from the load-match call above; the tracking term can be separated only once the
    // far port's match is known.
    QVERIFY(solveTransmission(trans_ab, t11, t21, t12, t22, a.es, elA, etA));
    QVERIFY(solveTransmission(trans_ba, t22, t12, t21, t11, b.es, elB, etB));

    // The members are references, so the traces they name must outlive the loop; all of them are
    // locals of this test.
    struct Check { const char *name; const Trace &got; const Trace &want; };
    for (const Check &c : {Check{"EL b<-a", elA, elBA}, Check{"EL a<-b", elB, elAB},
                           Check{"ET b<-a", etA, etBA}, Check{"ET a<-b", etB, etAB}}) {
        QCOMPARE(c.got.size(), points);
        double worst = 0.0;
        for (int i = 0; i < points; ++i)
            worst = std::max(worst, relativeError(c.got[i], c.want[i]));
        QVERIFY2(worst <= 1e-10, qPrintable(QString("seed %1: %2 worst relative error %3")
                                                .arg(seed).arg(c.name).arg(worst)));
    }
}

// Only the middle point is spoilt in the degenerate rows, so they show that one bad point fails
// the whole call although its neighbours solve.
void TestErrorTerms::loadMatchFailsAtDegeneratePoint_data()
{
    QTest::addColumn<Trace>("er");
    QTest::addColumn<Trace>("t21");
    QTest::addColumn<Trace>("t22");
    QTest::addColumn<bool>("solves");
    // Fixture: ED = ES = T11 = 0, T12 = 1, measured 0.5, so t = 0.5/ER, delta = -T21,
    // den = t*T22 + T21.
    QTest::newRow("regular") << Trace{1, 1, 1} << Trace{1, 1, 1} << Trace{0, 0, 0} << true;
    // At the middle point T21 = 0 makes delta zero as well as den.
    QTest::newRow("through determinant zero") << Trace{1, 1, 1} << Trace{1, 0, 1} << Trace{0, 0, 0} << false;
    // Here t*T22 + T21 = 0.5*(-2) + 1 = 0 while delta is still -1, so the denominator needs a
    // check of its own.
    QTest::newRow("denominator zero") << Trace{1, 1, 1} << Trace{1, 1, 1} << Trace{0, -2, 0} << false;
    // ER = 0 leaves t = 0.5/0, which has no value.
    QTest::newRow("tracking term zero") << Trace{1, 0, 1} << Trace{1, 1, 1} << Trace{0, 0, 0} << false;
    QTest::newRow("reference shorter than sweep") << Trace{1, 1, 1} << Trace{1, 1} << Trace{0, 0, 0} << false;
}

void TestErrorTerms::loadMatchFailsAtDegeneratePoint()
{
    QFETCH(Trace, er);
    QFETCH(Trace, t21);
    QFETCH(Trace, t22);
    QFETCH(bool, solves);
    const Trace measured(3, 0.5), zeros(3, 0.0), ones(3, 1.0);
    Trace el;
    QCOMPARE(solveLoadMatch(measured, zeros, zeros, er, zeros, t21, ones, t22, el), solves);
    // The size follows the measured trace for success and failure alike, even where T21 has only
    // two points.
    QCOMPARE(el.size(), 3);
    if (solves) {
        // Flush through: EL is the actual reflection t / (1 + ES*t) with ES = 0.
        QCOMPARE(el, Trace(3, 0.5));
    }
}

// The regular row works out as 0.8*(1 - 0), 0.8*(1 - 0.25) and 0.8*(1 - 0.5), giving 0.8, 0.6 and
// 0.4.
void TestErrorTerms::transmissionFailsAtDegeneratePoint_data()
{
    QTest::addColumn<Trace>("t21");
    QTest::addColumn<Trace>("es");
    QTest::addColumn<bool>("solves");
    QTest::addColumn<Trace>("expected");
    // Flush through: ET = m*(1 - ES*EL) with EL = 0.5 and m = 0.8.
    QTest::newRow("regular") << Trace{1, 1, 1} << Trace{0, 0.5, 1} << true << Trace{0.8, 0.6, 0.4};
    // The spoilt point is the last one, so a solver that stops checking early would miss it.
    QTest::newRow("through transmission zero") << Trace{1, 1, 0} << Trace{0, 0, 0} << false << Trace{};
    QTest::newRow("source match shorter than sweep") << Trace{1, 1, 1} << Trace{0, 0} << false << Trace{};
}

void TestErrorTerms::transmissionFailsAtDegeneratePoint()
{
    QFETCH(Trace, t21);
    QFETCH(Trace, es);
    QFETCH(bool, solves);
    QFETCH(Trace, expected);
    const Trace measured(3, 0.8), zeros(3, 0.0), ones(3, 1.0), el(3, 0.5);
    Trace et;
    QCOMPARE(solveTransmission(measured, zeros, t21, ones, zeros, es, el, et), solves);
    QCOMPARE(et.size(), 3);
    // Failing rows carry an empty expected trace, so the loop must not run for them.
    for (int i = 0; solves && i < 3; ++i)
        QVERIFY2(std::abs(et[i] - expected[i]) < 1e-15, qPrintable(QString("point %1").arg(i)));
}

void TestErrorTerms::responseTrackingFallsBackToUnity()
{
    const Trace measured{Complex(0.5, 0.5), Complex(0.3, 0.0), Complex(0.2, 0.1), Complex(0.4, 0.0), Complex(0.7, 0.0)};
    // One point shorter than the measured trace. The points are a normal one, an exact zero, one
    // at 1e-12 that still counts as zero, and one at 2e-12 that is divided by.
    const Trace t21{Complex(0.0, 1.0), Complex(0.0, 0.0), Complex(1e-12, 0.0), Complex(2e-12, 0.0)};
    // Starts longer than the result and filled with other values, so leftovers from an earlier use
    // would show.
    Trace et(9, Complex(3.0, 3.0));
    responseTracking(measured, t21, et);
    // The first point is (0.5+0.5j)/j = 0.5-0.5j. Points without a usable through value, including
    // the last one past its end, get 1, which leaves a reading unchanged.
    const Trace expected{Complex(0.5, -0.5), Complex(1.0), Complex(1.0), Complex(0.4 / 2e-12), Complex(1.0)};
    QCOMPARE(et.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(relativeError(et[i], expected[i]) < 1e-15, qPrintable(QString("point %1").arg(i)));
}

void TestErrorTerms::pairSolveThenCorrectReturnsTheDevice_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::newRow("ports 1-2, seed 11") << 11ull << 1 << 2;
    QTest::newRow("ports 2-4, seed 12") << 12ull << 2 << 4;
    // With a above b, code that assumes the lower port drives first would mix up the two
    // directions.
    QTest::newRow("ports 3-1 (driving port above), seed 13") << 13ull << 3 << 1;
}

// Known terms embed a known through and then a known device; the pair solved from the through
// must correct the device's raw readings back to the device. Through and device are strongly
// non-reciprocal, so a direction mixed up anywhere in the pair solve shows.
void TestErrorTerms::pairSolveThenCorrectReturnsTheDevice()
{
    QFETCH(quint64, seed);
    QFETCH(int, a);
    QFETCH(int, b);
    const int points = 41;
    Rng rng(seed);

    // chosen makes the raw readings and is never shown to the solver; solved is filled in two
    // steps, one-port terms first and the pair terms after.
    ErrorTermSet chosen;
    ErrorTermSet solved;
    // ED, ES and ER of both ports must be in solved before solveThroughPair() runs, because the
    // pair solve starts from them.
    for (int port : {a, b}) {
        const PortTerms t = randomPortTerms(rng, points);
        const Standards refs = randomStandards(rng, points);
        const OneportMeasurements m = measure(t, refs);
        chosen.ED[port] = t.ed, chosen.ES[port] = t.es, chosen.ER[port] = t.er;
        QVERIFY(solveOnePort(m.open, m.shrt, m.load, refs.open, refs.shrt, refs.load,
                             solved.ED[port], solved.ES[port], solved.ER[port]));
    }
    for (int i = 0; i < points; ++i) {
        // The first index is the receiving port and the second the driving one, so EL[b][a]
        // belongs to the path where a drives.
        chosen.EL[b][a].append(polar(rng, 0.03, 0.3));
        chosen.EL[a][b].append(polar(rng, 0.03, 0.3));
        chosen.ET[b][a].append(polar(rng, 0.3, 1.1));
        chosen.ET[a][b].append(polar(rng, 0.3, 1.1));
    }

    // Raw readings of a two-port `s` (as seen from a) through the chosen terms.
    const auto embed = [&](int i, const SMatrix2 &s) {
        const PathMeasurement fwd =
            drivePath(chosen.ED[a][i], chosen.ES[a][i], chosen.ER[a][i], chosen.EL[b][a][i],
                      chosen.ET[b][a][i], s[0][0], s[1][0], s[0][1], s[1][1]);
        // Port b drives, so its view of the two-port has both indices exchanged: s[1][1] takes the
        // place of s11 and s[0][1] that of s21.
        const PathMeasurement rev =
            drivePath(chosen.ED[b][i], chosen.ES[b][i], chosen.ER[b][i], chosen.EL[a][b][i],
                      chosen.ET[a][b][i], s[1][1], s[0][1], s[1][0], s[0][0]);
        SMatrix2 raw;
        // Rows are receiving ports and columns driving ports, so each drive direction fills one
        // column.
        raw[0][0] = fwd.reflection, raw[1][0] = fwd.transmission;
        raw[0][1] = rev.transmission, raw[1][1] = rev.reflection;
        return raw;
    };

    ThroughParameters through;
    ThroughReadings readings;
    for (int i = 0; i < points; ++i) {
        const Complex t21 = polar(rng, 0.6, 0.95);
        // The reverse transmission has 55 percent of the forward magnitude and is turned by 0.8
        // rad.
        const SMatrix2 s = {{{polar(rng, 0.05, 0.2), t21 * std::polar(0.55, 0.8)},
                             {t21, polar(rng, 0.05, 0.2)}}};
        through.t11.append(s[0][0]), through.t21.append(s[1][0]);
        through.t12.append(s[0][1]), through.t22.append(s[1][1]);
        const SMatrix2 raw = embed(i, s);
        readings.saa.append(raw[0][0]), readings.sba.append(raw[1][0]);
        readings.sab.append(raw[0][1]), readings.sbb.append(raw[1][1]);
    }
    // solved is both input and output: its one-port terms are read, and EL, ET and EX are added
    // for both directions.
    QVERIFY(solveThroughPair(a, b, readings, through, solved));

    double worst = 0.0;
    for (int i = 0; i < points; ++i) {
        // The forward path may amplify up to 3 while the reverse stays below 0.2. No entry can be
        // zero, which relativeError() requires.
        const SMatrix2 device = {{{polar(rng, 0.1, 0.6), polar(rng, 0.01, 0.2)},
                                  {polar(rng, 0.5, 3.0), polar(rng, 0.1, 0.6)}}};
        // The terms vary from point to point, so embedding and correcting must use the same index
        // i.
        const SMatrix2 got = correct(solved, a, b, i, embed(i, device));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                worst = std::max(worst, relativeError(got[r][c], device[r][c]));
    }
    QVERIFY2(worst < 1e-9, qPrintable(QString("seed %1: worst relative error %2").arg(seed).arg(worst)));
    // The model here has no EX part, and the pair solve has to supply full-length zero traces for
    // it instead of leaving them empty.
    QCOMPARE(solved.EX[b][a], Trace(points, Complex()));
    QCOMPARE(solved.EX[a][b], Trace(points, Complex()));
}

void TestErrorTerms::outputsFollowFirstInputLength()
{
    const Trace none;
    const Trace three(3, 0.5), ones(3, 1.0), zeros(3, 0.0);
    // Eight stale values in each output show whether a solver resizes it and overwrites what it
    // held.
    Trace ed(8, 9.0), es(8, 9.0), er(8, 9.0), el(8, 9.0), et(8, 9.0);

    // An empty sweep is a failure for the one-port solve, yet a success for the next two, which
    // then have no point that could fail.
    QVERIFY(!solveOnePort(none, none, none, none, none, none, ed, es, er));
    QVERIFY(ed.isEmpty() && es.isEmpty() && er.isEmpty());
    QVERIFY(solveLoadMatch(none, none, none, none, none, none, none, none, el));
    QVERIFY(el.isEmpty());
    QVERIFY(solveTransmission(none, none, none, none, none, none, none, et));
    QVERIFY(et.isEmpty());

    // Longer companion inputs are fine; only the first input's length counts.
    const Trace longer(5, 1.0), longZeros(5, 0.0);
    QVERIFY(solveLoadMatch(three, longZeros, longZeros, longer, longZeros, longer, longer, longZeros, el));
    QCOMPARE(el.size(), 3);
    QVERIFY(solveTransmission(three, zeros, ones, ones, zeros, zeros, zeros, et));
    // With T21 = 1 and both matches zero, the tracking equals the measured value.
    QCOMPARE(et, three);
    // A short companion input is refused rather than read past its end.
    QVERIFY(!solveOnePort(three, three, three, ones, zeros, Trace(2, 0.0), ed, es, er));
    // A refused call still sizes its outputs to the first input, not to the short one.
    QCOMPARE(ed.size(), 3);
}

QTEST_APPLESS_MAIN(TestErrorTerms)
#include "tst_errorterms.moc"
