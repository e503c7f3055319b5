#include "module/tablecache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtEndian>

#include <cstring>

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'F', 'T'};
constexpr quint8 kVersion = 1;
constexpr int kDigestBytes = 20; // SHA-1
constexpr int kNameHexChars = 16; // of a SHA-1: file names that no identity text can break

void putU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

void putText(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    putU32(out, static_cast<quint32>(utf8.size()));
    out.append(utf8);
}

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
    Reader(const char *data, qint64 size) : p(data), left(size) {}

    bool u32(quint32 &v)
    {
        if (left < 4)
            return false;
        v = qFromBigEndian<quint32>(p);
        advance(4);
        return true;
    }
    bool text(QString &out)
    {
        quint32 n = 0;
        if (!u32(n) || n > left)
            return false;
        out = QString::fromUtf8(p, static_cast<int>(n));
        advance(n);
        return true;
    }
    bool doubles(quint32 count, CoefRow &row)
    {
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
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().left(kNameHexChars));
}

} // namespace

QByteArray encodeCachedTable(const CachedTableKey &key, const CoefTable &table)
{
    QByteArray out;
    out.append(kMagic, 4);
    out.append(static_cast<char>(kVersion));
    putText(out, key.identity);
    putText(out, key.set);
    putText(out, key.name);
    putU32(out, static_cast<quint32>(table.size()));
    for (const CoefRow &row : table) {
        putU32(out, static_cast<quint32>(row.size()));
        for (double v : row)
            putDouble(out, v);
    }
    out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha1));
    return out;
}

bool decodeCachedTable(const QByteArray &bytes, CachedTableKey *key, CoefTable *table)
{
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
    quint32 rows = 0;
    if (!in.raw(kMagic, 4) || !in.raw(&version, 1) || !in.text(k.identity) || !in.text(k.set)
        || !in.text(k.name) || !in.u32(rows) || rows > in.remaining() / 4)
        return false;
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
    return moduleFolder(key.identity) + QLatin1Char('/')
        + hexName(key.set.toUtf8() + '\n' + key.name.toUtf8()) + QStringLiteral(".table");
}

bool TableCache::prepare(QString *why)
{
    if (root.isEmpty() || !QDir().mkpath(root)) {
        *why = QStringLiteral("cannot create %1").arg(root);
        return false;
    }
    QTemporaryFile probe(root + QStringLiteral("/probe-XXXXXX"));
    if (!probe.open() || probe.write("x", 1) != 1) {
        *why = QStringLiteral("cannot write in %1: %2").arg(root, probe.errorString());
        return false;
    }
    return true;
}

bool TableCache::load(const CachedTableKey &key, CoefTable *table) const
{
    QFile file(filePath(key));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return false;
    CachedTableKey stored;
    CoefTable rows;
    if (!decodeCachedTable(file.readAll(), &stored, &rows) || !(stored == key))
        return false;
    *table = std::move(rows);
    return true;
}

bool TableCache::save(const CachedTableKey &key, const CoefTable &table, QString *why)
{
    const QString path = filePath(key);
    if (!QDir().mkpath(moduleFolder(key.identity))) {
        *why = QStringLiteral("cannot create %1").arg(moduleFolder(key.identity));
        return false;
    }
    QSaveFile file(path);
    const QByteArray bytes = encodeCachedTable(key, table);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool TableCache::discardModule(const QString &identity, QString *why)
{
    QDir folder(moduleFolder(identity));
    if (!folder.exists())
        return true;
    if (!folder.removeRecursively() || folder.exists()) {
        *why = QStringLiteral("cannot remove %1").arg(folder.path());
        return false;
    }
    return true;
}
