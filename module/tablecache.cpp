/*
 * Keeps tables on disk as checksummed binary files, grouped in one folder per module identity and
 * tied together by a generation text. A caller runs prepare() first, since it makes the root
 * folder in which the lock files are created. It then either takes a snapshot with read(), or
 * calls renew() and passes the generation it returns to each save(). Tables go out through
 * encodeCachedTable() and come back through decodeCachedTable(), which rejects a file unless every
 * byte is accounted for. read(), renew(), save() and discardModule() take the module's lock
 * themselves, so the private helpers and load() take none and can be called while it is held.
 */
#include "module/tablecache.h"

#include "module/diskfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUuid>
#include <QtEndian>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'F', 'T'};
// Part of the file form: decoding accepts this one value only, so raising it makes every file
// written before read as absent. Raise it whenever the order or width of the encoded fields
// changes.
constexpr quint8 kVersion = 2; // 2: generation and confirmation time
constexpr int kDigestBytes = 20; // SHA-1
constexpr int kNameHexChars = 16; // of a SHA-1: file names that no identity text can break
// A generation file holds one UUID; anything longer is not ours.
constexpr qint64 kMaxGenerationBytes = 64;
const char kGenerationFile[] = "generation";
const char kTableSuffix[] = ".table";

void putU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// The length prefix counts UTF-8 bytes, not characters. "P1_OPEN" takes 11 bytes: 00 00 00 07,
// then its seven letters.
void putText(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    putU32(out, static_cast<quint32>(utf8.size()));
    out.append(utf8);
}

void putU64(QByteArray &out, quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    out.append(b, 8);
}

// Copying the bit pattern instead of printing a number keeps negative zero and NaN payloads
// intact, and the fixed byte order makes the file independent of the machine.
void putDouble(QByteArray &out, double v)
{
    quint64 bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    char b[8];
    qToBigEndian(bits, b);
    out.append(b, 8);
}

// Reads forward through a byte array; every read checks the bytes left first, so a count
// written into a damaged file never sizes an allocation.
class Reader
{
public:
    // Borrows the bytes, which must outlive the reader. After a read has returned false the
    // position may lie inside a field, as when text() has taken a length but not its characters,
    // so the caller must give up.
    Reader(const char *data, qint64 size) : p(data), left(size) {}

    bool u32(quint32 &v)
    {
        if (left < 4)
            return false;
        v = qFromBigEndian<quint32>(p);
        advance(4);
        return true;
    }
    bool u64(quint64 &v)
    {
        if (left < 8)
            return false;
        v = qFromBigEndian<quint64>(p);
        advance(8);
        return true;
    }
    bool text(QString &out)
    {
        quint32 n = 0;
        if (!u32(n) || n > left)
            return false;
        out = QString::fromUtf8(p, static_cast<int>(n));
        // We write UTF-8; other bytes would read as a key we never wrote.
        if (out.toUtf8() != QByteArray::fromRawData(p, static_cast<int>(n)))
            return false;
        advance(n);
        return true;
    }
    bool doubles(quint32 count, CoefRow &row)
    {
        // Dividing the bytes left, rather than multiplying the count, cannot overflow. With 20
        // bytes left, 20 / 8 allows two doubles, so a count of 3 is refused before the row is
        // resized.
        if (count > left / 8)
            return false;
        row.resize(static_cast<int>(count));
        for (quint32 i = 0; i < count; ++i) {
            const quint64 bits = qFromBigEndian<quint64>(p);
            std::memcpy(&row[static_cast<int>(i)], &bits, sizeof bits);
            advance(8);
        }
        return true;
    }
    bool raw(const char *expected, int n)
    {
        if (left < n || std::memcmp(p, expected, static_cast<std::size_t>(n)) != 0)
            return false;
        advance(n);
        return true;
    }
    qint64 remaining() const { return left; }

private:
    void advance(qint64 n)
    {
        p += n;
        left -= n;
    }
    const char *p;
    qint64 left;
};

