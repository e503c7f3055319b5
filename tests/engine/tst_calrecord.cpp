/*
 * Checks the record a calibration leaves on disk, from the folder's name to the text of its files.
 * The tests start from smallRecord(), change what they are about, and either call the formatting
 * functions directly or let writeCalRecord() write into a temporary folder. That function returns
 * the folder it made, or an empty string with the reason in why. Expected CSV text is compared
 * whole, so a change of number format or column order shows up here.
 */
#include "engine/calrecordwriter.h"
#include "tests/support/smalldisk.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>

namespace {

CalRecord smallRecord()
{
    CalRecord r;
    // A fixed time gives a fixed folder name, and makes two records of one test fall in the same
    // second.
    r.timeUtc = QDateTime(QDate(2026, 12, 21), QTime(3, 42, 30), Qt::UTC);
    r.instrumentSerial = QStringLiteral("SIM0001");
    r.channel = 2;
    // The half hertz in the middle shows whether the CSV keeps fractions, while whole frequencies
    // print without a decimal point.
    r.frequencyHz = {1e7, 10000000.5, 6e9};
    return r;
}

} // namespace

class TestCalRecord : public QObject
{
    Q_OBJECT

private slots:
    void folderName_data();
    void folderName();
    void sameSecondGetsItsOwnFolder();
    void fullDiskLeavesNoFolder();
    void longSerialsFitAndStayApart();
    void shortAndNonFiniteValues();
    void residualsAndTermMagnitudes();
};

void TestCalRecord::folderName_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("utcOffsetS");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain serial") << "SIM0001" << 0 << "20261221T034230Z_SIM0001_CH2";
    // The outer blanks are trimmed, then slash, blank, colon and backslash each become one dash;
    // colon and backslash are neighbours, hence the double dash.
    QTest::newRow("path characters") << " A/B C:\\D " << 0 << "20261221T034230Z_A-B-C--D_CH2";
    QTest::newRow("no serial") << "" << 0 << "20261221T034230Z_unknown_CH2";
    // A serial made of dots alone gets "unknown" in front, so that the part is never a bare "..".
    QTest::newRow("dots only") << ".." << 0 << "20261221T034230Z_unknown.._CH2";
    // The length 8 is given because the text holds a NUL, at which fromLatin1 would otherwise stop
    // after "A".
    QTest::newRow("nul and separators") << QString::fromLatin1("A\0B/C\\D\x1b", 8) << 0 << "20261221T034230Z_A-B-C-D-_CH2";
    // 03:42:30 at eight hours ahead of UTC is 19:42:30 of the day before, so the date in the name
    // changes as well.
    QTest::newRow("local time given") << "SIM0001" << 8 * 3600 << "20261220T194230Z_SIM0001_CH2";
}

void TestCalRecord::folderName()
{
    QFETCH(QString, serial);
    QFETCH(int, utcOffsetS);
    QFETCH(QString, name);
    CalRecord r = smallRecord();
    r.instrumentSerial = serial;
    r.timeUtc = QDateTime(QDate(2026, 12, 21), QTime(3, 42, 30), Qt::OffsetFromUTC, utcOffsetS);
    QCOMPARE(calRecordFolderName(r), name);
}

void TestCalRecord::sameSecondGetsItsOwnFolder()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("a/records")); // made on the way
    const CalRecord r = smallRecord();
    QString why;
    const QString first = writeCalRecord(r, root, &why);
    const QString second = writeCalRecord(r, root, &why);
    QCOMPARE(QDir(first).dirName(), QStringLiteral("20261221T034230Z_SIM0001_CH2"));
    // Time, serial and channel are the same, so the second record gets "_2" instead of overwriting
    // the first.
    QCOMPARE(QDir(second).dirName(), QStringLiteral("20261221T034230Z_SIM0001_CH2_2"));
    // The record has no terms and no residuals, yet all three files must exist and hold something.
    for (const QString &folder : {first, second})
        for (const char *file : {"calibration.json", "terms.csv", "verification.csv"})
            QVERIFY2(QFileInfo(QDir(folder).filePath(file)).size() > 0, file);
}

