// The record writer fed a record whose outside texts are the input: chunks separated by 0xFF
// give, in order, the instrument identity (its third field is the serial, as the run takes
// it), the transport, the host, the module identity, the coefficient set, the run's message
// and its error sentences (one per LF); a last chunk's bytes are the record's numbers. The
// same record is written twice into a fresh folder. Both writes succeed, each into a folder of
// its own right under the root and nowhere else, holding its own files and folders only (no
// link), the JSON and the two CSV files among them; the JSON parses and keeps the identities as
// given; every CSV row has the header's columns; with a run's numbers, every Touchstone file
// parses.

#include "fuzz/fuzzcheck.h"
#include "engine/calrecordwriter.h"
#include "engine/touchstone.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

QString text(const std::vector<QByteArray> &chunks, size_t i)
{
    return i < chunks.size() ? QString::fromLatin1(chunks[i]) : QString();
}

CalRecord recordFrom(const uint8_t *data, size_t size)
{
    std::vector<QByteArray> chunks(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff)
            chunks.emplace_back();
        else
            chunks.back().append(char(data[i]));
    }
    CalRecord r;
    r.programName = QStringLiteral("Quellix-Asst");
    r.timeUtc = QDateTime(QDate(2026, 12, 21), QTime(3, 40), Qt::UTC);
    r.instrumentIdentity = text(chunks, 0);
    r.instrumentSerial = r.instrumentIdentity.section(QLatin1Char(','), 2, 2).trimmed();
    r.transport = text(chunks, 1);
    r.host = text(chunks, 2);
    r.moduleIdentity = text(chunks, 3);
    r.coefficientSet = text(chunks, 4);
    r.message = text(chunks, 5);
    r.errors = text(chunks, 6).split(QLatin1Char('\n'));
    r.reason = r.errors.last();
    r.channel = size > 0 ? data[0] : 1;
    r.outcome = QStringLiteral("failed");
    r.addTable(QStringLiteral("P1_OPEN"), 3, size > 1 && (data[1] & 1));

    // Numbers: as any bytes give them (NaN and infinities among them), or with the second
    // byte's bit 1 as a run has them (a finite ascending axis, finite values).
    const bool measured = size > 1 && (data[1] & 2);
    const QByteArray numbers = chunks.size() > 7 ? chunks[7] : QByteArray();
    Trace values;
    for (int at = 0; at + 16 <= numbers.size() && values.size() < 64; at += 16) {
        double pair[2];
        std::memcpy(pair, numbers.constData() + at, sizeof pair);
        if (measured) {
            for (double &v : pair)
                v = std::isfinite(v) ? std::fmod(v, 1e12) : 0.0;
            pair[0] = (r.frequencyHz.isEmpty() ? 0.0 : r.frequencyHz.last()) + 1.0 + std::abs(pair[0]);
        }
        r.frequencyHz.append(pair[0]);
        values.append(Complex(pair[1], pair[0]));
    }
    // Arrays as written to the instrument: one value per sweep point.
    if (!values.isEmpty()) {
        r.addArray(QStringLiteral("ED"), 1, 1, values);
        r.addArray(QStringLiteral("ET"), 2, 1, values);
    }
    r.addResidual(QStringLiteral("OPEN 1"), values, values.mid(1), values.isEmpty() ? 0.0 : values.first().real());
    r.fillTermMagnitudes();
    return r;
}

bool measuredNumbers(const uint8_t *data, size_t size)
{
    return size > 1 && (data[1] & 2);
}

int columns(const QByteArray &line)
{
    return line.count(',') + 1;
}

void checkCsv(const QString &path)
{
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    FUZZ_CHECK(all.endsWith('\n'));
    const QList<QByteArray> lines = all.left(all.size() - 1).split('\n');
    for (const QByteArray &line : lines)
        FUZZ_CHECK(columns(line) == columns(lines.first()) && !line.contains('\r') && !line.contains('"'));
}

void checkJson(const QString &path, const CalRecord &r)
{
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isObject());
    const QJsonObject instrument = doc.object().value(QStringLiteral("instrument")).toObject();
    FUZZ_CHECK(instrument.value(QStringLiteral("identity")).toString() == r.instrumentIdentity);
    FUZZ_CHECK(instrument.value(QStringLiteral("serial")).toString() == r.instrumentSerial);
    FUZZ_CHECK(instrument.value(QStringLiteral("host")).toString() == r.host);
    const QJsonObject module = doc.object().value(QStringLiteral("module")).toObject();
    FUZZ_CHECK(module.value(QStringLiteral("identity")).toString() == r.moduleIdentity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A file system in memory where there is one: the writer makes a folder and three files a run.
    static QTemporaryDir scratch(QDir(QStringLiteral("/dev/shm")).exists()
                                     ? QStringLiteral("/dev/shm/fuzz_calrecord-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/fuzz_calrecord-XXXXXX"));
    FUZZ_CHECK(scratch.isValid());
    const CalRecord record = recordFrom(data, size);
    const QString root = QDir(scratch.path()).filePath(QStringLiteral("records"));

    QSet<QString> folders;
    int written = 0;
    for (int k = 0; k < 2; ++k) {
        QString why;
        const QString folder = writeCalRecord(record, root, &why);
        // No identity can keep the record from being written.
        FUZZ_CHECK(!folder.isEmpty() && why.isEmpty());
        ++written;
        const QFileInfo info(folder);
        FUZZ_CHECK(info.isDir() && info.absolutePath() == QFileInfo(root).absoluteFilePath());
        folders.insert(info.fileName());
        const QDir out(folder);
        // Files and folders of its own only, nothing through a link; the Touchstone files of
        // a run's numbers parse.
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo entry(it.next());
            FUZZ_CHECK((entry.isFile() || entry.isDir()) && !entry.isSymLink());
            FUZZ_CHECK(entry.canonicalFilePath().startsWith(info.canonicalFilePath() + QLatin1Char('/')));
            const QString suffix = entry.suffix();
            if (measuredNumbers(data, size) && (suffix == QLatin1String("s1p") || suffix == QLatin1String("s2p"))) {
                QFile f(entry.filePath());
                FUZZ_CHECK(f.open(QIODevice::ReadOnly));
                TouchstoneData parsed;
                QString why;
                const bool parses = parseTouchstone(f.readAll(), suffix == QLatin1String("s2p") ? 2 : 1, &parsed, &why);
                if (!parses)
                    std::fprintf(stderr, "%s: %s\n", qPrintable(entry.filePath()), qPrintable(why));
                FUZZ_CHECK(parses);
            }
        }
        for (const char *name : {"calibration.json", "terms.csv", "verification.csv"})
            FUZZ_CHECK(out.exists(QLatin1String(name)));
        checkJson(out.filePath(QStringLiteral("calibration.json")), record);
        checkCsv(out.filePath(QStringLiteral("terms.csv")));
        checkCsv(out.filePath(QStringLiteral("verification.csv")));
    }
    FUZZ_CHECK(written == 2 && folders.size() == 2); // two runs of one second, two folders
    const QStringList made = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    FUZZ_CHECK(QSet<QString>(made.begin(), made.end()) == folders);
    FUZZ_CHECK(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
          == QStringList{QStringLiteral("records")});
    FUZZ_CHECK(QDir(root).removeRecursively());
    return 0;
}
