// Records solved again from their own files: the program's --resolve against records of
// headless calibrations on the bench (agreeing, altered, not a record, other reference values
// into a new record), and scikit-rf's twelve-term solution from the Touchstone files alone.
// The calibrations that make the records run in the test at scaled waits (a record is the same
// at the real ones); --resolve is the program's own. Benches in address block 237.
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <functional>

namespace {

// Hosts 1 to 3 of this block are taken: 1 by the shared two-port record, 2 and 3 by the data rows
// that calibrate for themselves. A new row needs a host of its own, because the host also names
// its folders under `scratch`.
constexpr int kBlock = 237;
// An absolute path, so the system's interpreter is used and not whichever python3 comes first in
// PATH; the distribution's python3-scikit-rf installs for this one.
const char kPython[] = "/usr/bin/python3";

// Gives the path only when exactly one folder stands in `root`. None, or two and more, gives an
// empty string, which the callers take as "no record".
QString onlyFolder(const QString &root)
{
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return entries.size() == 1 ? QDir(root).filePath(entries.first()) : QString();
}

// Returns every line, comments and headers included. An unreadable file gives an empty list, while
// an empty file gives one empty line. A final newline shows up as an empty last element, so
// joining with '\n' restores the file's end as it was.
QStringList dataLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
}

// Every data line of a Touchstone file with `change` applied to its first value after the
// frequency; comment and option lines as they were.
bool alterTouchstone(const QString &path, const std::function<double(double)> &change)
{
    QStringList lines = dataLines(path);
    if (lines.isEmpty())
        return false;
    for (QString &line : lines) {
        // The empty element after the final newline has to be skipped too: it splits into a single
        // word, and w[1] would be out of range.
        if (line.isEmpty() || line.startsWith(QLatin1Char('!')) || line.startsWith(QLatin1Char('#')))
            continue;
        // Relies on single spaces between values and none at the start of the line, so that w[0]
        // is the frequency and w[1] the value to change.
        QStringList w = line.split(QLatin1Char(' '));
        // 17 significant digits carry a double through text and back unchanged, so the file
        // differs by `change` and not by rounding.
        w[1] = QString::number(change(w.at(1).toDouble()), 'g', 17);
        line = w.join(QLatin1Char(' '));
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(lines.join(QLatin1Char('\n')).toUtf8()) > 0;
}

// terms.csv as columns by name.
QHash<QString, QVector<double>> termColumns(const QString &folder)
{
    // With the header "frequency_hz,ED_1_1_re" and a row "1,0.5", the column ED_1_1_re gains 0.5.
    // An unreadable file gives no columns, and cells beyond the header are dropped.
    QHash<QString, QVector<double>> columns;
    const QStringList lines = dataLines(QDir(folder).filePath(QStringLiteral("terms.csv")));
    const QStringList header = lines.value(0).split(QLatin1Char(','));
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList cells = lines.at(i).split(QLatin1Char(','));
        for (int c = 0; c < cells.size() && c < header.size(); ++c)
            columns[header.at(c)] << cells.at(c).toDouble();
    }
    return columns;
}

// Largest absolute difference, point by point. A column missing from a record arrives here as an
// empty vector and counts as infinitely changed, so a check that terms stayed the same cannot pass
// on a missing name.
double worstChange(const QVector<double> &a, const QVector<double> &b)
{
    if (a.size() != b.size() || a.isEmpty())
        return HUGE_VAL;
    double worst = 0;
    for (int i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a.at(i) - b.at(i)));
    return worst;
}

// The tests below rely on three exit codes: 0 when the terms agree or a new record was written, 1
// when the terms do not follow from the standards, 2 when the folder holds nothing to solve.
ProcessRun resolve(const QStringList &arguments)
{
    return runHeadless(QStringList{QStringLiteral("--resolve")} + arguments, 60000);
}

} // namespace

