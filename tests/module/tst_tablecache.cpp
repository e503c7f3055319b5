// The factory-table cache: its file form, the folder it keeps, and the tables of a run against
// the bench's module on a pseudo-terminal (in process, so its tables and the commands it
// received can be looked at).

#include "module/factorytables.h"
#include "module/serialcal.h"
#include "module/tablecache.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"
#include "tests/support/smalldisk.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLockFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr int kModuleModelRows = sim::ModuleModel::kRows;
// The bench's module answers at once: a fiftieth of the module's waits, a quarter of its time-outs.
const ModuleTimeouts kBenchTimeouts = ModuleTimeouts().scaled(0.02, 0.25);

const CachedTableKey kKey{QStringLiteral("QUELLIX,QX-4P9,SIM00001,2.1.0"), QStringLiteral("FACTORY"),
                          QStringLiteral("P1_OPEN")};

// Rows of unequal length and doubles whose text form would lose them.
CoefTable awkwardTable()
{
    return CoefTable{{3e5, -0.0, std::numeric_limits<double>::denorm_min()},
                     {1e9, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
                     {9e9, 1.0 / 3.0, -2.5e-300}};
}

QByteArray withDigest(QByteArray body)
{
    return body + QCryptographicHash::hash(body, QCryptographicHash::Sha1);
}

// What the download of `name` gives: the model's table with GHz turned into Hz.
CoefTable modelTable(const sim::ModuleModel &model, const char *name)
{
    const sim::FactoryTable *t = model.table("FACTORY", name);
    CoefTable rows;
    for (std::size_t i = 0; t && i < t->ghz.size(); ++i) {
        CoefRow row{t->ghz[i] * 1e9};
        for (double v : t->values[i])
            row.append(v);
        rows.append(row);
    }
    return rows;
}

int downloadsIn(const std::vector<std::string> &commands)
{
    int n = 0;
    for (const std::string &c : commands)
        n += c.rfind(":COEFF:GET?", 0) == 0 ? 1 : 0;
    return n;
}

// The cache file that holds `name`, found by what is written inside it.
QString cachedFile(const QString &folder, const QString &name)
{
    QDirIterator it(folder, {QStringLiteral("*.table")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        CachedTableKey key;
        if (file.open(QIODevice::ReadOnly) && decodeCachedTable(file.readAll(), &key, nullptr)
            && key.name == name)
            return path;
    }
    return QString();
}

} // namespace

class TestTableCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::ModuleModel> model;
    std::unique_ptr<sim::ModuleServer> server;
    std::unique_ptr<SerialCal> cal;
    std::unique_ptr<QTemporaryDir> dir;

    struct RunResult
    {
        QStringList log;
        QVector<CoefTable> tables;
        int downloads = 0; // requests the module received
        int downloadsInConfirmation = 0; // of them, before the first table was asked for
        QString summary;
    };

    QString folder() const { return dir->filePath(QStringLiteral("tables")); }

    // One run's table requests, in order, with the cache in `cacheFolder` (empty: cache off),
    // confirmed by `firsts` against the module `on` (the test's own by default).
    RunResult run(const QStringList &names, const QString &cacheFolder, const QString &identity = kKey.identity,
                  const QStringList &firsts = {QStringLiteral("P1_OPEN")}, SerialCal *on = nullptr,
                  sim::ModuleModel *of = nullptr)
    {
        SerialCal &module = on ? *on : *cal;
        sim::ModuleModel &peer = of ? *of : *model;
        peer.clearCommandLog();
        RunResult r;
        std::unique_ptr<TableCache> cache;
        if (!cacheFolder.isEmpty())
            cache = std::make_unique<TableCache>(cacheFolder);
        FactoryTables tables(module, identity, QStringLiteral("FACTORY"), std::move(cache),
                             [&r](const QString &line) { r.log << line; });
        tables.confirm(firsts, names);
        r.downloadsInConfirmation = downloadsIn(peer.commandLog());
        for (const QString &name : names)
            r.tables << tables.table(name);
        r.downloads = downloadsIn(peer.commandLog());
        r.summary = tables.summary();
        return r;
    }

    const QStringList kRunTables{QStringLiteral("P1_OPEN"), QStringLiteral("P1_SHORT"),
                                 QStringLiteral("P12_THROUGH")};

    void verifyModelTables(const RunResult &r)
    {
        for (int i = 0; i < kRunTables.size(); ++i)
            QVERIFY2(r.tables.at(i) == modelTable(*model, kRunTables.at(i).toLatin1().constData()),
                     qPrintable(kRunTables.at(i)));
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("quellix.module.warning=false")); }
    void init();
    void cleanup();

    void fileFormRoundTrip();
    void fileFormRefusesDamage_data();
    void fileFormRefusesDamage();
    void folderKeepsModulesApart();

    void eachTableOnceWithoutCache();
    void failedDownloadIsAskedAgain();
    void progressWhileStreaming();
    void cacheUse_data();
    void cacheUse();
    void recharacterisedModule();
    void repairedPortConfirmedBeforeUse();
    void lastConfirmation_data();
    void lastConfirmation();
    void removesOnlyItsOwnFiles();
    void symbolicLinkNeverFollowed();
    void twoRunsAtOnceNeverMix();
    void heldLockTurnsTheCacheOff();
    void unwritableFolder();
    void fullDiskNamed();

