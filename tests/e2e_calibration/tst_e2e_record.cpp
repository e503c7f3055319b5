// The record folder of headless calibrations against the bench: its files against what the
// bench knows (true terms, stored arrays, axis), a failed run's record, an unwritable folder,
// and scikit-rf correcting the bench's raw standards with a calibration built from terms.csv.
// The program's headless run in this process at scaled waits (what it records is the same at the
// real ones), but for the failed run, which records from the program's own process.
#include "engine/calworker.h"
#include "tests/support/benchprocess.h"
#include "tests/support/headlesshere.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"
#include "workerjob.h"

#include <QtTest>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <complex>

namespace {

using Cplx = std::complex<double>;
using Series = QVector<Cplx>;

// An absolute path, so PATH cannot put another interpreter in its place. checkScikitRfCorrection
// skips when nothing exists there.
const char kPython[] = "/usr/bin/python3";
// How the console line about a failed record begins. A good run must not contain it anywhere, and
// the unwritable-folder test needs it at the start of its one warning.
const QString kWarning = QStringLiteral("WARNING: calibration record not written: ");

// A parsed table whose cells stay text, because checkTerms matches the digits as written before it
// compares numbers. Conversion happens on demand in values().
struct Csv
{
    QStringList header;
    QVector<QStringList> rows;

    int column(const QString &name) const { return header.indexOf(name); }
    // One number per row, so the length is always rows.size(). A row too short for `col`, or a
    // cell that is no number, counts as 0.
    QVector<double> values(int col) const
    {
        QVector<double> v;
        for (const QStringList &r : rows)
            v << r.value(col).toDouble();
        return v;
    }
};

// Cuts at line feeds and commas only and knows no quoting. A file that cannot be opened gives an
// empty header and no rows, so it is the caller's header comparison that fails.
Csv readCsv(const QString &path)
{
    Csv csv;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return csv;
    const QStringList lines = QString::fromLatin1(f.readAll()).split('\n');
    csv.header = lines.value(0).split(',');
    // Starts behind the header. The line feed that ends the file leaves an empty last piece, which
    // must not count as a row, or 201 points would read as 202.
    for (int i = 1; i < lines.size(); ++i)
        if (!lines.at(i).isEmpty())
            csv.rows << lines.at(i).split(',');
    return csv;
}

// The one folder a run left under `root`.
QString onlyFolder(const QString &root)
{
    // No folder and several folders both give an empty string, so a run that leaves a second
    // folder fails its caller's checks as surely as one that leaves none. Each run therefore needs
    // a root of its own.
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return entries.size() == 1 ? QDir(root).filePath(entries.first()) : QString();
}

// A missing or malformed file gives an empty object, on which each later lookup returns its
// default. For that reason the checks that expect false read with toBool(true): an absent key then
// fails instead of passing.
QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

// With a key, takes that member of each object; without one, the elements themselves. An element
// that is not a string becomes an empty one, so the length and the order of the array are kept for
// comparison.
QStringList names(const QJsonArray &array, const QString &key = QString())
{
    QStringList out;
    for (const QJsonValue &v : array)
        out << (key.isEmpty() ? v.toString() : v.toObject().value(key).toString());
    return out;
}

// The bench's true terms at every axis point, keyed as the record's columns ("EL_2_1").
QHash<QString, Series> trueTerms(BenchProcess &bench)
{
    QHash<QString, Series> terms;
    // A line is used when it has five words: the second is the term, the third its index pair, the
    // last two the real and imaginary part. Term EL with indices 2,1 goes under EL_2_1. Values are
    // appended as they arrive, so position i is axis point i only while the bench answers in axis
    // order.
    for (const QString &line : bench.control(QStringLiteral("TERMS 1 AXIS"))) {
        const QStringList w = line.split(' ', Qt::SkipEmptyParts);
        if (w.size() != 5)
            continue;
        const QStringList idx = w.at(2).split(',');
        const QString key = QStringLiteral("%1_%2_%3").arg(w.at(1), idx.first(), idx.last());
        terms[key].append(Cplx(w.at(3).toDouble(), w.at(4).toDouble()));
    }
    return terms;
}

// Reads alternating real and imaginary parts: "0.5,0,0.25,1" gives the two values 0.5 and 0.25+1i.
// A last number without a partner is dropped, which shows up later as a wrong length.
Series complexValues(const QString &line)
{
    const QStringList parts = line.split(',', Qt::SkipEmptyParts);
    Series s;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        s << Cplx(parts.at(i).toDouble(), parts.at(i + 1).toDouble());
    return s;
}

// One reading of `parameter` on channel 1; trace 1 is redefined first, as the generic
// dialect reads trace 1.
Series readTrace(BenchProcess &bench, const QString &parameter)
{
    // arg() fills both %1 places with the same parameter, so the trace that is defined and the
    // data that is asked for cannot differ.
    return complexValues(rawQuery(bench.address, bench.scpiPort,
                                  QStringLiteral(":CALC1:PAR1:DEF %1\n:SENS1:DATA:CORR? %1")
                                      .arg(parameter)
                                      .toLatin1()));
}

// A device the module presents, made of control-channel MODULE SET commands.
struct Device
{
    // First word of the trace key, as in "open-short S21". It must hold no space, because
    // readTraceFile takes exactly two words as the key and reads the rest as numbers.
    QString name;
    // Sent in this order after checkScikitRfCorrection has set both ports to NONE, so a port not
    // named here stays at NONE.
    QStringList moduleCommands;
};

// The largest distance between two series at the same index. Series of different length, or empty
// ones, give infinity, so a missing trace can never pass a "below the limit" check.
double worstDifference(const Series &a, const Series &b)
{
    double worst = a.size() == b.size() && !a.isEmpty() ? 0.0 : HUGE_VAL;
    for (int i = 0; i < qMin(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(a.at(i) - b.at(i)));
    return worst;
}

// Reads the lines that traceLine writes, and the script's output in the same layout, into series
// keyed by "device parameter". A file that cannot be opened gives no traces, which the count
// comparison in the caller catches.
QHash<QString, Series> readTraceFile(const QString &path)
{
    QHash<QString, Series> traces;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return traces;
    while (!f.atEnd()) {
        const QStringList w = QString::fromLatin1(f.readLine()).split(' ', Qt::SkipEmptyParts);
        Series s;
        // The numbers begin at index 2, behind the two words of the key.
        for (int i = 2; i + 1 < w.size(); i += 2)
            s << Cplx(w.at(i).toDouble(), w.at(i + 1).toDouble());
        if (w.size() > 2)
            traces.insert(w.at(0) + ' ' + w.at(1), s);
    }
    return traces;
}

// 17 significant digits bring a double back unchanged, so passing the readings through a text file
// adds no error to the comparison with the bench.
QString traceLine(const QString &key, const Series &s)
{
    QStringList parts{key};
    for (const Cplx &z : s)
        parts << QString::number(z.real(), 'g', 17) << QString::number(z.imag(), 'g', 17);
    return parts.join(' ') + '\n';
}

} // namespace

// addColumn and QFETCH carry values through Qt's meta-type system, which must know this type. The
// macro has to stand at global scope, after Device is complete and before the first use.
Q_DECLARE_METATYPE(QVector<Device>)

class TestE2eRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordOfCalibration_data();
    void recordOfCalibration();
    void recordOfResponseCalibration();
    void recordOfFailedRun();
    void recordOfRunFailedAfterUpload();
    void tablesFromTheCacheAreMarked();
    void unwritableFolderChangesNoResult_data();
    void unwritableFolderChangesNoResult();

private:
    bool startBench(BenchProcess &bench, const QString &address, const QStringList &args);
    static QStringList calibration(BenchProcess &bench, const QStringList &options);
    ProcessRun calibrate(BenchProcess &bench, const QStringList &options);
    ProcessRun calibrateHere(BenchProcess &bench, const QStringList &options);
    // `againstTruth`: the arrays are error terms of the bench's model, not a normalisation.
    void checkTerms(BenchProcess &bench, const QString &folder, const QStringList &arrays,
                    bool againstTruth = true);
    void checkResiduals(const QString &folder, const QJsonObject &json, const QStringList &verified);
    void checkScikitRfCorrection(BenchProcess &bench, const QString &folder,
                                 const QVector<Device> &devices, const QStringList &parameters);