// initTestCase() calibrates once and leaves `twoPortRecord`, which every test uses in at least one
// row or step. Tests that alter files work on copies, since a change to the shared record would
// reach the tests after it. otherReferenceValuesMakeANewRecord() does add a second record beside
// it, which is harmless because the shared path was looked up before.
class TestE2eResolve : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ownStandardsGiveItsTerms_data();
    void ownStandardsGiveItsTerms();
    void folderThatIsNoRecord();
    void otherReferenceValuesMakeANewRecord();
    void scikitRfSolvesTheSameTerms();

private:
    // A headless calibration against a fresh bench; its record folder, or empty.
    QString calibrated(BenchProcess &bench, int host, const QStringList &benchArgs, const QString &ports);

    // Holds the records and the altered copies; all of it is deleted with the test object.
    QTemporaryDir scratch;
    QString twoPortRecord;
};

void TestE2eResolve::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so no test runs with an empty
    // `twoPortRecord`.
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
    QVERIFY(scratch.isValid());
    // The bench is needed just for the measurement; later tests read the files it left and do not
    // talk to it.
    BenchProcess bench;
    twoPortRecord = calibrated(bench, 1, {}, QStringLiteral("1,2"));
    QVERIFY(!twoPortRecord.isEmpty());
}

// Starts the bench, calibrates against it and looks up the folder the run recorded. Each failure
// is logged here, since the caller sees no more than an empty string.
QString TestE2eResolve::calibrated(BenchProcess &bench, int host, const QStringList &benchArgs, const QString &ports)
{
    QString why;
    if (!bench.start(testAddress(kBlock, host), benchArgs + QStringList{"--module-pty"}, &why)) {
        qWarning("%s", qPrintable(why));
        return QString();
    }
    // One root for each host: onlyFolder() needs the new record to be alone in it.
    const QString root = scratch.filePath(QStringLiteral("records-%1").arg(host));
    // Without the table cache, what an earlier run downloaded has no influence on this record.
    const ProcessRun run = runHeadlessHere({"--selftest", bench.address, "", "--calibrate", "--serial", bench.pty,
                                            "--ports", ports, "--no-table-cache", "--record", root});
    if (!run.finished || run.exitCode != 0) {
        qWarning("the calibration ended %d:\n%s", run.exitCode, qPrintable(run.outText()));
        return QString();
    }
    return onlyFolder(root);
}

void TestE2eResolve::ownStandardsGiveItsTerms_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<QStringList>("benchArgs");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("altered"); // a raw file whose first value is changed by 0.1 %
    QTest::addColumn<QStringList>("terms");

    // Host 0 is no address: it stands for the shared two-port record, which saves a second
    // calibration. The order of `terms` matters, as it is compared with the order in which the
    // program prints them.
    QTest::newRow("2-port") << 0 << QStringList() << "1,2" << "P12_THROUGH.s2p"
                            << QStringList{"ED_1_1", "ES_1_1", "ER_1_1", "ED_2_2", "ES_2_2", "ER_2_2",
                                           "EL_1_2", "ET_1_2", "EX_1_2", "EL_2_1", "ET_2_1", "EX_2_1"};
    // Port 2 alone, so the terms must carry the port's own number (ED_2_2) and not its position in
    // the list.
    QTest::newRow("1-port") << 2 << QStringList() << "2" << "P2_SHORT.s1p"
                            << QStringList{"ED_2_2", "ES_2_2", "ER_2_2"};
    QTest::newRow("response") << 3 << QStringList{"--fault", "s21-only"} << "1,2"
                              << "P12_THROUGH_S21.s1p" << QStringList{"ET_2_1"};
}

