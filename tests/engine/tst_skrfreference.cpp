/*
 * Solves error terms from synthetic calibration readings with the engine's own functions and
 * compares every term with reference columns computed by a Python script. The script's text output
 * becomes named number columns, and these become complex traces on demand. The solving order
 * matters: the one-port terms of both ports come first, the load matches need them, and the
 * transmission terms need the load matches. A missing Python or a script that reports itself
 * unavailable skips the test, while any other script failure fails it.
 */
#include "engine/errorterms.h"

#include <QtTest>

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// The same fixed path is used for the existence check and for the start, so the interpreter that
// was looked for is the one that runs.
const char kPython[] = "/usr/bin/python3";

using Columns = QHash<QString, QVector<double>>;

// Numbers alternate real and imaginary, so 1, 2, 3, 4 becomes 1+2i and 3+4i. The bound i + 1 <
// size drops an unpaired last number instead of reading past the end.
Trace toTrace(const QVector<double> &pairs)
{
    Trace t;
    t.reserve(pairs.size() / 2);
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        t.append(Complex(pairs[i], pairs[i + 1]));
    return t;
}

// The difference is divided by the magnitude of the wanted value, so 2.002 against 2 counts as
// 0.001. Traces of different length start at HUGE_VAL, which no finite difference can bring down,
// so a length mismatch breaks every tolerance used below.
double worstRelative(const Trace &got, const Trace &want)
{
    double worst = got.size() == want.size() ? 0.0 : HUGE_VAL;
    for (int i = 0; i < qMin(got.size(), want.size()); ++i) {
        const double e = std::abs(got[i] - want[i]) / std::abs(want[i]);
        if (!(e <= worst))
            worst = e;
    }
    return worst;
}

} // namespace

class TestSkrfReference : public QObject
{
    Q_OBJECT

private slots:
    void agreesWithScikitRf_data();
    void agreesWithScikitRf();

};

namespace {

// Unavailable makes the test skip and Broken makes it fail. Columns are filled only on the way to
// Ready.
enum class Reference { Ready, Unavailable, Broken };

// The script receives the output path, the seed and the point count, and its file is parsed into
// columns. The temporary directory is removed when this function returns, so the file has to be
// read in here. On any result but Ready, why holds the reason.
Reference runReference(quint64 seed, int points, Columns &columns, QString &why)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("reference.txt");
    QProcess py;
    py.start(kPython, {QStringLiteral(SOLVER_REFERENCE_SCRIPT), out, QString::number(seed),
                       QString::number(points)});
    if (!py.waitForStarted(10000)) {
        why = QString("cannot start %1").arg(kPython);
        return Reference::Unavailable;
    }
    if (!py.waitForFinished(120000)) {
        // The second, short wait collects the killed process, so that the QProcess is not
        // destroyed while it still runs.
        py.kill();
        py.waitForFinished(5000);
        why = "reference script did not finish within 120 s";
        return Reference::Broken;
    }
    const QString err = QString::fromLocal8Bit(py.readAllStandardError()).trimmed();
    if (py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0) {
        why = QString("exit %1: %2").arg(py.exitCode()).arg(err);
        // Exit code 3 is the script's way to say that the reference cannot be made here; other
        // failing codes count as a broken script.
        return py.exitCode() == 3 ? Reference::Unavailable : Reference::Broken;
    }
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly)) {
        why = "no output file";
        return Reference::Broken;
    }
    while (!f.atEnd()) {
        // The first word of a line is the column name and the rest are its numbers: "a 0.5 -1"
        // stores 0.5 and -1 under "a". A name that comes twice keeps its last line.
        const QList<QByteArray> parts = f.readLine().trimmed().split(' ');
        QVector<double> values;
        values.reserve(parts.size() - 1);
        for (int i = 1; i < parts.size(); ++i)
            values.append(parts[i].toDouble());
        columns.insert(QString::fromLatin1(parts[0]), values);
    }
    return Reference::Ready;
}

} // namespace

void TestSkrfReference::agreesWithScikitRf_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("points");
    // The ull suffix is needed because QtTest checks the streamed type against the quint64 column.
    QTest::newRow("seed 1, 201 points") << 1ull << 201;
    QTest::newRow("seed 90210, 1601 points") << 90210ull << 1601;
}

