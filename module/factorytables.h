#pragma once

#include "module/coefficienttable.h"
#include "module/tablecache.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class SerialCal;

// The factory tables of one run: each distinct table is downloaded at most once, and with a
// cache the module's tables kept from earlier runs stand in for downloads once `confirm` has
// found the first table of every port the run calibrates (always downloaded) equal to its
// cached copy row for row. A repaired port is re-characterised as a whole (its tables and its
// throughs), so one table per port tells a new characterisation; a table changed alone is
// caught when its cached copy has gone unconfirmed for kMaxUnconfirmedMs. When a table differs,
// or has no cached copy, every cached table of the module is dropped and replaced by this
// run's downloads. Before `confirm` nothing comes from the cache.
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
    // A cached table that no run has compared with the module for this long (30 days) is
    // downloaded again: the bound on how long a table changed alone can be served.
    static constexpr qint64 kMaxUnconfirmedMs = 30LL * 24 * 60 * 60 * 1000;

    // `cache` null: every table is downloaded (still only once).
    FactoryTables(SerialCal &module, const QString &identity, const QString &set,
                  std::unique_ptr<TableCache> cache, LogFn log, ProgressFn progress = ProgressFn());

    // Before anything is solved with the tables: `firstTables` are the first table of every
    // port the run calibrates, `planned` every table it may use. Downloads the first tables and
    // the planned tables whose cached copies are too old, and compares them with the cached
    // copies, all read at once. All equal: the other planned tables come from those copies.
    // Otherwise the module's cache is emptied and, when it held anything, every planned table is
    // downloaded here. Once per run; nothing without a cache.
    void confirm(const QStringList &firstTables, const QStringList &planned);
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
    // Compares the downloads of `check` with `cached`; false at the first that differs, has no
    // cached copy or could not be downloaded (`failed`).
    bool sameAsCached(const QStringList &check, const TableCache::Snapshot &cached, bool *failed);
    void refill(bool dropped, const QStringList &planned);
    void keep(const QString &name, const CoefTable &rows);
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
    bool keeping = true;          // false once another run has refilled the module's cache
    QString generation;           // the filling of the module's cache this run confirmed or made
    QHash<QString, CoefTable> confirmedCopies; // cached tables that `confirm` found trustworthy
    int lastRows = 0;             // rows of the last complete table, the estimate for the next
    QHash<QString, CoefTable> memo; // complete tables of this run
    QVector<Fetch> got;
};