void TestCalRecord::fullDiskLeavesNoFolder()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("records"));
    QString why;
    if (!mountSmallDisk(root, 64, &why))
        QSKIP(qPrintable(why));
    // calibration.json fits, terms.csv (twelve arrays of 2001 points) does not.
    CalRecord r = smallRecord();
    r.frequencyHz.clear();
    for (int i = 0; i < 2001; ++i)
        r.frequencyHz.append(1e7 + i * 3e6);
    for (const char *term : {"ED", "ES", "ER", "EL", "ET", "EX"})
        for (int port : {1, 2})
            r.arrays.append(CalArray{QLatin1String(term), port, port, QVector<Complex>(2001, Complex(0.1, -0.2))});
    // Guards the premise of the test: twelve arrays take about 400 characters a line, some 800 kB
    // over 2001 points, while the JSON stays small. If a format change broke this, the write could
    // fail at another file or not at all.
    QVERIFY(calibrationJson(r).size() < 16 * 1024 && termsCsv(r).size() > 128 * 1024);

    QCOMPARE(writeCalRecord(r, root, &why), QString());
    QVERIFY2(why.contains(QStringLiteral("terms.csv")) && why.endsWith(QStringLiteral(": No space left on device")),
             qPrintable(why));
    // Hidden entries are listed too, so a leftover under a dotted name would also be found.
    const QStringList left = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Unmounted after the listing, which needs the disk, and before the comparison, since a
    // failing QCOMPARE leaves the function at once.
    unmountSmallDisk(root);
    QCOMPARE(left, QStringList());
}

