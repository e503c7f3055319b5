#pragma once

#include "module/coefficienttable.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// What a cached factory table belongs to: the module's full *IDN? reply, the coefficient set
// and the table name. A file is only ever taken for the key written inside it.
struct CachedTableKey
{
    QString identity;
    QString set;
    QString name;

    bool operator==(const CachedTableKey &o) const
    {
        return identity == o.identity && set == o.set && name == o.name;
    }
};

// Which filling of a module's cache a table belongs to, and when a run last found it equal to
// what the module streams (milliseconds since the epoch, UTC).
struct CachedTableStamp
{
    QString generation;
    qint64 confirmedMs = 0;
};

// The file form of one table: key, stamp, rows (every double bit for bit), a SHA-1 of all that.
QByteArray encodeCachedTable(const CachedTableKey &key, const CoefTable &table,
                             const CachedTableStamp &stamp = CachedTableStamp());
// False for anything that is not exactly such a file: wrong magic or version, a count past the
// bytes present, trailing bytes, a checksum that does not match.
bool decodeCachedTable(const QByteArray &bytes, CachedTableKey *key, CoefTable *table,
                       CachedTableStamp *stamp = nullptr);

// Factory tables kept between runs, one folder per module identity. Every filling of a module's
// folder has a generation of its own, written into each table, so a table left from another
// filling (another run, another characterisation) is never read as part of this one. Changes
// to a module's folder are made under a lock file shared by every process, and files are
// replaced atomically; a damaged or unreadable file reads as absent. Nothing is read, written
// or removed through a symbolic link, and only files the cache writes are ever removed.
class TableCache
{
public:
    // A stream stops at 200000 lines; even rows of a through table with long lines stay far
    // below this, so a larger file is not one of ours.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
    // Another run holds a module's lock only while it reads or writes a few files.
    static constexpr int kLockWaitMs = 5000;

    // The tables of one filling, read in one go under the lock.
    struct Snapshot
    {
        QString generation; // empty: nothing cached for the module
        QHash<QString, CoefTable> tables;
        QHash<QString, qint64> confirmedMs;
    };
    enum class SaveResult { Saved, Superseded, Failed };

    explicit TableCache(const QString &folder);

    // The user's cache folder for this program, with a subfolder for the tables.
    static QString defaultFolder();
    const QString &folder() const { return root; }

    // Makes the folder and proves that a file can be written there; false with the reason.
    bool prepare(QString *why);
    // The named tables of the module's current filling that are cached; false with the reason
    // when the module's folder cannot be read safely.
    bool read(const QString &identity, const QString &set, const QStringList &names, Snapshot *out,
              QString *why) const;
    // Empties the module's folder and starts a new filling; its generation, or empty with the
    // reason.
    QString renew(const QString &identity, QString *why);
    // Keeps a table in the filling `stamp.generation`; Superseded when the module's folder now
    // holds another filling (a later run's), which is then left as it is.
    SaveResult save(const CachedTableKey &key, const CoefTable &table, const CachedTableStamp &stamp,
                    QString *why);

    // One table of the current filling, without a lock (for inspection).
    bool load(const CachedTableKey &key, CoefTable *table, CachedTableStamp *stamp = nullptr) const;
    // Removes every cached table of the module; false with the reason when some remain.
    bool discardModule(const QString &identity, QString *why);

private:
    QString moduleFolder(const QString &identity) const;
    QString filePath(const CachedTableKey &key) const;
    QString lockPath(const QString &identity) const;
    bool safeFolder(const QString &identity, QString *why) const;
    QString currentGeneration(const QString &identity) const;
    bool removeOwnFiles(const QString &identity, QString *why);

    QString root;
};