    // Shared by all the tests and removed with the test object. Each run takes its own name below
    // it, since onlyFolder accepts only a root with a single entry.
    QTemporaryDir scratch;
};

// Runs once before the other tests; a skip or a failure here keeps all of them from running.
void TestE2eRecord::initTestCase()
{
    if (toolPath("QUELLIX_SIM_BIN").isEmpty() || toolPath("QUELLIX_ASST_BIN").isEmpty())
        QSKIP("QUELLIX_SIM_BIN and QUELLIX_ASST_BIN are needed (run through ctest)");
    QVERIFY(scratch.isValid());
    // The name the program gives itself in main(), which the record carries; the failed run's
    // process shows that main() does.
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
}

// True only when the bench runs and has named a pty for the module. Callers skip on false, because
// the portmapper port and ptys depend on the machine and not on the program under test.
bool TestE2eRecord::startBench(BenchProcess &bench, const QString &address, const QStringList &args)
{
    QString why;
    if (!bench.start(address, args + QStringList{"--portmapper", "--module-pty"}, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    return !bench.pty.isEmpty();
}

// The argument list both ways of running share. The options come last, and bench.pty is read here,
// so the bench must be started before.
QStringList TestE2eRecord::calibration(BenchProcess &bench, const QStringList &options)
{
    return QStringList{"--selftest", bench.address, "inst0", "--calibrate", "--serial", bench.pty} + options;
}

// Starts the program as a process of its own. The application name set in initTestCase does not
// reach it, so the name in its record can only come from its own main().
ProcessRun TestE2eRecord::calibrate(BenchProcess &bench, const QStringList &options)
{
    return runHeadless(calibration(bench, options), 240000);
}

// Runs the same arguments inside this process, where the record picks up the application name that
// initTestCase set.
ProcessRun TestE2eRecord::calibrateHere(BenchProcess &bench, const QStringList &options)
{
    return runHeadlessHere(calibration(bench, options));
}

// Each row has its own bench address and, through its tag, its own record folder and scratch
// files. The order inside `arrays` and `verified` matters: both are compared as lists and also fix
// the column order expected in the CSV files.
void TestE2eRecord::recordOfCalibration_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("arrays");
    QTest::addColumn<QStringList>("verified");
    QTest::addColumn<QVector<Device>>("devices"); // raw standards for scikit-rf to correct
    QTest::addColumn<QStringList>("parameters");

    QTest::newRow("1-port") << testAddress(150, 1) << "1" << "SOLT1"
                            << QStringList{"ED_1_1", "ES_1_1", "ER_1_1"}
                            << QStringList{"OPEN 1", "SHORT 1", "LOAD 1"}
                            << QVector<Device>{{"open", {"MODULE SET 1 OPEN"}},
                                               {"short", {"MODULE SET 1 SHORT"}},
                                               {"load", {"MODULE SET 1 LOAD"}}}
                            << QStringList{"S11"};
    // Twelve arrays: three reflection terms for each of the two ports and three transmission terms
    // for each of the two directions. The devices put different standards on the two ports, so
    // exchanged ports would show, and the through gives S21 and S12 something to correct.
    QTest::newRow("2-port") << testAddress(150, 2) << "1,2" << "SOLT2"
                            << QStringList{"ED_1_1", "ES_1_1", "ER_1_1", "ED_2_2", "ES_2_2",
                                           "ER_2_2", "EL_1_2", "ET_1_2", "EX_1_2", "EL_2_1",
                                           "ET_2_1", "EX_2_1"}
                            << QStringList{"THROUGH 1-2"}
                            << QVector<Device>{{"open-short", {"MODULE SET 1 OPEN", "MODULE SET 2 SHORT"}},
                                               {"load-open", {"MODULE SET 1 LOAD", "MODULE SET 2 OPEN"}},
                                               {"through", {"MODULE SET 1 THROUGH 2"}}}
                            << QStringList{"S11", "S21", "S12", "S22"};
}

void TestE2eRecord::recordOfCalibration()
{
    QFETCH(QString, address);
    QFETCH(QString, ports);
    QFETCH(QString, method);
    QFETCH(QStringList, arrays);
    QFETCH(QStringList, verified);
    QFETCH(QVector<Device>, devices);
    QFETCH(QStringList, parameters);
    BenchProcess bench;
    // 27.25 is set so that the temperature in the record can be traced to this bench. It has an
    // exact binary form, so it comes back unchanged.
    if (!startBench(bench, address, {"--fault", "temperature=27.25"}))
        QSKIP("bench with portmapper on port 111 and module pty not available");

    const QString root = scratch.filePath(QTest::currentDataTag());
    // One second of slack, so that a record time whose fraction of a second was cut off does not
    // seem to lie before the start of the run.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const ProcessRun run = calibrateHere(bench, {"--ports", ports, "--record", root});
    const QString out = run.lines().join('\n');
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));
    // The exit code cannot tell this: a run whose record could not be written still ends with its
    // normal result, as unwritableFolderChangesNoResult shows.
    QVERIFY2(!out.contains(kWarning), qPrintable(out));
    // Counted from the end of the list, the result is the second entry, the blank line the third
    // and the record's path the fourth. value() gives an empty string when there are fewer
    // entries, so short output fails the comparison and does not crash.
    const QString resultLine = run.lines().value(run.lines().size() - 2);
    QVERIFY2(resultLine.startsWith(QStringLiteral("result: OK \u2014 ")), qPrintable(out));

    const QString folder = onlyFolder(root);
    // The name is made of a UTC time in compact form, the instrument's serial number and the
    // channel.
    QVERIFY2(QRegularExpression("^\\d{8}T\\d{6}Z_SIM0001_CH1$").match(QDir(folder).dirName()).hasMatch(),
             qPrintable(folder));
    // The console's last lines say where the record went; the result stays last.
    QCOMPARE(run.lines().value(run.lines().size() - 4), "calibration record: " + QDir::toNativeSeparators(folder));
    QCOMPARE(run.lines().value(run.lines().size() - 3), QString());
    const QJsonObject json = readJson(QDir(folder).filePath("calibration.json"));
    QCOMPARE(json.value("program").toObject().value("name").toString(), QStringLiteral("Quellix-Asst"));
    QVERIFY(!json.value("program").toObject().value("version").toString().isEmpty());
    const QDateTime time = QDateTime::fromString(json.value("time_utc").toString(), Qt::ISODateWithMs);
    QVERIFY2(time >= before && time <= QDateTime::currentDateTimeUtc(), qPrintable(time.toString()));

    const QJsonObject instrument = json.value("instrument").toObject();
    QCOMPARE(instrument.value("identity").toString(),
             QStringLiteral("Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3"));
    QCOMPARE(instrument.value("serial").toString(), QStringLiteral("SIM0001"));
    // The record must name the transport the console named. The line feed in the search text stops
    // a transport that is only the beginning of the printed one from passing.
    QVERIFY2(out.contains("VNA via " + instrument.value("transport").toString() + '\n'), qPrintable(out));
    QCOMPARE(instrument.value("host").toString(), address);
    QCOMPARE(instrument.value("channel").toInt(), 1);
    QCOMPARE(instrument.value("points").toInt(), 201);
    QCOMPARE(instrument.value("start_hz").toDouble(), 1e7);
    QCOMPARE(instrument.value("stop_hz").toDouble(), 6e9);
    QCOMPARE(instrument.value("if_bandwidth_hz").toDouble(), 1000.0);
    QCOMPARE(instrument.value("sweep_time_s").toDouble(), 0.02);

    const QJsonObject module = json.value("module").toObject();
    // The identity is also checked for being non-empty, since an empty one would only prove that
    // the console printed the bare label.
    QVERIFY2(out.contains("Quellix: " + module.value("identity").toString() + '\n')
                 && !module.value("identity").toString().isEmpty(),
             qPrintable(out));
    QCOMPARE(module.value("temperature_c").toDouble(), 27.25);
    QCOMPARE(module.value("temperature_stable").toBool(), true);
    QCOMPARE(module.value("coefficient_set").toString(), QStringLiteral("FACTORY"));
    const QStringList tables = names(module.value("tables").toArray(), "name");
    // Looks for these tables without fixing their order or ruling out further ones.
    for (const char *t : {"P1_OPEN", "P1_SHORT", "P1_LOAD"})
        QVERIFY2(tables.contains(t), qPrintable(tables.join(',')));
    // Holds in both directions: the through table must be there for two ports and must be absent
    // for one.
    QCOMPARE(tables.contains("P12_THROUGH"), ports == "1,2");
    for (const QJsonValue &t : module.value("tables").toArray()) {
        QVERIFY(t.toObject().value("rows").toInt() > 100);
        // The default of true makes a table without the from_cache entry fail.
        QCOMPARE(t.toObject().value("from_cache").toBool(true), false);
    }

    const QJsonObject cal = json.value("calibration").toObject();
    QCOMPARE(cal.value("method").toString(), method);
    QCOMPARE(cal.value("requested_ports").toString(), ports);
    QCOMPARE(names(cal.value("arrays").toArray()), arrays);
    const QJsonObject result = json.value("result").toObject();
    QCOMPARE(result.value("ok").toBool(), true);
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("done"));
    QCOMPARE(json.value("verification").toObject().value("limit").toDouble(), 0.05);
    // Joins the recorded message to the console's prefix, so the file and the last output line
    // cannot tell different results.
    QCOMPARE(QStringLiteral("result: OK \u2014 ") + result.value("message").toString(), resultLine);
    QCOMPARE(result.value("reason").toString(), QString());

    // The first two checks only read, while the scikit-rf check changes the module's standards and
    // switches the correction, so it goes last. A failed QVERIFY or a QSKIP in a helper leaves
    // only that helper; the calls after it still run.
    checkResiduals(folder, json, verified);
    checkTerms(bench, folder, arrays);
    checkScikitRfCorrection(bench, folder, devices, parameters);
}

