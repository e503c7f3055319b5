// Which record folders the keeping rule removes, on folders made for each case.
#include "engine/recordpruning.h"

#include <QtTest>

namespace {

// A fixed time handed to the pruning in place of the clock, so that the ages in the rows are exact
// and do not depend on when the test runs.
const QDateTime kNow(QDate(2026, 12, 21), QTime(12, 0, 0), Qt::UTC);

// A record folder name of a run `days` before kNow (negative: after), of one channel.
QString recordName(double days, const QString &channel, int sameSecond = 1)
{
    const QString time = kNow.addSecs(qint64(-days * 86400)).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString name = QStringLiteral("%1_%2").arg(time, channel);
    return sameSecond > 1 ? QStringLiteral("%1_%2").arg(name).arg(sameSecond) : name;
}

// Creates the folder and puts one byte into each listed file. An empty list leaves an empty
// folder, and false tells the caller that the case could not be set up.
bool makeFolder(const QDir &root, const QString &name, const QStringList &files)
{
    if (!root.mkpath(name))
        return false;
    for (const QString &file : files) {
        QFile f(root.filePath(name + QLatin1Char('/') + file));
        if (!f.open(QIODevice::WriteOnly) || f.write("x") != 1)
            return false;
    }
    return true;
}

// A folder has to hold these files and nothing else to be removed as a record.
const QStringList kRecordFiles{"calibration.json", "terms.csv", "verification.csv"};

} // namespace

class TestRecordPruning : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
    void settings_data();
    void settings();
};

void TestRecordPruning::rule_data()
{
    // A limit of 0 is switched off, so a row can test the days or the count alone.
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("keepRuns");
    QTest::addColumn<QStringList>("records"); // folders holding a record's three files
    QTest::addColumn<QStringList>("others");  // folders holding only notes.txt, or nothing
    QTest::addColumn<QStringList>("removed");

    const QString a = QStringLiteral("SIM0001_CH1");
    const QString b = QStringLiteral("SIM0002_CH1");
    // The count applies to each channel by itself. Channel a has three records and loses the one
    // of 3 days, while b's record of 4 days is the only one of its channel and stays.
    QTest::newRow("beyond-the-count") << 0 << 2
        << QStringList{recordName(1, a), recordName(2, a), recordName(3, a), recordName(4, b)}
        << QStringList() << QStringList{recordName(3, a)};
    // The two records around 31 days pin the limit. The one of 400 days stays because it is the
    // newest of channel b.
    QTest::newRow("older-than-the-days") << 31 << 0
        << QStringList{recordName(1, a), recordName(30.9, a), recordName(31.1, a), recordName(400, b)}
        << QStringList() << QStringList{recordName(31.1, a)};
    // Either limit is enough: a's third record goes by count though it is only 3 days old, and b's
    // record of 50 days goes by age though it is the second of two.
    QTest::newRow("either-limit") << 31 << 2
        << QStringList{recordName(1, a), recordName(2, a), recordName(3, a), recordName(40, b), recordName(50, b)}
        << QStringList() << QStringList{recordName(3, a), recordName(50, b)};
    // All four records are too old, yet only the one of 20 days goes. SIM0001_CH2 counts as a
    // channel of its own, so its single record is kept.
    QTest::newRow("the-newest-of-each-channel-stays") << 1 << 1
        << QStringList{recordName(10, a), recordName(20, a), recordName(30, b), recordName(40, "SIM0001_CH2")}
        << QStringList() << QStringList{recordName(20, a)};
    // The suffix is compared as a number. As text "_10" would sort before "_2", and the newest run
    // would be the one removed.
    QTest::newRow("later-run-of-the-same-second-is-newer") << 0 << 1
        << QStringList{recordName(5, a), recordName(5, a, 2), recordName(5, a, 10)}
        << QStringList() << QStringList{recordName(5, a), recordName(5, a, 2)};
    QTest::newRow("limits-off") << 0 << 0 << QStringList{recordName(1, a), recordName(900, a)}
        << QStringList() << QStringList();
    // Holds the default of 31 days to its purpose: a record of 30 days stays and one of 32 days
    // goes.
    QTest::newRow("a-month-at-the-defaults") << RecordRetention::kDefaultKeepDays << RecordRetention::kDefaultKeepRuns
        << QStringList{recordName(0, a), recordName(30, a), recordName(32, a)}
        << QStringList() << QStringList{recordName(32, a)};
    // Only what is unmistakably a record goes: not a folder of the record name form that holds
    // something else, nor a folder of any other name.
    QTest::newRow("not-records") << 1 << 1 << QStringList{recordName(0, a)}
        << QStringList{recordName(100, a), recordName(200, a) + "-copy", "notes", "20250101T000000Z_x"}
        << QStringList();
}

