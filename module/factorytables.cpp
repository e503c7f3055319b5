#include "module/factorytables.h"

#include "module/serialcal.h"

#include <algorithm>

FactoryTables::FactoryTables(SerialCal &module, const QString &identity, const QString &set,
                             std::unique_ptr<TableCache> cache, LogFn log, ProgressFn progress)
    : module(module), identity(identity), set(set), cache(std::move(cache)), log(std::move(log)),
      progress(std::move(progress))
{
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
    for (auto it = got.crbegin(); it != got.crend(); ++it)
        if (it->name == name)
            return it->fromCache;
    return false;
}

QString FactoryTables::summary() const
{
    if (!cacheOn)
        return QStringLiteral("factory tables: %1 downloaded (table cache off)").arg(downloaded());
    return QStringLiteral("factory tables: %1 downloaded, %2 from the cache").arg(downloaded()).arg(fromCache());
}

void FactoryTables::giveUpCache(const QString &why)
{
    log(QStringLiteral("WARNING: factory table cache not used (%1); every table is downloaded").arg(why));
    trust = Trust::Off;
}

CoefTable FactoryTables::table(const QString &name)
{
    const auto known = memo.constFind(name);
    if (known != memo.constEnd())
        return *known;

    if (trust == Trust::Unchecked) {
        QString why;
        if (!cache->prepare(&why))
            giveUpCache(why);
    }
    CoefTable cached;
    const bool haveCached = trust != Trust::Off && cache->load(key(name), &cached);
    if (trust == Trust::Trusted && haveCached) {
        got.append(Fetch{name, cached.size(), true, 0});
        lastRows = cached.size();
        memo.insert(name, cached);
        return cached;
    }

    bool complete = false;
    const CoefTable fresh = download(name, haveCached ? cached.size() : lastRows, &complete);
    if (trust == Trust::Unchecked)
        checkAgainstCache(name, fresh, complete, haveCached, cached);
    // A cut stream is used as it came but never kept: a later request downloads it again.
    if (complete) {
        lastRows = fresh.size();
        memo.insert(name, fresh);
        QString why;
        if (trust != Trust::Off && !fresh.isEmpty() && !cache->save(key(name), fresh, &why))
            giveUpCache(why);
    }
    return fresh;
}

void FactoryTables::checkAgainstCache(const QString &name, const CoefTable &fresh, bool complete,
                                      bool haveCached, const CoefTable &cached)
{
    if (haveCached && complete && fresh == cached) {
        trust = Trust::Trusted;
        return;
    }
    if (haveCached)
        log(QStringLiteral("  %1 differs from its cached copy: every cached table of this module is "
                           "dropped and downloaded again")
                .arg(name));
    // Whatever is cached for the module could not be confirmed: it must not mix with new tables.
    QString why;
    if (!cache->discardModule(identity, &why))
        giveUpCache(why);
    else
        trust = Trust::Refreshing;
}

CoefTable FactoryTables::download(const QString &name, int expected, bool *complete)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastReport = 0;
    if (progress)
        progress(name, 0, expected);
    const auto onRow = [&](int rows) {
        if (!progress || clock.elapsed() - lastReport < kProgressIntervalMs)
            return;
        lastReport = clock.elapsed();
        progress(name, rows, expected);
    };
    const CoefTable rows = module.readCoefficients(set, name, onRow, complete);
    const qint64 ms = clock.elapsed();
    if (progress)
        progress(name, -1, expected);
    got.append(Fetch{name, rows.size(), false, ms});
    log(QStringLiteral("    %1: %2 rows downloaded in %3 s")
            .arg(name)
            .arg(rows.size())
            .arg(QString::number(ms / 1000.0, 'f', 2)));
    return rows;
}