// verification.csv: the residual of each verified item over the axis; its largest value is the
// worst error the run reported.
void TestE2eRecord::checkResiduals(const QString &folder, const QJsonObject &json, const QStringList &verified)
{
    const Csv residuals = readCsv(QDir(folder).filePath("verification.csv"));
    QStringList columns{"frequency_hz"};
    // Blanks and hyphens become underscores: "THROUGH 1-2" is the column THROUGH_1_2.
    for (const QString &v : verified)
        columns << QString(v).replace(QRegularExpression("[ -]"), "_");
    QCOMPARE(residuals.header, columns);
    QCOMPARE(residuals.rows.size(), 201);
    const QJsonObject verification = json.value("verification").toObject();
    QCOMPARE(verification.value("performed").toBool(), true);
    const QJsonArray items = verification.value("items").toArray();
    QCOMPARE(names(items, "name"), verified);
    for (int k = 0; k < items.size(); ++k) {
        // Column 0 is the frequency, so item k is in column k + 1. The comparisons above have
        // already shown that the columns, items and 201 rows exist, so max_element has a range to
        // work on.
        const QVector<double> r = residuals.values(k + 1);
        // A missing entry becomes -1, which the lower bound below rejects.
        const double worst = items.at(k).toObject().value("worst_error").toDouble(-1);
        QCOMPARE(*std::max_element(r.begin(), r.end()), worst);
        // Far stricter than the run's own limit of 0.05: the bench repeats its readings closely
        // enough that a residual of even 1e-6 means a wrong term.
        QVERIFY2(worst >= 0 && worst < 1e-6, qPrintable(QString::number(worst)));
    }
}