// A record solves to its own terms; a raw standard changed afterwards no longer does.
void TestE2eResolve::ownStandardsGiveItsTerms()
{
    QFETCH(int, host);
    QFETCH(QStringList, benchArgs);
    QFETCH(QString, ports);
    QFETCH(QString, altered);
    QFETCH(QStringList, terms);

    QString folder = twoPortRecord;
    BenchProcess bench;
    if (host != 0)
        folder = calibrated(bench, host, benchArgs, ports);
    QVERIFY(!folder.isEmpty());

    const ProcessRun agree = resolve({folder});
    QVERIFY2(agree.finished && agree.exitCode == 0, qPrintable(agree.outText()));
    QStringList lines = agree.lines();
    // The output ends with a newline, which leaves an empty last line; once it is taken off, the
    // verdict is the last one.
    QCOMPARE(lines.takeLast(), QString());
    QVERIFY2(lines.last().startsWith(QStringLiteral("the record's terms agree with its standards (worst difference ")),
             qPrintable(agree.outText()));
    // The first word of each line before the verdict is a term's name. Comparing whole lists
    // catches a missing, an additional and a reordered term.
    QStringList named;
    for (const QString &line : lines.mid(0, lines.size() - 1))
        named << line.trimmed().section(QLatin1Char(' '), 0, 0);
    QCOMPARE(named, terms);

    const QString copy = scratch.filePath(QStringLiteral("altered-%1").arg(host));
    QVERIFY(QDir().mkpath(copy));
    for (const QString &sub : {QStringLiteral("."), QStringLiteral("raw"), QStringLiteral("reference")}) {
        QVERIFY(QDir().mkpath(QDir(copy).filePath(sub)));
        for (const QString &f : QDir(QDir(folder).filePath(sub)).entryList(QDir::Files))
            QVERIFY(QFile::copy(QDir(folder).filePath(sub + '/' + f), QDir(copy).filePath(sub + '/' + f)));
    }
    // The added 1e-4 makes sure that a value of 0 changes as well: 0 becomes 0.0001, and 0.5
    // becomes 0.5006.
    QVERIFY(alterTouchstone(QDir(copy).filePath(QStringLiteral("raw/") + altered), [](double v) { return v * 1.001 + 1e-4; }));
    const ProcessRun differ = resolve({copy});
    QVERIFY2(differ.finished && differ.exitCode == 1, qPrintable(differ.outText()));
    // The verdict stands second to last, before the empty line. value() gives an empty string when
    // the output is too short, so the check fails with the output shown.
    QVERIFY2(differ.lines().value(differ.lines().size() - 2).startsWith(
                 QStringLiteral("the record's terms do not follow from its standards (worst difference ")),
             qPrintable(differ.outText()));
}