QString hexName(const QByteArray &text)
{
    // 16 of the 40 hex digits keep names short. Two texts could in principle share a name, which
    // is why load() also compares the full key stored in the file.
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().left(kNameHexChars));
}

bool isOwnFileName(const QString &name)
{
    // The backslash before %2 escapes the dot that starts the suffix, giving
    // ^[0-9a-f]{16}\.table$. This must stay in step with hexName() and filePath(), or
    // removeOwnFiles() would leave tables behind.
    static const QRegularExpression table(
        QStringLiteral("^[0-9a-f]{%1}\\%2$").arg(QString::number(kNameHexChars), QLatin1String(kTableSuffix)));
    return name == QLatin1String(kGenerationFile) || table.match(name).hasMatch();
}

// One module's lock, held for the lifetime of the object.
class ModuleLock
{
public:
    // Constructing it locks nothing; acquire() must succeed first. As a local variable it then
    // releases the lock on every return path of the method that holds it.
    explicit ModuleLock(const QString &path) : path(path), file(path) {}

    bool acquire(QString *why)
    {
        // Not recursive: a method that holds the lock must not call another that acquires it for
        // the same module, or it would wait out the full time and fail.
        if (file.tryLock(TableCache::kLockWaitMs))
            return true;
        const QString native = QDir::toNativeSeparators(path);
        if (file.error() == QLockFile::LockFailedError)
            *why = QStringLiteral("%1 is held by another run").arg(native);
        else
            *why = QStringLiteral("cannot lock %1: %2")
                       .arg(native, file.error() == QLockFile::PermissionError ? qt_error_string(EACCES)
                                                                               : QStringLiteral("unknown reason"));
        return false;
    }

private:
    const QString path;
    QLockFile file; // unlocked by its destructor
};

} // namespace

// The order of the fields here is the order decodeCachedTable() reads them in, so both change
// together. With empty texts and one row of two doubles the file has 73 bytes: 5 for magic and
// version, 16 for four empty texts, 8 for the time, 4 for the row count, 20 for the row and 20 for
// the digest.
QByteArray encodeCachedTable(const CachedTableKey &key, const CoefTable &table, const CachedTableStamp &stamp)
{
    QByteArray out;
    out.append(kMagic, 4);
    out.append(static_cast<char>(kVersion));
    putText(out, key.identity);
    putText(out, key.set);
    putText(out, key.name);
    putText(out, stamp.generation);
    putU64(out, static_cast<quint64>(stamp.confirmedMs));
    putU32(out, static_cast<quint32>(table.size()));
    for (const CoefRow &row : table) {
        putU32(out, static_cast<quint32>(row.size()));
        for (double v : row)
            putDouble(out, v);
    }
    // The digest covers everything before it, so it has to be appended last.
    out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha1));
    return out;
}

// The results are filled in only after every check has passed, so a false return leaves the
// caller's objects untouched. Each of the three pointers may be null.
bool decodeCachedTable(const QByteArray &bytes, CachedTableKey *key, CoefTable *table, CachedTableStamp *stamp)
{
    // Without this check the body length below would be negative for a short file.
    if (bytes.size() < kDigestBytes)
        return false;
    const int body = bytes.size() - kDigestBytes;
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromRawData(bytes.constData(), body), QCryptographicHash::Sha1);
    if (std::memcmp(digest.constData(), bytes.constData() + body, kDigestBytes) != 0)
        return false;

    Reader in(bytes.constData(), body);
    const char version = static_cast<char>(kVersion);
    CachedTableKey k;
    CachedTableStamp st;
    quint64 confirmed = 0;
    quint32 rows = 0;
    // Each row needs at least its own 4-byte count, so the row count is limited before it sizes
    // the reserve: with 10 bytes left, 3 rows are refused because 10 / 4 is 2.
    if (!in.raw(kMagic, 4) || !in.raw(&version, 1) || !in.text(k.identity) || !in.text(k.set)
        || !in.text(k.name) || !in.text(st.generation) || !in.u64(confirmed) || !in.u32(rows)
        || rows > in.remaining() / 4)
        return false;
    st.confirmedMs = static_cast<qint64>(confirmed);
    CoefTable t;
    t.reserve(static_cast<int>(rows));
    for (quint32 r = 0; r < rows; ++r) {
        quint32 count = 0;
        CoefRow row;
        if (!in.u32(count) || !in.doubles(count, row))
            return false;
        t.append(std::move(row));
    }
    if (in.remaining() != 0)
        return false;
    if (key)
        *key = k;
    if (table)
        *table = std::move(t);
    if (stamp)
        *stamp = st;
    return true;
}