private:
    // Replaces the cached file of `name` by `rows` under the same key and generation.
    bool rewriteCached(const QString &name, const CoefTable &rows, qint64 confirmedMs);
};

void TestTableCache::init()
{
    dir = std::make_unique<QTemporaryDir>();
    model = std::make_unique<sim::ModuleModel>(1);
    server = std::make_unique<sim::ModuleServer>(*model);
    std::string err;
    QVERIFY2(server->startPty(&err), err.c_str());
    cal = std::make_unique<SerialCal>();
    cal->setTimeouts(kBenchTimeouts);
    QVERIFY(cal->open(QString::fromStdString(server->slavePath())));
}

void TestTableCache::cleanup()
{
    cal.reset();
    server.reset();
    model.reset();
    dir.reset();
}

void TestTableCache::fileFormRoundTrip()
{
    CachedTableKey key;
    CoefTable table;
    QVERIFY(decodeCachedTable(encodeCachedTable(kKey, awkwardTable()), &key, &table));
    QVERIFY(key == kKey);
    QCOMPARE(table.size(), 3);
    // Bit for bit: the sign of zero and the smallest subnormal survive.
    QVERIFY(std::signbit(table.at(0).at(1)));
    QCOMPARE(table.at(0).at(2), std::numeric_limits<double>::denorm_min());
    QCOMPARE(table, awkwardTable());

    QVERIFY(decodeCachedTable(encodeCachedTable(kKey, CoefTable()), &key, &table));
    QVERIFY(table.isEmpty());
}

void TestTableCache::fileFormRefusesDamage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = encodeCachedTable(kKey, awkwardTable());
    const QByteArray body = good.left(good.size() - 20);

    QByteArray flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x01);
    QTest::newRow("one-bit-flipped") << flipped;
    QTest::newRow("cut-in-the-rows") << good.left(good.size() / 2);
    QTest::newRow("digest-missing") << body;
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("trailing-byte") << withDigest(body + 'x');
    QByteArray version = body;
    version[4] = 1;
    QTest::newRow("earlier-version") << withDigest(version);
    // A forged row count with a matching digest: refused before anything is allocated for it.
    QByteArray forged;
    forged.append("QXFT\x02", 5);
    for (int field = 0; field < 4; ++field) // identity, set, name, generation
        forged.append(QByteArray::fromHex("00000000"));
    forged.append(QByteArray::fromHex("0000000000000000")); // confirmation time
    forged.append(QByteArray::fromHex("ffffffff"));
    QTest::newRow("row-count-past-the-bytes") << withDigest(forged);
    QByteArray longRow = forged.left(forged.size() - 4);
    longRow.append(QByteArray::fromHex("00000001ffffffff"));
    QTest::newRow("value-count-past-the-bytes") << withDigest(longRow);
    // The identity's one byte (after magic, version and its length) made a byte UTF-8 never has.
    const QByteArray oneByte = encodeCachedTable({QStringLiteral("X"), kKey.set, kKey.name}, awkwardTable());
    QByteArray latin1Identity = oneByte.left(oneByte.size() - 20);
    latin1Identity[9] = '\xb8';
    QTest::newRow("text-not-utf8") << withDigest(latin1Identity);
}