// An instrument's serial of any length still gets its record, in a folder of its own; the
// record itself keeps the serial whole.
void TestCalRecord::longSerialsFitAndStayApart()
{
    QTemporaryDir dir;
    // 235 characters shared by both serials, so a name made by simply cutting the serial would be
    // the same for both.
    const QString common = QStringLiteral("SN/") + QString(232, QLatin1Char('7'));
    QStringList names;
    for (const QString &end : {QStringLiteral("A"), QStringLiteral("B\x1b[2J")}) {
        CalRecord r = smallRecord();
        r.instrumentSerial = common + end;
        QString why;
        const QString folder = writeCalRecord(r, dir.path(), &why);
        QVERIFY2(!folder.isEmpty(), qPrintable(why));
        // The slash in the serial must not open a subfolder: the record lies directly under the
        // root.
        QCOMPARE(QFileInfo(folder).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
        const QString name = QDir(folder).dirName();
        QVERIFY2(name.toUtf8().size() <= 100, qPrintable(name));
        // Ending in "_CH2" rules out the "_2" suffix for a taken name, so the two names have to
        // differ within the serial's part.
        QVERIFY2(name.startsWith(QStringLiteral("20261221T034230Z_SN-777")) && name.endsWith(QStringLiteral("_CH2")),
                 qPrintable(name));
        names << name;
        QFile json(QDir(folder).filePath(QStringLiteral("calibration.json")));
        QVERIFY(json.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(json.readAll()).object().value("instrument").toObject().value("serial").toString(),
                 r.instrumentSerial);
    }
    QVERIFY2(names.at(0) != names.at(1), qPrintable(names.join(' ')));
}

void TestCalRecord::shortAndNonFiniteValues()
{
    CalRecord r = smallRecord();
    // Two values for three frequencies: the last CSV line leaves both ED cells empty, and the ET
    // values stay in their own columns.
    r.addArray(QStringLiteral("ED"), 1, 1, {Complex(1.0, -0.5), Complex(-2.5e-3, 0.0)});
    r.addArray(QStringLiteral("ET"), 2, 1, {Complex(0.9, 0.1), Complex(1.0, 0.0), Complex(0.0, 1e-300)});
    r.addResidual(QStringLiteral("THROUGH 1-2"), {Complex(NAN, 0.0), Complex(1.0, 0.0)},
                  {Complex(0.0, 0.0), Complex(0.75, 0.0), Complex(1.0, 0.0)}, NAN);
    // A temperature of -1 stands for none and has to come out as null in the JSON.
    r.temperatureC = -1.0;

    QCOMPARE(QString::fromLatin1(termsCsv(r)),
             QStringLiteral("frequency_hz,ED_1_1_re,ED_1_1_im,ET_2_1_re,ET_2_1_im\n"
                            "10000000,1.000000000e+00,-5.000000000e-01,9.000000000e-01,1.000000000e-01\n"
                            "10000000.5,-2.500000000e-03,0.000000000e+00,1.000000000e+00,0.000000000e+00\n"
                            "6000000000,,,0.000000000e+00,1.000000000e-300\n"));
    // Three cases in one column: a NaN input prints "nan", |1 - 0.75| gives 0.25, and the point
    // that only one trace has stays empty. The blank and the dash of the name become underscores
    // here, while the JSON keeps the name as given.
    QCOMPARE(QString::fromLatin1(verificationCsv(r)),
             QStringLiteral("frequency_hz,THROUGH_1_2\n10000000,nan\n10000000.5,0.25\n6000000000,\n"));

    const QJsonObject json = QJsonDocument::fromJson(calibrationJson(r)).object();
    QVERIFY(json.value("module").toObject().value("temperature_c").isNull());
    QVERIFY(json.value("verification").toObject().value("limit").isNull());
    const QJsonObject item = json.value("verification").toObject().value("items").toArray().at(0).toObject();
    QCOMPARE(item.value("name").toString(), QStringLiteral("THROUGH 1-2"));
    // JSON has no NaN, so the value is written as null rather than as a number a reader could take
    // for a result.
    QVERIFY(item.value("worst_error").isNull());
    QCOMPARE(json.value("instrument").toObject().value("channel").toInt(), 2);
}

void TestCalRecord::residualsAndTermMagnitudes()
{
    CalRecord r = smallRecord();
    // Solved before the run ended, nothing written yet: the solved ports stand for the run.
    r.addSolvedPort(3, {Complex(0.0, 2.0)}, {Complex(1.0, 0.0)}, {Complex(0.6, 0.8)});
    r.fillTermMagnitudes();
    QCOMPARE(r.termMagnitudes.size(), 3);
    QCOMPARE(r.termMagnitudes.at(0).name, QStringLiteral("|ED| 3"));
    QCOMPARE(r.termMagnitudes.at(0).values, QVector<double>{2.0});
    QCOMPARE(r.termMagnitudes.at(2).name, QStringLiteral("|ER| 3"));

    // Every written term, pair terms named by the driving port first.
    r.addArray(QStringLiteral("ED"), 1, 1, {Complex(3.0, 4.0)});
    r.addArray(QStringLiteral("ES"), 1, 1, {Complex(0.0, -0.5)});
    r.addArray(QStringLiteral("EL"), 2, 1, {Complex(1.0, 0.0)});
    r.addArray(QStringLiteral("ER"), 2, 2, {Complex(-1.0, 0.0)});
    r.fillTermMagnitudes();
    // Four, not seven: once written arrays exist they replace the solved port, and a second call
    // rebuilds the list instead of adding to it.
    QCOMPARE(r.termMagnitudes.size(), 4);
    QCOMPARE(r.termMagnitudes.at(0).name, QStringLiteral("|ED| 1"));
    QCOMPARE(r.termMagnitudes.at(0).values, QVector<double>{5.0});
    QCOMPARE(r.termMagnitudes.at(1).name, QStringLiteral("|ES| 1"));
    QCOMPARE(r.termMagnitudes.at(1).values, QVector<double>{0.5});
    // The array is stored as 2, 1 but labelled 1 to 2, and it is listed with port 1, ahead of port
    // 2's own ER.
    QCOMPARE(r.termMagnitudes.at(2).name, QString::fromUtf8("|EL| 1\u21922"));
    QCOMPARE(r.termMagnitudes.at(3).name, QStringLiteral("|ER| 2"));

    r.addResidual(QStringLiteral("OPEN 1"), {Complex(1.0, 0.0), Complex(0.0, 0.0)},
                  {Complex(1.0, 0.0), Complex(0.0, 2.0)}, 2.0);
    QVERIFY(r.verified);
    // Point by point |1 - 1| = 0 and |0 - 2i| = 2; the larger one is the item's worst error.
    QCOMPARE(r.residuals.last().values, (QVector<double>{0.0, 2.0}));
    QCOMPARE(r.verifiedItems.last().worstError, 2.0);
}

QTEST_GUILESS_MAIN(TestCalRecord)
#include "tst_calrecord.moc"