// terms.csv: the axis, then each written array in written form, equal to what the bench
// stored and to the bench's true terms.
void TestE2eRecord::checkTerms(BenchProcess &bench, const QString &folder, const QStringList &arrays,
                               bool againstTruth)
{
    const Csv terms = readCsv(QDir(folder).filePath("terms.csv"));
    QStringList columns{"frequency_hz"};
    // Two columns per array: ED_1_1 gives ED_1_1_re and ED_1_1_im.
    for (const QString &a : arrays)
        columns << a + "_re" << a + "_im";
    QCOMPARE(terms.header, columns);
    QVector<double> axis;
    for (const QString &f : bench.control("AXIS 1").value(0).split(','))
        axis << f.toDouble();
    QCOMPARE(axis.size(), 201);
    QCOMPARE(terms.values(0), axis);
    // One digit, nine decimals and a signed exponent, as in -1.234567890e-02. The frequency column
    // is not held to this form, so the loop below starts at column 1.
    const QRegularExpression written("^-?\\d\\.\\d{9}e[+-]\\d{2,3}$");
    for (const QStringList &row : terms.rows)
        for (int c = 1; c < row.size(); ++c)
            QVERIFY2(written.match(row.at(c)).hasMatch(), qPrintable(row.at(c)));

    const QHash<QString, Series> truth = trueTerms(bench);
    for (int k = 0; k < arrays.size(); ++k) {
        const QString key = arrays.at(k);
        Series recorded;
        // Array k takes the columns 1 + 2k and 2 + 2k: the first array is in 1 and 2, the fourth
        // in 7 and 8.
        const QVector<double> re = terms.values(1 + 2 * k), im = terms.values(2 + 2 * k);
        for (int i = 0; i < re.size(); ++i)
            recorded << Cplx(re.at(i), im.at(i));
        // The bench names an array with commas, so EL_2_1 is asked for as EL,2,1.
        const Series stored = complexValues(
            bench.control(QStringLiteral("ARRAY 1 %1").arg(QString(key).replace('_', ','))).value(0));
        // Exact equality is right here, because the record claims to hold the very digits that
        // were sent. The comparison with the true terms below needs a tolerance.
        QCOMPARE(recorded, stored);
        if (!againstTruth)
            continue;
        // A term the bench does not list counts as zero at every point, so the recorded array must
        // then be close to zero too.
        const Series want = truth.value(key, Series(recorded.size()));
        QCOMPARE(want.size(), recorded.size());
        double worst = 0;
        // The error is relative for terms larger than 1 and absolute for smaller ones. An error of
        // 2e-6 on a term of size 4 counts as 5e-7 and passes; on a term of 0.01 it stays 2e-6 and
        // fails. This also avoids a division by zero.
        for (int i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(recorded.at(i) - want.at(i)) / std::max(std::abs(want.at(i)), 1.0));
        QVERIFY2(worst < 1e-6, qPrintable(QStringLiteral("%1 differs from the true term by %2").arg(key).arg(worst)));
    }
}