void TestTableCache::fileFormRefusesDamage()
{
    QFETCH(QByteArray, bytes);
    CoefTable table{{1.0, 2.0, 3.0}};
    QVERIFY(!decodeCachedTable(bytes, nullptr, &table));
    QCOMPARE(table, (CoefTable{{1.0, 2.0, 3.0}})); // untouched
}

void TestTableCache::folderKeepsModulesApart()
{
    TableCache cache(folder());
    QString why;
    QVERIFY2(cache.prepare(&why), qPrintable(why));
    const CachedTableKey other{QStringLiteral("QUELLIX,QX-4P9,SIM00002,2.1.0"), kKey.set, kKey.name};
    const CachedTableKey otherSet{kKey.identity, QStringLiteral("USER1"), kKey.name};
    const CachedTableStamp stamp{cache.renew(kKey.identity, &why), 1};
    const CachedTableStamp otherStamp{cache.renew(other.identity, &why), 1};
    QVERIFY2(!stamp.generation.isEmpty() && !otherStamp.generation.isEmpty(), qPrintable(why));
    QVERIFY(cache.save(kKey, awkwardTable(), stamp, &why) == TableCache::SaveResult::Saved);
    QVERIFY(cache.save(other, CoefTable{{1, 2, 3}}, otherStamp, &why) == TableCache::SaveResult::Saved);
    QVERIFY(cache.save(otherSet, CoefTable{{4, 5, 6}}, stamp, &why) == TableCache::SaveResult::Saved);

    CoefTable t;
    QVERIFY(cache.load(kKey, &t));
    QCOMPARE(t, awkwardTable());
    QVERIFY(cache.load(otherSet, &t));
    QCOMPARE(t, (CoefTable{{4, 5, 6}}));
    QVERIFY(!cache.load(CachedTableKey{kKey.identity, kKey.set, QStringLiteral("P1_SHORT")}, &t));

    // Dropping a module takes all its sets and leaves the other module alone.
    QVERIFY(cache.discardModule(kKey.identity, &why));
    QVERIFY(!cache.load(kKey, &t));
    QVERIFY(!cache.load(otherSet, &t));
    QVERIFY(cache.load(other, &t));
    QCOMPARE(t, (CoefTable{{1, 2, 3}}));
}

void TestTableCache::eachTableOnceWithoutCache()
{
    const RunResult r = run({"P1_OPEN", "P1_SHORT", "P1_OPEN", "P1_SHORT", "P1_OPEN"}, QString());
    QCOMPARE(r.downloads, 2);
    QCOMPARE(r.tables.at(4), modelTable(*model, "P1_OPEN"));
    QCOMPARE(r.summary, QStringLiteral("factory tables: 2 downloaded (table cache off)"));
    QCOMPARE(r.log.filter(QRegularExpression(QStringLiteral("^    P1_(OPEN|SHORT): 1202 rows downloaded in \\d+\\.\\d\\d s$"))).size(), 2);
    QVERIFY(!QFileInfo::exists(folder()));
}

// A download that failed gives nothing to hold on to: the next request for the table asks the
// module again.
void TestTableCache::failedDownloadIsAskedAgain()
{
    std::string err;
    QVERIFY2(model->applyFault("error-at", "1", &err), err.c_str()); // the first request: ERROR
    const RunResult r = run({"P1_SHORT", "P1_SHORT"}, QString());
    QCOMPARE(r.downloads, 2);
    QVERIFY(r.tables.at(0).isEmpty());
    QCOMPARE(r.tables.at(1), modelTable(*model, "P1_SHORT"));
}