TableCache::TableCache(const QString &folder) : root(folder) {}

QString TableCache::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
        + QStringLiteral("/factory-tables");
}

QString TableCache::moduleFolder(const QString &identity) const
{
    return root + QLatin1Char('/') + hexName(identity.toUtf8());
}

QString TableCache::filePath(const CachedTableKey &key) const
{
    // The line feed keeps set and name apart. Without it, "ab" with "c" and "a" with "bc" would
    // hash the same text and share a file.
    return moduleFolder(key.identity) + QLatin1Char('/')
        + hexName(key.set.toUtf8() + '\n' + key.name.toUtf8()) + QLatin1String(kTableSuffix);
}

// Beside the module's folder, so that emptying the folder never takes the lock with it.
QString TableCache::lockPath(const QString &identity) const
{
    return moduleFolder(identity) + QStringLiteral(".lock");
}

bool TableCache::safeFolder(const QString &identity, QString *why) const
{
    // A folder that does not exist yet passes, which lets renew() create it.
    const QFileInfo folder(moduleFolder(identity));
    if (!folder.isSymLink())
        return true;
    *why = QStringLiteral("%1 is a symbolic link, not a folder of the cache")
               .arg(QDir::toNativeSeparators(folder.filePath()));
    return false;
}

// Empty stands alike for a missing, linked, unreadable, oversized or blank file; read() takes it
// as nothing cached.
QString TableCache::currentGeneration(const QString &identity) const
{
    QFile file(moduleFolder(identity) + QLatin1Char('/') + QLatin1String(kGenerationFile));
    if (QFileInfo(file.fileName()).isSymLink() || !file.open(QIODevice::ReadOnly)
        || file.size() > kMaxGenerationBytes)
        return QString();
    return QString::fromLatin1(file.readAll()).trimmed();
}

// Goes on after a failure so that as much as possible is removed; `why` then names the last file
// that stayed. Files passed over as foreign do not count as failures.
bool TableCache::removeOwnFiles(const QString &identity, QString *why)
{
    const QString path = moduleFolder(identity);
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool all = true;
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !isOwnFileName(entry.fileName()))
            continue;
        // Cleared so that a code left by an earlier call is not reported as the reason.
        errno = 0;
        if (!QFile::remove(entry.filePath())) {
            *why = QStringLiteral("cannot remove %1: %2")
                       .arg(QDir::toNativeSeparators(entry.filePath()), qt_error_string(errno));
            all = false;
        }
    }
    QDir().rmdir(path); // stays when it holds what is not ours
    return all;
}

bool TableCache::prepare(QString *why)
{
    if (!makeFolder(root, why))
        return false;
    QTemporaryFile probe(root + QStringLiteral("/probe-XXXXXX"));
    errno = 0;
    // The flush hands the byte to the system, so that a write error shows here instead of staying
    // in Qt's buffer. The probe file is deleted when the object goes out of scope.
    if (!probe.open() || probe.write("x", 1) != 1 || !probe.flush()) {
        *why = QStringLiteral("cannot write in %1: %2")
                   .arg(QDir::toNativeSeparators(root), errno ? qt_error_string(errno) : probe.errorString());
        return false;
    }
    return true;
}

