#pragma once

#include "module/coefficienttable.h"

#include <QByteArray>
#include <QString>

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

// The file form of one table: key, rows (every double bit for bit), a SHA-1 of all that.
QByteArray encodeCachedTable(const CachedTableKey &key, const CoefTable &table);
// False for anything that is not exactly such a file: wrong magic or version, a count past the
// bytes present, trailing bytes, a checksum that does not match.
bool decodeCachedTable(const QByteArray &bytes, CachedTableKey *key, CoefTable *table);

// Factory tables kept between runs, one folder per module identity, so that every table of a
// module can be dropped at once. Files are replaced atomically; a damaged or unreadable file
// reads as absent.
class TableCache
{
public:
    // A stream stops at 200000 lines; even rows of a through table with long lines stay far
    // below this, so a larger file is not one of ours.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

    explicit TableCache(const QString &folder);

    // The user's cache folder for this program, with a subfolder for the tables.
    static QString defaultFolder();
    const QString &folder() const { return root; }

    // Makes the folder and proves that a file can be written there; false with the reason.
    bool prepare(QString *why);
    bool load(const CachedTableKey &key, CoefTable *table) const;
    bool save(const CachedTableKey &key, const CoefTable &table, QString *why);
    // Removes every cached table of the module; false with the reason when some remain.
    bool discardModule(const QString &identity, QString *why);

private:
    QString moduleFolder(const QString &identity) const;
    QString filePath(const CachedTableKey &key) const;

    QString root;
};