void TestE2eResolve::folderThatIsNoRecord()
{
    // One folder goes through three stages: empty, then a calibration.json with a terms.csv that
    // has no term columns, then a terms.csv with one oddly named term.
    QTemporaryDir empty;
    const ProcessRun none = resolve({empty.path()});
    QVERIFY(none.finished);
    QCOMPARE(none.exitCode, 2);
    QVERIFY2(none.outText().startsWith(QDir::toNativeSeparators(empty.path()) + QStringLiteral(" is no calibration record (cannot read ")),
             qPrintable(none.outText()));

    // A run that wrote nothing leaves a record without terms: nothing to solve.
    QVERIFY(QFile::copy(QDir(twoPortRecord).filePath(QStringLiteral("calibration.json")),
                        QDir(empty.path()).filePath(QStringLiteral("calibration.json"))));
    QFile terms(QDir(empty.path()).filePath(QStringLiteral("terms.csv")));
    QVERIFY(terms.open(QIODevice::WriteOnly));
    terms.write("frequency_hz\n");
    terms.close();
    const ProcessRun noTerms = resolve({empty.path()});
    QCOMPARE(noTerms.exitCode, 2);
    QVERIFY2(noTerms.outText().contains(QStringLiteral("holds no terms to solve again")), qPrintable(noTerms.outText()));

    // A record's files are outside text: a term named with a terminal control prints as text.
    QVERIFY(terms.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // There is a term this time, so the run gets past the "no terms" end and exits with 1. The
    // escape byte must come out as the four characters \x1b inside the quoted name.
    terms.write("frequency_hz,E\x1b[2JD_1_1_re,E\x1b[2JD_1_1_im\n1,0,0\n");
    terms.close();
    const ProcessRun hostile = resolve({empty.path()});
    QCOMPARE(hostile.exitCode, 1);
    QVERIFY2(!hostile.out.contains('\x1b') && hostile.outText().contains(QStringLiteral("'E\\x1b[2JD_1_1'")),
             hostile.out.constData());
}

// A corrected characterisation of one port: that port's terms (and the pair terms solved with
// them) change, the other port's stay; the result is a record of its own, solvable again.
void TestE2eResolve::otherReferenceValuesMakeANewRecord()
{
    const QString refs = scratch.filePath(QStringLiteral("corrected"));
    QVERIFY(QDir().mkpath(refs));
    const QDir reference(QDir(twoPortRecord).filePath(QStringLiteral("reference")));
    // The whole set is copied and one file altered, so any other difference in the result would
    // come from the solving and not from the tables.
    for (const QString &f : reference.entryList(QDir::Files))
        QVERIFY(QFile::copy(reference.filePath(f), QDir(refs).filePath(f)));
    QVERIFY(alterTouchstone(QDir(refs).filePath(QStringLiteral("P2_LOAD.s1p")), [](double v) { return v + 0.01; }));

    // The new record is written beside the old one under an unknown name. The folders listed
    // before are taken out of the list made afterwards, and exactly one must remain.
    const QStringList before = QDir(QFileInfo(twoPortRecord).path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const ProcessRun run = resolve({twoPortRecord, QStringLiteral("--tables"), refs});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.outText()));
    QStringList after = QDir(QFileInfo(twoPortRecord).path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &b : before)
        after.removeOne(b);
    QCOMPARE(after.size(), 1);
    const QString fresh = QDir(QFileInfo(twoPortRecord).path()).filePath(after.first());
    QVERIFY2(run.outText().contains(QStringLiteral(" written to ") + QDir::toNativeSeparators(fresh)), qPrintable(run.outText()));

    const QHash<QString, QVector<double>> old = termColumns(twoPortRecord);
    const QHash<QString, QVector<double>> now = termColumns(fresh);
    // Port 2's load moves EL_1_2 but must leave EL_2_1 and ET_2_1 alone, so the two directions of
    // the pair are told apart. The 1e-9 leaves room for rounding; the 1e-4 below is far under the
    // 0.01 put into the table.
    for (const char *unchanged : {"ED_1_1_re", "ES_1_1_im", "ER_1_1_re", "EL_2_1_re", "ET_2_1_im"})
        QVERIFY2(worstChange(old.value(QLatin1String(unchanged)), now.value(QLatin1String(unchanged))) < 1e-9, unchanged);
    for (const char *changed : {"ED_2_2_re", "ES_2_2_re", "ER_2_2_re", "EL_1_2_re"})
        QVERIFY2(worstChange(old.value(QLatin1String(changed)), now.value(QLatin1String(changed))) > 1e-4, changed);
    // Solved without --tables: agreement means the new record carries the corrected values it was
    // solved with.
    const ProcessRun again = resolve({fresh});
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.outText()));
}

void TestE2eResolve::scikitRfSolvesTheSameTerms()
{
    if (!QFile::exists(QString::fromLatin1(kPython)))
        QSKIP("/usr/bin/python3 not found; install python3-scikit-rf");
    const ProcessRun py = runProcess(QString::fromLatin1(kPython),
                                     {QStringLiteral(RESOLVE_SKRF_SCRIPT), twoPortRecord, QStringLiteral("1"), QStringLiteral("2")},
                                     120000);
    // The script's exit code 3 says that scikit-rf is missing, which skips the test; other
    // non-zero codes fail it below.
    if (py.exitCode == 3)
        QSKIP(qPrintable("scikit-rf not available (install python3-scikit-rf): " + py.errText()));
    QVERIFY2(py.finished && py.exitCode == 0, qPrintable(py.errText()));
    // The figure is the script's last line; scikit-rf may print notes of its own before it.
    bool parsed = false;
    const double worst = py.outText().trimmed().section(QLatin1Char('\n'), -1).toDouble(&parsed);
    QVERIFY2(parsed, qPrintable(py.outText()));
    qInfo("scikit-rf's twelve terms from the record's Touchstone files vs the record's: worst %.3g", worst);
    // Written as "at most", so a NaN from the script fails.
    QVERIFY2(worst <= 1e-12, qPrintable(py.outText()));
}

QTEST_GUILESS_MAIN(TestE2eResolve)
#include "tst_e2e_resolve.moc"
