#pragma once

#include "module/coefficienttable.h"
#include "module/tablecache.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class SerialCal;

// The factory tables of one run: each distinct table is downloaded at most once, and with a
// cache the module's tables kept from earlier runs stand in for downloads once the run's first
// table (always downloaded) equals its cached copy row for row. When it differs, or has no
// cached copy, every cached table of the module is dropped and replaced by this run's
// downloads, so the cache of a module never mixes tables of two characterisations.
class FactoryTables
{
public:
    // One table as the run got it.
    struct Fetch
    {
        QString name;
        int rows = 0;
        bool fromCache = false;
        qint64 ms = 0; // download time; 0 from the cache
    };
    using LogFn = std::function<void(const QString &line)>;
    // Rows so far against the expected count (0 when unknown); rows -1 when the download is over.
    using ProgressFn = std::function<void(const QString &name, int rows, int expected)>;

    // Progress reports come at most this often, so a window is not flooded with signals.
    static constexpr int kProgressIntervalMs = 200;

    // `cache` null: every table is downloaded (still only once).
    FactoryTables(SerialCal &module, const QString &identity, const QString &set,
                  std::unique_ptr<TableCache> cache, LogFn log, ProgressFn progress = ProgressFn());

    CoefTable table(const QString &name);

    int downloaded() const;
    int fromCache() const;
    const QVector<Fetch> &fetches() const { return got; }
    // Whether the last fetch of `name` was served from the cache.
    bool cameFromCache(const QString &name) const;
    // "factory tables: 1 downloaded, 6 from the cache" (or "... (table cache off)").
    QString summary() const;

private:
    enum class Trust { Unchecked, Trusted, Refreshing, Off };

    CoefTable download(const QString &name, int expected, bool *complete);
    void checkAgainstCache(const QString &name, const CoefTable &fresh, bool complete, bool haveCached,
                           const CoefTable &cached);
    void giveUpCache(const QString &why);
    CachedTableKey key(const QString &name) const;

    SerialCal &module;
    const QString identity;
    const QString set;
    std::unique_ptr<TableCache> cache;
    LogFn log;
    ProgressFn progress;
    Trust trust = Trust::Unchecked;
    bool cacheOn = false;         // a cache was given
    int lastRows = 0;             // rows of the last complete table, the estimate for the next
    QHash<QString, CoefTable> memo; // complete tables of this run
    QVector<Fetch> got;
};