void TestTableCache::progressWhileStreaming()
{
    // Paced so that a table takes about 0.7 s: several reports fall inside each download.
    std::string err;
    QVERIFY2(model->applyFault("baud", "1000000", &err), err.c_str());
    struct Report
    {
        QString name;
        int rows, expected;
    };
    QVector<Report> reports;
    FactoryTables tables(*cal, kKey.identity, QStringLiteral("FACTORY"), nullptr, [](const QString &) {},
                         [&reports](const QString &name, int rows, int expected) {
                             reports.append(Report{name, rows, expected});
                         });
    tables.table(QStringLiteral("P1_OPEN"));
    tables.table(QStringLiteral("P1_SHORT"));
    tables.table(QStringLiteral("P1_OPEN")); // the run's own copy: no download, no report

    for (const char *name : {"P1_OPEN", "P1_SHORT"}) {
        QVector<Report> of;
        for (const Report &r : reports)
            if (r.name == QLatin1String(name))
                of.append(r);
        QVERIFY2(of.size() >= 3, name);
        QCOMPARE(of.first().rows, 0);
        QCOMPARE(of.last().rows, -1);
        // A reader held up by a loaded machine may report the last row before it reads the END.
        for (int i = 1; i + 1 < of.size(); ++i) {
            QVERIFY(of.at(i).rows > of.at(i - 1).rows);
            QVERIFY(of.at(i).rows <= kModuleModelRows);
        }
        // Nothing to go by for the first table; the next one is expected to be as long.
        QCOMPARE(of.first().expected, QLatin1String(name) == QLatin1String("P1_OPEN") ? 0 : kModuleModelRows);
    }
    QCOMPARE(reports.first().name, QStringLiteral("P1_OPEN"));
    QCOMPARE(reports.last().name, QStringLiteral("P1_SHORT"));
}

void TestTableCache::cacheUse_data()
{
    QTest::addColumn<QString>("damaged");    // table whose cached file is spoilt before the second run
    QTest::addColumn<QString>("damage");     // flip, cut, empty
    QTest::addColumn<QString>("identity");   // of the second run
    QTest::addColumn<int>("downloads");      // in the second run
    QTest::addColumn<QString>("summary");

    QTest::newRow("hit") << QString() << QString() << kKey.identity << 1
                         << "factory tables: 1 downloaded, 2 from the cache";
    QTest::newRow("other-module-misses") << QString() << QString() << "QUELLIX,QX-4P9,SIM00009,2.1.0" << 3
                                         << "factory tables: 3 downloaded, 0 from the cache";
    QTest::newRow("checked-table-flipped") << "P1_OPEN" << "flip" << kKey.identity << 3
                                           << "factory tables: 3 downloaded, 0 from the cache";
    QTest::newRow("other-table-flipped") << "P1_SHORT" << "flip" << kKey.identity << 2
                                         << "factory tables: 2 downloaded, 1 from the cache";
    QTest::newRow("other-table-cut") << "P12_THROUGH" << "cut" << kKey.identity << 2
                                     << "factory tables: 2 downloaded, 1 from the cache";
    QTest::newRow("other-table-empty") << "P12_THROUGH" << "empty" << kKey.identity << 2
                                       << "factory tables: 2 downloaded, 1 from the cache";
}