bool TableCache::load(const CachedTableKey &key, CoefTable *table, CachedTableStamp *stamp) const
{
    QFile file(filePath(key));
    // The size is checked before readAll(), which bounds the memory a foreign file can claim.
    if (QFileInfo(file.fileName()).isSymLink() || !file.open(QIODevice::ReadOnly)
        || file.size() > kMaxFileBytes)
        return false;
    CachedTableKey stored;
    CoefTable rows;
    CachedTableStamp st;
    if (!decodeCachedTable(file.readAll(), &stored, &rows, &st) || !(stored == key))
        return false;
    *table = std::move(rows);
    if (stamp)
        *stamp = st;
    return true;
}

bool TableCache::read(const QString &identity, const QString &set, const QStringList &names, Snapshot *out,
                      QString *why) const
{
    *out = Snapshot();
    if (!safeFolder(identity, why))
        return false;
    ModuleLock lock(lockPath(identity));
    if (!lock.acquire(why))
        return false;
    out->generation = currentGeneration(identity);
    if (out->generation.isEmpty())
        return true;
    for (const QString &name : names) {
        CoefTable rows;
        CachedTableStamp stamp;
        // A table that is absent, damaged or of another generation is left out of the snapshot
        // without an error, so callers must look up each name they asked for.
        if (load(CachedTableKey{identity, set, name}, &rows, &stamp) && stamp.generation == out->generation) {
            out->tables.insert(name, rows);
            out->confirmedMs.insert(name, stamp.confirmedMs);
        }
    }
    return true;
}

QString TableCache::renew(const QString &identity, QString *why)
{
    if (!safeFolder(identity, why))
        return QString();
    ModuleLock lock(lockPath(identity));
    if (!lock.acquire(why))
        return QString();
    // What cannot be removed is of the old generation, and so never read again.
    QString ignored;
    removeOwnFiles(identity, &ignored);
    // Needed even for a module cached before, because removeOwnFiles() also removes the folder
    // once it is empty.
    if (!makeFolder(moduleFolder(identity), why))
        return QString();
    // 36 characters without braces, which fits the limit currentGeneration() puts on the file.
    const QString generation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString reason;
    if (!saveFileAtomically(moduleFolder(identity) + QLatin1Char('/') + QLatin1String(kGenerationFile),
                            generation.toLatin1(), &reason)) {
        *why = QStringLiteral("cannot write ") + reason;
        return QString();
    }
    return generation;
}

TableCache::SaveResult TableCache::save(const CachedTableKey &key, const CoefTable &table,
                                        const CachedTableStamp &stamp, QString *why)
{
    if (!safeFolder(key.identity, why))
        return SaveResult::Failed;
    ModuleLock lock(lockPath(key.identity));
    if (!lock.acquire(why))
        return SaveResult::Failed;
    // Compared under the lock, so no renew() can come between this check and the write. If one run
    // renewed to G1 and another later to G2, a save stamped G1 ends here, with `why` left unset.
    if (currentGeneration(key.identity) != stamp.generation)
        return SaveResult::Superseded;
    QString reason;
    if (!saveFileAtomically(filePath(key), encodeCachedTable(key, table, stamp), &reason)) {
        *why = QStringLiteral("cannot write ") + reason;
        return SaveResult::Failed;
    }
    return SaveResult::Saved;
}

bool TableCache::discardModule(const QString &identity, QString *why)
{
    if (!safeFolder(identity, why))
        return false;
    if (!QFileInfo::exists(moduleFolder(identity)))
        return true;
    ModuleLock lock(lockPath(identity));
    // The order matters: nothing is removed unless the lock was obtained, and it is held until the
    // removal has finished.
    return lock.acquire(why) && removeOwnFiles(identity, why);
}