// scikit-rf's calibration from terms.csv, applied to raw readings of the module's standards,
// gives what the bench itself gives with its correction on.
void TestE2eRecord::checkScikitRfCorrection(BenchProcess &bench, const QString &folder,
                                            const QVector<Device> &devices,
                                            const QStringList &parameters)
{
    if (!QFile::exists(kPython))
        QSKIP("/usr/bin/python3 not found; install python3-scikit-rf to check terms.csv with scikit-rf");
    QString raw;
    QHash<QString, Series> corrected;
    for (const Device &d : devices) {
        // Clears both ports before each device, since a device may set only one of them and the
        // other would keep the standard of the device before.
        bench.control("MODULE SET 1 NONE");
        bench.control("MODULE SET 2 NONE");
        for (const QString &c : d.moduleCommands)
            bench.control(c);
        // The readings with correction off are the script's input. The same device stays connected
        // for the second set, so the correction is all that differs between the two.
        QVERIFY(bench.scpi({":SENS1:CORR:STAT 0"}));
        for (const QString &p : parameters)
            raw += traceLine(d.name + ' ' + p, readTrace(bench, p));
        // Turns the correction back on for the reference readings, which also leaves the bench
        // corrected for the next device and after the loop.
        QVERIFY(bench.scpi({":SENS1:CORR:STAT 1"}));
        for (const QString &p : parameters)
            corrected.insert(d.name + ' ' + p, readTrace(bench, p));
    }
    const QString rawPath = scratch.filePath(QTest::currentDataTag() + QStringLiteral("-raw.txt"));
    const QString outPath = scratch.filePath(QTest::currentDataTag() + QStringLiteral("-skrf.txt"));
    QFile rawFile(rawPath);
    QVERIFY(rawFile.open(QIODevice::WriteOnly));
    rawFile.write(raw.toLatin1());
    // Closing writes out the buffered data; the script would otherwise find a short or empty file.
    rawFile.close();

    const ProcessRun py = runProcess(kPython, {QStringLiteral(RECORD_SKRF_SCRIPT),
                                               QDir(folder).filePath("terms.csv"), rawPath, outPath},
                                     120000);
    // The script's exit code 3 stands for a missing scikit-rf and skips. It has to be tested
    // before the general check, which would turn it into a failure.
    if (py.exitCode == 3)
        QSKIP(qPrintable("scikit-rf not available (install python3-scikit-rf): " + py.errText()));
    QVERIFY2(py.finished && py.exitCode == 0, qPrintable(py.errText()));

    const QHash<QString, Series> skrf = readTraceFile(outPath);
    const QHash<QString, Series> rawTraces = readTraceFile(rawPath);
    // Equal counts alone do not prove equal names. A key that the script's output lacks gives an
    // empty series below, and so an infinite difference.
    QCOMPARE(skrf.size(), corrected.size());
    double worst = 0, smallestChange = HUGE_VAL;
    for (auto it = corrected.cbegin(); it != corrected.cend(); ++it) {
        QCOMPARE(it.value().size(), 201);
        worst = std::max(worst, worstDifference(skrf.value(it.key()), it.value()));
        // A path without transmission reads zero before and after correction.
        if (worstDifference(it.value(), Series(it.value().size())) > 1e-9)
            smallestChange = std::min(smallestChange, worstDifference(rawTraces.value(it.key()), it.value()));
    }
    qInfo("%s: scikit-rf's correction vs the bench's: worst |difference| %.3g; smallest change by "
          "correction %.3g", QTest::currentDataTag(), worst, smallestChange);
    QVERIFY2(worst < 1e-7, qPrintable(QString::number(worst)));
    // Agreement would mean little if the raw readings already were the corrected ones, so each
    // trace that carries a signal must move by more than 1e-3.
    QVERIFY2(smallestChange > 1e-3, "a raw reading equals its corrected one: nothing was corrected");
}