void TestTableCache::cacheUse()
{
    QFETCH(QString, damaged);
    QFETCH(QString, damage);
    QFETCH(QString, identity);
    QFETCH(int, downloads);
    QFETCH(QString, summary);

    const RunResult first = run(kRunTables, folder());
    QCOMPARE(first.downloads, 3);
    QCOMPARE(first.summary, QStringLiteral("factory tables: 3 downloaded, 0 from the cache"));
    verifyModelTables(first);

    if (!damaged.isEmpty()) {
        const QString path = cachedFile(folder(), damaged);
        QVERIFY(!path.isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        if (damage == QLatin1String("flip"))
            bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x40);
        else
            bytes.truncate(damage == QLatin1String("cut") ? bytes.size() - 100 : 0);
        QVERIFY(file.resize(0) && file.seek(0));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    const RunResult second = run(kRunTables, folder(), identity);
    QCOMPARE(second.downloads, downloads);
    QCOMPARE(second.summary, summary);
    verifyModelTables(second);
    QVERIFY2(second.log.filter(QStringLiteral("WARNING")).isEmpty(), qPrintable(second.log.join('\n')));

    // What the second run downloaded has been kept again: a third run needs only its check.
    QCOMPARE(run(kRunTables, folder(), identity).downloads, 1);
}

void TestTableCache::recharacterisedModule()
{
    const RunResult first = run(kRunTables, folder());
    const CoefTable oldOpen = first.tables.at(0);
    std::string err;
    QVERIFY2(model->applyFault("recharacterised", "", &err), err.c_str());
    QCOMPARE(model->identity(), kKey.identity.toStdString());

    const RunResult second = run(kRunTables, folder());
    QCOMPARE(second.downloads, 3);
    QVERIFY(second.tables.at(0) != oldOpen);
    verifyModelTables(second);
    QCOMPARE(second.log.filter(QStringLiteral("differs")),
             QStringList{"  P1_OPEN differs from its cached copy: every cached table of this module is "
                         "dropped and downloaded again"});
    QCOMPARE(second.summary, QStringLiteral("factory tables: 3 downloaded, 0 from the cache"));

    // The new characterisation is what the cache holds now.
    const RunResult third = run(kRunTables, folder());
    QCOMPARE(third.downloads, 1);
    verifyModelTables(third);
}

bool TestTableCache::rewriteCached(const QString &name, const CoefTable &rows, qint64 confirmedMs)
{
    QFile file(cachedFile(folder(), name));
    CachedTableKey key;
    CachedTableStamp stamp;
    if (!file.open(QIODevice::ReadWrite) || !decodeCachedTable(file.readAll(), &key, nullptr, &stamp))
        return false;
    stamp.confirmedMs = confirmedMs;
    const QByteArray bytes = encodeCachedTable(key, rows, stamp);
    return file.resize(0) && file.seek(0) && file.write(bytes) == bytes.size();
}

const QStringList kTwoPortTables{"P1_OPEN", "P1_SHORT", "P1_LOAD", "P2_OPEN", "P2_SHORT", "P2_LOAD", "P12_THROUGH"};
const QStringList kTwoPortFirsts{"P1_OPEN", "P2_OPEN"};

void TestTableCache::repairedPortConfirmedBeforeUse()
{
    const RunResult first = run(kTwoPortTables, folder(), kKey.identity, kTwoPortFirsts);
    QCOMPARE(first.downloads, 7);
    const RunResult repeat = run(kTwoPortTables, folder(), kKey.identity, kTwoPortFirsts);
    QCOMPARE(repeat.downloads, 2);
    QCOMPARE(repeat.summary, QStringLiteral("factory tables: 2 downloaded, 5 from the cache"));

    std::string err;
    QVERIFY2(model->applyFault("recharacterised-port", "2", &err), err.c_str());
    QVERIFY(modelTable(*model, "P1_OPEN") == first.tables.at(0));
    QVERIFY(modelTable(*model, "P2_LOAD") != first.tables.at(5));
    QVERIFY(modelTable(*model, "P12_THROUGH") != first.tables.at(6));

    const RunResult second = run(kTwoPortTables, folder(), kKey.identity, kTwoPortFirsts);
    // Every table is there before the first is asked for, none from the cache.
    QCOMPARE(second.downloadsInConfirmation, 7);
    QCOMPARE(second.downloads, 7);
    for (int i = 0; i < kTwoPortTables.size(); ++i)
        QVERIFY2(second.tables.at(i) == modelTable(*model, kTwoPortTables.at(i).toLatin1().constData()),
                 qPrintable(kTwoPortTables.at(i)));
    QCOMPARE(second.log.filter(QStringLiteral("differs")),
             QStringList{"  P2_OPEN differs from its cached copy: every cached table of this module is "
                         "dropped and downloaded again"});
    QCOMPARE(run(kTwoPortTables, folder(), kKey.identity, kTwoPortFirsts).downloads, 2);
}

void TestTableCache::lastConfirmation_data()
{
    QTest::addColumn<qint64>("ageMs"); // of the cached P1_SHORT's last confirmation
    QTest::addColumn<int>("downloads");
    QTest::addColumn<bool>("staleServed");

    const qint64 day = 24LL * 60 * 60 * 1000;
    // Within the bound a table changed alone is served: the risk the bound limits.
    QTest::newRow("confirmed-a-day-ago") << day << 1 << true;
    QTest::newRow("confirmed-31-days-ago") << 31 * day << 3 << false;
    QTest::newRow("confirmed-in-the-future") << -day << 3 << false;
}

void TestTableCache::lastConfirmation()
{
    QFETCH(qint64, ageMs);
    QFETCH(int, downloads);
    QFETCH(bool, staleServed);

    run(kRunTables, folder());
    // The cache holds another P1_SHORT than the module has, under the same generation.
    CoefTable stale = modelTable(*model, "P1_SHORT");
    stale[10][1] += 0.01;
    QVERIFY(rewriteCached(QStringLiteral("P1_SHORT"), stale, QDateTime::currentMSecsSinceEpoch() - ageMs));

    const RunResult r = run(kRunTables, folder());
    QCOMPARE(r.downloads, downloads);
    QCOMPARE(r.downloadsInConfirmation, downloads);
    if (staleServed) {
        QCOMPARE(r.tables.at(1), stale);
    } else {
        verifyModelTables(r);
        QCOMPARE(r.log.filter(QStringLiteral("differs")).value(0),
                 QStringLiteral("  P1_SHORT differs from its cached copy: every cached table of this module is "
                                "dropped and downloaded again"));
    }
}

void TestTableCache::removesOnlyItsOwnFiles()
{
    run(kRunTables, folder());
    const QString moduleFolder = QFileInfo(cachedFile(folder(), QStringLiteral("P1_OPEN"))).path();
    const QString notes = moduleFolder + QStringLiteral("/notes.txt");
    const QString lookalike = moduleFolder + QStringLiteral("/P1_OPEN.table");
    for (const QString &path : {notes, lookalike}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("mine") == 4);
    }
    QString why;
    QVERIFY2(TableCache(folder()).discardModule(kKey.identity, &why), qPrintable(why));
    QVERIFY(cachedFile(folder(), QStringLiteral("P1_OPEN")).isEmpty());
    QVERIFY(QFileInfo::exists(notes));
    QVERIFY(QFileInfo::exists(lookalike));
}

