/*
 * Serves the coefficient tables of one run from memory, from confirmed cached copies or from the
 * module, in that order. Confirming comes before solving: it compares some fresh downloads with
 * the cached copies and settles a trust state, which then decides whether cached copies may be
 * used and new downloads stored. A mismatch leads to a refill under a new generation, and a cache
 * failure falls back to plain downloads. Fetches, failed downloads included, go into one list from
 * which the counts and the summary are derived.
 */
#include "module/factorytables.h"

#include "module/serialcal.h"

#include <QDateTime>

#include <algorithm>

FactoryTables::FactoryTables(SerialCal &module, const QString &identity, const QString &set,
                             std::unique_ptr<TableCache> cache, LogFn log, ProgressFn progress)
    : module(module), identity(identity), set(set), cache(std::move(cache)), log(std::move(log)),
      progress(std::move(progress))
{
    // The parameter of the same name is null once moved from, so the member has to be tested.
    cacheOn = this->cache != nullptr;
    if (!cacheOn)
        trust = Trust::Off;
}

CachedTableKey FactoryTables::key(const QString &name) const
{
    return CachedTableKey{identity, set, name};
}

int FactoryTables::downloaded() const
{
    return static_cast<int>(std::count_if(got.begin(), got.end(), [](const Fetch &f) { return !f.fromCache; }));
}

int FactoryTables::fromCache() const
{
    return got.size() - downloaded();
}

bool FactoryTables::cameFromCache(const QString &name) const
{
    // Searched from the newest fetch back, because a name occurs more than once when a failed
    // download is followed by another request.
    for (auto it = got.crbegin(); it != got.crend(); ++it)
        if (it->name == name)
            return it->fromCache;
    return false;
}

QString FactoryTables::summary() const
{
    if (!cacheOn)
        return QStringLiteral("factory tables: %1 downloaded (table cache off)").arg(downloaded());
    return QStringLiteral("factory tables: %1 downloaded, %2 from the cache")
        .arg(QString::number(downloaded()), QString::number(fromCache()));
}

void FactoryTables::giveUpCache(const QString &why)
{
    log(QStringLiteral("WARNING: factory table cache not used (%1); every table is downloaded").arg(why));
    // With trust off, table() passes over the copies and keep() returns at once, while tables
    // already in memo go on serving the run. cacheOn stays true, so the summary still counts what
    // the cache gave before.
    trust = Trust::Off;
    confirmedCopies.clear();
}

CoefTable FactoryTables::table(const QString &name)
{
    // A hit here adds nothing to the fetch list, so the counts stand for fetches and not for
    // requests.
    const auto known = memo.constFind(name);
    if (known != memo.constEnd())
        return *known;

    if (trust == Trust::Trusted) {
        const auto copy = confirmedCopies.constFind(name);
        if (copy != confirmedCopies.constEnd()) {
            lastRows = static_cast<int>(copy->size());
            got.append(Fetch{name, lastRows, true, 0});
            memo.insert(name, *copy);
            return *copy;
        }
    }

    bool complete = false;
    // lastRows still holds the size of the previous complete table here and serves as the progress
    // estimate.
    const CoefTable fresh = download(name, lastRows, &complete);
    // A failed download gives no rows and is never kept: a later request downloads it again.
    if (complete) {
        lastRows = fresh.size();
        memo.insert(name, fresh);
        // While the trust is unchecked the table rests in memo alone; confirm() or refill() stores
        // it later.
        if (trust == Trust::Trusted || trust == Trust::Refreshing)
            keep(name, fresh);
    }
    return fresh;
}