void TestE2eRecord::recordOfResponseCalibration()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(150, 6), {"--preset", "siglent-2port-s21only"}))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    const QString root = scratch.filePath("response");
    // The response path verifies whatever the operator chose.
    const ProcessRun run = calibrateHere(bench, {"--no-verify", "--record", root});
    const QString out = run.lines().join('\n');
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(out + run.errText()));

    const QString folder = onlyFolder(root);
    QVERIFY2(QDir(folder).dirName().endsWith("_SIM0002_CH1"), qPrintable(folder));
    const QJsonObject json = readJson(QDir(folder).filePath("calibration.json"));
    const QJsonObject cal = json.value("calibration").toObject();
    QCOMPARE(cal.value("method").toString(), QStringLiteral("THRU"));
    // The ports stand in the order of the array's indices: 2 and 1 for ET_2_1.
    QCOMPARE(cal.value("method_ports").toArray(), (QJsonArray{2, 1}));
    QCOMPARE(names(cal.value("arrays").toArray()), QStringList{"ET_2_1"});
    // P1_OPEN is listed although this method writes only a through term. It is also the one table
    // already read when recordOfFailedRun stops at the range check.
    QCOMPARE(names(json.value("module").toObject().value("tables").toArray(), "name"),
             (QStringList{"P1_OPEN", "P12_THROUGH"}));
    QCOMPARE(QStringLiteral("result: OK \u2014 ") + json.value("result").toObject().value("message").toString(),
             run.lines().value(run.lines().size() - 2));
    checkResiduals(folder, json, {"THROUGH 1-2"});
    // ET_2_1 is a plain normalisation here, so it has no true term to meet. It is still compared
    // with the array the bench stored.
    checkTerms(bench, folder, {"ET_2_1"}, false);
}