void TestSkrfReference::agreesWithScikitRf()
{
    QFETCH(quint64, seed);
    QFETCH(int, points);
    if (!QFile::exists(kPython))
        QSKIP("/usr/bin/python3 not found; install python3-scikit-rf to compare with scikit-rf");
    Columns c;
    QString why;
    // QSKIP and QFAIL both return from the test, so the cases without a break do not run on into
    // the next.
    switch (runReference(seed, points, c, why)) {
    case Reference::Ready:
        break;
    case Reference::Unavailable:
        QSKIP(qPrintable("scikit-rf reference not available (install python3-scikit-rf): " + why));
    case Reference::Broken:
        QFAIL(qPrintable("scikit-rf reference script failed: " + why));
    }
    const auto col = [&](const QString &name) {
        // A missing column is only warned about here. It becomes an empty trace, which then fails
        // as a length mismatch when a solved term is compared with it.
        if (!c.contains(name))
            qWarning("reference output lacks %s", qPrintable(name));
        return toTrace(c.value(name));
    };
    QCOMPARE(col("true_ED_1").size(), points);

    QHash<QString, Trace> ours;
    for (const QString p : {"1", "2"}) {
        Trace ed, es, er;
        QVERIFY(solveOnePort(col("meas_open_" + p), col("meas_short_" + p), col("meas_load_" + p),
                             col("ref_open_" + p), col("ref_short_" + p), col("ref_load_" + p), ed, es, er));
        ours["ED_" + p] = ed;
        ours["ES_" + p] = es;
        ours["ER_" + p] = er;
    }
    const Trace t11 = col("thru_t11"), t21 = col("thru_t21"), t12 = col("thru_t12"), t22 = col("thru_t22");
    QVERIFY(solveLoadMatch(col("thru_m11"), ours["ED_1"], ours["ES_1"], ours["ER_1"], t11, t21, t12, t22,
                           ours["EL_21"]));
    // Port 2 is now the driven side, so the thru is passed as seen from there: t22 changes places
    // with t11, and t12 with t21.
    QVERIFY(solveLoadMatch(col("thru_m22"), ours["ED_2"], ours["ES_2"], ours["ER_2"], t22, t12, t21, t11,
                           ours["EL_12"]));
    QVERIFY(solveTransmission(col("thru_m21"), t11, t21, t12, t22, ours["ES_1"], ours["EL_21"], ours["ET_21"]));
    QVERIFY(solveTransmission(col("thru_m12"), t22, t12, t21, t11, ours["ES_2"], ours["EL_12"], ours["ET_12"]));

    double worstSkrf = 0.0, worstTrue = 0.0;
    QString worstSkrfTerm, worstTrueTerm;
    for (const QString term : {"ED_1", "ES_1", "ER_1", "ED_2", "ES_2", "ER_2", "EL_21", "ET_21", "EL_12", "ET_12"}) {
        const double vsTrue = worstRelative(ours[term], col("true_" + term));
        double vsSkrf = worstRelative(ours[term], col("skrf_" + term));
        if (c.contains("skrf_oneport_" + term)) // the pair terms exist only from TwelveTerm
            vsSkrf = std::max(vsSkrf, worstRelative(ours[term], col("skrf_oneport_" + term)));
        if (!(vsSkrf <= worstSkrf))
            worstSkrf = vsSkrf, worstSkrfTerm = term;
        if (!(vsTrue <= worstTrue))
            worstTrue = vsTrue, worstTrueTerm = term;
    }
    // Printed before the checks, so the figures also appear in the log when a tolerance is broken.
    qInfo("seed %llu, %d points: worst relative difference to scikit-rf %.3g (%s), to the chosen terms %.3g (%s)",
          seed, points, worstSkrf, qPrintable(worstSkrfTerm), worstTrue, qPrintable(worstTrueTerm));
    QVERIFY2(worstSkrf <= 1e-9, qPrintable(QString("seed %1: %2 differs from scikit-rf by %3")
                                               .arg(seed).arg(worstSkrfTerm).arg(worstSkrf)));
    // The tolerance against the chosen terms is ten times tighter than the one against scikit-rf.
    QVERIFY2(worstTrue <= 1e-10, qPrintable(QString("seed %1: %2 differs from the chosen term by %3")
                                                .arg(seed).arg(worstTrueTerm).arg(worstTrue)));
}

QTEST_GUILESS_MAIN(TestSkrfReference)
#include "tst_skrfreference.moc"