void FactoryTables::confirm(const QStringList &firstTables, const QStringList &planned)
{
    if (trust != Trust::Unchecked)
        return;
    QString why;
    TableCache::Snapshot cached;
    if (!cache->prepare(&why) || !cache->read(identity, set, firstTables + planned, &cached, &why)) {
        giveUpCache(why);
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QStringList check = firstTables;
    for (const QString &name : planned) {
        // A copy confirmed 31 days ago has an age of 2678400000 ms, above the limit of 2592000000
        // ms, and is compared again.
        const qint64 age = now - cached.confirmedMs.value(name);
        // A time ahead of the clock is as unknown as an old one.
        if (cached.tables.contains(name) && !check.contains(name) && (age > kMaxUnconfirmedMs || age < 0))
            check.append(name);
    }
    bool failed = false;
    const bool same = !cached.generation.isEmpty() && sameAsCached(check, cached, &failed);
    if (failed) {
        // Nothing is known about the module's tables; the run reports the download.
        trust = Trust::Off;
        return;
    }
    if (!same) {
        refill(!cached.tables.isEmpty(), planned);
        return;
    }
    // Trust and generation have to be set before the loop below, since keep() stores nothing while
    // the trust is unchecked and stamps each copy with the generation.
    trust = Trust::Trusted;
    generation = cached.generation;
    confirmedCopies = cached.tables;
    for (const QString &name : check)
        keep(name, memo.value(name)); // confirmed now
}

bool FactoryTables::sameAsCached(const QStringList &check, const TableCache::Snapshot &cached, bool *failed)
{
    for (const QString &name : check) {
        const CoefTable fresh = table(name); // before trust is settled: a download, or this run's copy
        // A completed download is in memo and a failed one is not, which tells a failure from a
        // table that merely differs.
        if (!memo.contains(name)) {
            *failed = true;
            return false;
        }
        const auto copy = cached.tables.constFind(name);
        if (copy == cached.tables.constEnd())
            return false;
        if (*copy != fresh) {
            log(QStringLiteral("  %1 differs from its cached copy: every cached table of this module is "
                               "dropped and downloaded again")
                    .arg(name));
            return false;
        }
    }
    return true;
}

void FactoryTables::refill(bool dropped, const QStringList &planned)
{
    QString why;
    generation = cache->renew(identity, &why);
    if (generation.isEmpty()) {
        giveUpCache(why);
        return;
    }
    trust = Trust::Refreshing;
    // Stores what was downloaded while the trust was still unchecked. A failing save switches the
    // trust off in mid-loop; the remaining calls then do nothing, and memo is not touched.
    for (auto it = memo.constBegin(); it != memo.constEnd(); ++it)
        keep(it.key(), it.value());
    if (!dropped)
        return;
    // Nothing the run solves may rest on what was dropped: every table it uses comes now.
    for (const QString &name : planned) {
        if (memo.contains(name))
            continue;
        table(name);
        if (!memo.contains(name))
            break; // the run meets the failure again where it needs the table
    }
}

void FactoryTables::keep(const QString &name, const CoefTable &rows)
{
    if (!keeping || rows.isEmpty() || (trust != Trust::Trusted && trust != Trust::Refreshing))
        return;
    QString why;
    const CachedTableStamp stamp{generation, QDateTime::currentMSecsSinceEpoch()};
    switch (cache->save(key(name), rows, stamp, &why)) {
    case TableCache::SaveResult::Saved:
        break;
    case TableCache::SaveResult::Superseded:
        // The trust is left as it is: copies confirmed earlier are in memory and still serve this
        // run, and only the saving ends.
        keeping = false;
        log(QStringLiteral("  another run has refilled the factory table cache of this module meanwhile; "
                           "this run's tables are not kept"));
        break;
    case TableCache::SaveResult::Failed:
        giveUpCache(why);
        break;
    }
}

CoefTable FactoryTables::download(const QString &name, int expected, bool *complete)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastReport = 0;
    if (progress)
        progress(name, 0, expected);
    const auto onRow = [&](int rows) {
        // Rows arriving at 150 ms are passed over, those at 210 ms are reported, and the next
        // report comes at 410 ms at the earliest.
        if (!progress || clock.elapsed() - lastReport < kProgressIntervalMs)
            return;
        lastReport = clock.elapsed();
        progress(name, rows, expected);
    };
    const CoefTable rows = module.readCoefficients(set, name, onRow, complete);
    const qint64 ms = clock.elapsed();
    if (progress)
        progress(name, -1, expected);
    // A failed download is recorded too, with 0 rows, so downloaded() counts it.
    got.append(Fetch{name, int(rows.size()), false, ms});
    log(QStringLiteral("    %1: %2 rows downloaded in %3 s")
            .arg(name, QString::number(rows.size()), QString::number(ms / 1000.0, 'f', 2)));
    return rows;
}