// Two faults at once: the sweep's stop at 12 GHz makes the run fail, and the warming module must
// show in the record as not stable, without becoming the reason given.
void TestE2eRecord::recordOfFailedRun()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(150, 3),
                    {"--fault", "out-of-range=12e9", "--fault", "warming=600"}))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    const QString root = scratch.filePath("failed");
    const ProcessRun run = calibrate(bench, {"--record", root});
    const QString out = run.lines().join('\n');
    QVERIFY2(run.finished && run.exitCode == 1, qPrintable(out + run.errText()));
    QCOMPARE(run.lines().value(run.lines().size() - 2),
             QStringLiteral("result: FAILED \u2014 sweep outside the Quellix coefficient range"));

    const QString folder = onlyFolder(root);
    QVERIFY2(!folder.isEmpty(), qPrintable(root));
    const QJsonObject json = readJson(QDir(folder).filePath("calibration.json"));
    QCOMPARE(json.value("program").toObject().value("name").toString(), QStringLiteral("Quellix-Asst"));
    QVERIFY(!json.value("program").toObject().value("version").toString().isEmpty());
    const QJsonObject result = json.value("result").toObject();
    QCOMPARE(result.value("ok").toBool(true), false);
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(result.value("message").toString(), QStringLiteral("sweep outside the Quellix coefficient range"));
    const QString reason = result.value("reason").toString();
    // The bench sweeps from 1e7 to 12e9 Hz, which the message gives as 0.010-12.000 GHz. Only its
    // beginning is fixed here; the whole text must equal the console's error line.
    QVERIFY2(reason.startsWith("the sweep 0.010-12.000 GHz is outside the Quellix coefficient range")
                 && out.contains("ERROR: " + reason + '\n'),
             qPrintable(reason + "\n" + out));
    QCOMPARE(names(result.value("errors").toArray()), QStringList{reason});
    // As far as it got: the instrument and the module were read, nothing was written.
    QCOMPARE(json.value("instrument").toObject().value("stop_hz").toDouble(), 12e9);
    QCOMPARE(json.value("module").toObject().value("temperature_stable").toBool(true), false);
    QCOMPARE(names(json.value("module").toObject().value("tables").toArray(), "name"),
             QStringList{"P1_OPEN"});
    QCOMPARE(json.value("calibration").toObject().value("method").toString(), QString());
    QVERIFY(json.value("calibration").toObject().value("arrays").toArray().isEmpty());
    QCOMPARE(json.value("verification").toObject().value("performed").toBool(true), false);
    // isNull() is false for a key that is absent, so the limit must be present and hold null: no
    // verification took place, so none applied.
    QVERIFY(json.value("verification").toObject().value("limit").isNull());

    const Csv terms = readCsv(QDir(folder).filePath("terms.csv"));
    QCOMPARE(terms.header, QStringList{"frequency_hz"});
    // The axis was known before the failure, so terms.csv has all 201 frequencies but no array
    // columns.
    QCOMPARE(terms.rows.size(), 201);
    QCOMPARE(terms.rows.last(), QStringList{"12000000000"});
    QCOMPARE(readCsv(QDir(folder).filePath("verification.csv")).header, QStringList{"frequency_hz"});
}

// Drives CalWorker directly, because the fault must come in the middle of the run, between the
// upload and the verification.
void TestE2eRecord::recordOfRunFailedAfterUpload()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(150, 8), {}))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    CalJob job = jobFor(bench, QStringLiteral("1,2"));
    job.recordRoot = scratch.filePath("after-upload");
    CalWorker worker(job);
    QVector<CalRecord> records;
    // A direct connection runs the lambda inside the emit, and the record is copied there, so it
    // is complete once run() returns.
    QObject::connect(&worker, &CalWorker::recorded, &worker,
                     [&records](const CalRecord &r) { records << r; }, Qt::DirectConnection);
    // Once the calibration is written, every reading comes back 0.5 off the reference.
    QObject::connect(&worker, &CalWorker::log, &worker, [&bench](const QString &line) {
        // The log line is the trigger, so its text must match exactly. The connection is direct,
        // so the worker waits until the bench has the fault and only then goes on to its
        // verification readings. The reply holds 201 pairs "0.5,0", one for each point.
        if (line == QLatin1String("verifying ..."))
            bench.control("FAULT SET reply=DATA:CORR?=>" + QVector<QString>(201, QStringLiteral("0.5,0")).toList().join(','));
    }, Qt::DirectConnection);
    // Called on the test's own thread: it returns when the run is over, and no event loop is
    // needed.
    worker.run();

    QCOMPARE(records.size(), 1);
    const CalRecord &r = records.first();
    QCOMPARE(r.ok, false);
    QCOMPARE(r.outcome, QStringLiteral("failed"));
    QCOMPARE(r.message, QStringLiteral("calibration saved but did not verify"));
    QVERIFY2(r.reason.startsWith("worst verification error ") && r.reason.contains("above the limit 0.05000"),
             qPrintable(r.reason));
    QCOMPARE(r.verificationLimit, 0.05);
    QCOMPARE(r.folder, onlyFolder(job.recordRoot));

    // As far as it got: the written arrays and the residual that failed.
    const QJsonObject json = readJson(QDir(r.folder).filePath("calibration.json"));
    // The same twelve arrays as in a good two-port run, since the upload was finished before the
    // fault was set.
    QCOMPARE(json.value("calibration").toObject().value("arrays").toArray().size(), 12);
    QCOMPARE(json.value("result").toObject().value("reason").toString(), r.reason);
    const QJsonArray items = json.value("verification").toObject().value("items").toArray();
    QCOMPARE(names(items, "name"), QStringList{"THROUGH 1-2"});
    QVERIFY(items.at(0).toObject().value("worst_error").toDouble() > 0.05);
    const Csv residuals = readCsv(QDir(r.folder).filePath("verification.csv"));
    QCOMPARE(residuals.header, (QStringList{"frequency_hz", "THROUGH_1_2"}));
    const QVector<double> values = residuals.values(1);
    QCOMPARE(*std::max_element(values.begin(), values.end()), items.at(0).toObject().value("worst_error").toDouble());
    // The fault changes only the answers to DATA:CORR? and came after the upload, so the stored
    // arrays still have to match the true terms.
    checkTerms(bench, r.folder, names(json.value("calibration").toObject().value("arrays").toArray()));
}