void TestTableCache::symbolicLinkNeverFollowed()
{
    run(kRunTables, folder());
    const QString moduleFolder = QFileInfo(cachedFile(folder(), QStringLiteral("P1_OPEN"))).path();
    // The module's folder moved elsewhere, a link left in its place.
    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().rename(moduleFolder, elsewhere));
    QVERIFY(QFile::link(elsewhere, moduleFolder));
    const QStringList before = QDir(elsewhere).entryList(QDir::Files);
    QCOMPARE(before.size(), 4); // three tables and the generation

    std::string err;
    QVERIFY2(model->applyFault("recharacterised", "", &err), err.c_str());
    const RunResult r = run(kRunTables, folder());
    QCOMPARE(r.downloads, 3);
    verifyModelTables(r);
    const QStringList warnings = r.log.filter(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QStringLiteral("is a symbolic link")), qPrintable(warnings.first()));
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files), before);
    QString why;
    QVERIFY(!TableCache(folder()).discardModule(kKey.identity, &why));
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files), before);
}

void TestTableCache::twoRunsAtOnceNeverMix()
{
    // A second module of the same identity whose port 2 was re-characterised.
    sim::ModuleModel otherModel(1);
    sim::ModuleServer otherServer(otherModel);
    std::string err;
    QVERIFY2(otherServer.startPty(&err), err.c_str());
    QVERIFY2(otherModel.applyFault("recharacterised-port", "2", &err), err.c_str());
    SerialCal other;
    other.setTimeouts(kBenchTimeouts);
    QVERIFY(other.open(QString::fromStdString(otherServer.slavePath())));

    auto tablesOn = [this](SerialCal &module, QStringList *log) {
        return std::make_unique<FactoryTables>(module, kKey.identity, QStringLiteral("FACTORY"),
                                               std::make_unique<TableCache>(folder()),
                                               [log](const QString &line) { *log << line; });
    };
    QStringList logA, logB;
    auto a = tablesOn(*cal, &logA);
    auto b = tablesOn(other, &logB);
    // Both confirm before either has used a table; then they take turns.
    a->confirm(kTwoPortFirsts, kTwoPortTables);
    b->confirm(kTwoPortFirsts, kTwoPortTables);
    for (const QString &name : kTwoPortTables) {
        QCOMPARE(a->table(name), modelTable(*model, name.toLatin1().constData()));
        QCOMPARE(b->table(name), modelTable(otherModel, name.toLatin1().constData()));
    }
    QCOMPARE(logA.filter(QStringLiteral("another run has refilled")).size(), 1);

    // What is cached is one module's, whole: the second's, which confirmed last.
    TableCache::Snapshot cached;
    QString why;
    QVERIFY2(TableCache(folder()).read(kKey.identity, QStringLiteral("FACTORY"), kTwoPortTables, &cached, &why),
             qPrintable(why));
    QCOMPARE(cached.tables.size(), kTwoPortTables.size());
    for (const QString &name : kTwoPortTables)
        QVERIFY2(cached.tables.value(name) == modelTable(otherModel, name.toLatin1().constData()), qPrintable(name));

    // The first module again: its port 2 differs from what is cached, so nothing is taken.
    const RunResult again = run(kTwoPortTables, folder(), kKey.identity, kTwoPortFirsts);
    QCOMPARE(again.downloads, 7);
    for (int i = 0; i < kTwoPortTables.size(); ++i)
        QVERIFY(again.tables.at(i) == modelTable(*model, kTwoPortTables.at(i).toLatin1().constData()));
}

