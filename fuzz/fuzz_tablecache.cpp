// The cached-table decoder on any bytes (key, stamp and rows). First byte, bit 0: the rest is
// taken as a file body and its checksum is appended, so the parsing past the checksum is
// reached. A file that decodes must be exactly what encoding its key, stamp and table gives,
// bit for bit; one byte changed in it must no longer decode.

#include "fuzz/fuzzcheck.h"
#include "module/tablecache.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    if (data[0] & 1)
        bytes.append(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1));

    CachedTableKey key;
    CoefTable table;
    CachedTableStamp stamp;
    if (!decodeCachedTable(bytes, &key, &table, &stamp))
        return 0;
    FUZZ_CHECK(encodeCachedTable(key, table, stamp) == bytes);
    QByteArray damaged = bytes;
    const int at = int(data[0] >> 1) % damaged.size();
    damaged[at] = char(damaged[at] ^ 0x20);
    CachedTableKey otherKey;
    CoefTable otherTable;
    FUZZ_CHECK(!decodeCachedTable(damaged, &otherKey, &otherTable));
    return 0;
}