void TestE2eRecord::tablesFromTheCacheAreMarked()
{
    BenchProcess bench;
    if (!startBench(bench, testAddress(150, 7), {}))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    // Two runs sharing one cache folder: the second finds the first one's tables.
    const QString cacheHome = scratch.filePath("cache");
    QVector<int> cached;
    for (const QString run : {"first", "second"}) {
        const QString root = scratch.filePath("cached-" + run);
        // The two scale arguments are named only to reach the last one, the cache folder. The
        // record roots differ, so onlyFolder still finds one entry in each.
        const ProcessRun p = runHeadlessHere(calibration(bench, {"--ports", "1", "--no-verify", "--record", root}),
                                             kHereWaitScale, kHereTimeoutScale, cacheHome);
        const QString out = p.lines().join('\n');
        QVERIFY2(p.finished && p.exitCode == 0, qPrintable(out + p.errText()));
        const QJsonArray tables = readJson(QDir(onlyFolder(root)).filePath("calibration.json"))
                                      .value("module").toObject().value("tables").toArray();
        QCOMPARE(tables.size(), 3);
        int fromCache = 0;
        for (const QJsonValue &t : tables)
            fromCache += t.toObject().value("from_cache").toBool() ? 1 : 0;
        const QStringList summary = p.lines().filter(QRegularExpression("^factory tables: "));
        // The console's counts must add up to the three tables of a one-port run and agree with
        // the record: the first run prints 3 downloaded and 0 from the cache.
        QCOMPARE(summary, QStringList{QStringLiteral("factory tables: %1 downloaded, %2 from the cache")
                                          .arg(3 - fromCache).arg(fromCache)});
        cached << fromCache;
    }
    // Zero here shows that the cache folder started empty, so whatever the second run finds in it
    // was put there by the first.
    QCOMPARE(cached.first(), 0);
    QVERIFY2(cached.last() > 0, "the second run took nothing from the cache");
}

// A good and a failing run, each with the exit code and result line expected of it, so that the
// missing record can neither spoil a success nor hide a failure.
void TestE2eRecord::unwritableFolderChangesNoResult_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::newRow("successful run") << testAddress(150, 4) << QStringList{} << 0
                                    << "result: OK \u2014 1-port calibration over 201 points (verification skipped)";
    QTest::newRow("failed run") << testAddress(150, 5) << QStringList{"--fault", "out-of-range=12e9"} << 1
                                << "result: FAILED \u2014 sweep outside the Quellix coefficient range";
}

void TestE2eRecord::unwritableFolderChangesNoResult()
{
    QFETCH(QString, address);
    QFETCH(QStringList, faults);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    BenchProcess bench;
    if (!startBench(bench, address, faults))
        QSKIP("bench with portmapper on port 111 and module pty not available");
    // A folder below a plain file cannot be made, not even by root.
    const QString blocker = scratch.filePath(QTest::currentDataTag() + QStringLiteral("-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const ProcessRun run = calibrateHere(bench, {"--ports", "1", "--no-verify", "--record", blocker + "/records"});
    const QString out = run.lines().join('\n');
    QVERIFY2(run.finished && run.exitCode == exitCode, qPrintable(out + run.errText()));
    QCOMPARE(run.lines().value(run.lines().size() - 2), result);
    const QStringList warnings = run.lines().filter(QRegularExpression("^WARNING: "));
    // One warning for the whole record, not one for each file that could not be written.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(kWarning) && warnings.first().contains(blocker),
             qPrintable(warnings.first()));
    // The plain file must still be there: the program may not replace it to make room for its
    // folder.
    QVERIFY(QFileInfo(blocker).isFile());
    // The line that tells where the record went must not appear when there is no record.
    QVERIFY(run.lines().filter(QStringLiteral("calibration record: ")).isEmpty());
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestE2eRecord)
#include "tst_e2e_record.moc"