void TestTableCache::heldLockTurnsTheCacheOff()
{
    run(kRunTables, folder());
    const QString moduleFolder = QFileInfo(cachedFile(folder(), QStringLiteral("P1_OPEN"))).path();
    QLockFile held(moduleFolder + QStringLiteral(".lock"));
    QVERIFY(held.tryLock(0));

    QElapsedTimer clock;
    clock.start();
    const RunResult r = run(kRunTables, folder());
    QVERIFY(clock.elapsed() >= TableCache::kLockWaitMs);
    QCOMPARE(r.downloads, 3);
    verifyModelTables(r);
    const QStringList warnings = r.log.filter(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QStringLiteral("is held by another run")), qPrintable(warnings.first()));
}

void TestTableCache::unwritableFolder()
{
    // A file where the folder should be: refused even to root, unlike a read-only mode.
    QFile blocker(folder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const RunResult r = run(kRunTables, folder() + QStringLiteral("/sub"));
    QCOMPARE(r.downloads, 3);
    verifyModelTables(r);
    const QStringList warnings = r.log.filter(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("WARNING: factory table cache not used (cannot create ")),
             qPrintable(warnings.first()));
    QVERIFY(warnings.first().endsWith(QStringLiteral("); every table is downloaded")));
    QCOMPARE(r.summary, QStringLiteral("factory tables: 3 downloaded, 0 from the cache"));
}

void TestTableCache::fullDiskNamed()
{
    // Room for the generation and a one-port table or two, not for the through.
    QString why;
    if (!mountSmallDisk(folder(), 64, &why))
        QSKIP(qPrintable(why));
    const RunResult r = run(kRunTables, folder());
    unmountSmallDisk(folder());
    QCOMPARE(r.downloads, 3);
    verifyModelTables(r);
    const QStringList warnings = r.log.filter(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("WARNING: factory table cache not used (cannot write "))
                 && warnings.first().endsWith(QStringLiteral(": No space left on device); every table is downloaded")),
             qPrintable(warnings.first()));
}

QTEST_GUILESS_MAIN(TestTableCache)
#include "tst_tablecache.moc"