void TestRecordPruning::rule()
{
    QFETCH(int, keepDays);
    QFETCH(int, keepRuns);
    QFETCH(QStringList, records);
    QFETCH(QStringList, others);
    QFETCH(QStringList, removed);
    QTemporaryDir dir;
    const QDir root(dir.path());
    for (const QString &name : records)
        QVERIFY(makeFolder(root, name, kRecordFiles));
    // These folders get the three record files plus notes.txt, except one whose name starts with
    // "notes", which stays empty. The extra file is what keeps the record-named folder of 100 days
    // from being removed.
    for (const QString &name : others)
        QVERIFY(makeFolder(root, name, name.startsWith(QLatin1String("notes")) ? QStringList() : kRecordFiles + QStringList{"notes.txt"}));

    const PruneResult result = pruneCalRecords(dir.path(), {keepDays, keepRuns}, kNow);

    QStringList left = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList expected = records + others;
    for (const QString &name : removed)
        expected.removeOne(name);
    // entryList() returns the names sorted, so the expected list has to be sorted before the two
    // are compared.
    expected.sort();
    QCOMPARE(left, expected);
    QCOMPARE(result.removed, removed.size());
    // The folder with notes of its own is the only one the rule would have taken.
    QCOMPARE(result.problems, others.isEmpty() ? 0 : 1);
}

void TestRecordPruning::settings_data()
{
    // The columns are QVariant so that a row can leave a key out altogether: an invalid variant is
    // not written to the settings.
    QTest::addColumn<QVariant>("days");
    QTest::addColumn<QVariant>("runs");
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("keepRuns");
    QTest::addColumn<QString>("text");
    QTest::newRow("absent") << QVariant() << QVariant() << 31 << 500 << "older than 31 days or beyond the newest 500";
    // A number stored as text is accepted, and 0 is a real value that switches the count off, so
    // the text mentions the days only.
    QTest::newRow("set") << QVariant("90") << QVariant(0) << 90 << 0 << "older than 90 days";
    // Neither a word nor a negative number is usable, so each falls back to its default.
    QTest::newRow("not-numbers") << QVariant("a month") << QVariant(-5) << 31 << 500
                                 << "older than 31 days or beyond the newest 500";
}

void TestRecordPruning::settings()
{
    QFETCH(QVariant, days);
    QFETCH(QVariant, runs);
    QFETCH(int, keepDays);
    QFETCH(int, keepRuns);
    QFETCH(QString, text);
    QTemporaryDir config;
    // The path has to be set before a QSettings object is made, as existing ones keep theirs. The
    // organization and application names then decide which store a default QSettings opens.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QCoreApplication::setOrganizationName(QStringLiteral("QuellixTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_recordpruning"));
    {
        // The inner scope ends before the setting is read, so the values have been written out by
        // then. The rows share one store name, and clear() keeps one row's keys out of the next.
        QSettings s;
        s.clear();
        if (days.isValid())
            s.setValue(QStringLiteral("record/keepDays"), days);
        if (runs.isValid())
            s.setValue(QStringLiteral("record/keepRuns"), runs);
    }
    const RecordRetention r = recordRetentionSetting();
    QCOMPARE(r.keepDays, keepDays);
    QCOMPARE(r.keepRuns, keepRuns);
    QCOMPARE(retentionText(r), text);
}

QTEST_GUILESS_MAIN(TestRecordPruning)
#include "tst_recordpruning.moc"
