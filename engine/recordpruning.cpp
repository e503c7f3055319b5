/*
 * Deletes old record folders by age and by count, while sparing the newest one of each channel.
 * pruneCalRecords() walks the list from recordFolders(), which must be sorted newest first,
 * because a folder's position there is its rank for the count limit and tells which record of a
 * channel is the newest. removeRecord() then deletes a folder, or leaves a reason for the result.
 */
#include "engine/recordpruning.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QVector>

#include <algorithm>

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;
const char *const kRecordFiles[] = {"calibration.json", "terms.csv", "verification.csv"};

struct RecordFolder
{
    QString name;
    QDateTime timeUtc;
    QString channelKey; // serial and channel: the instrument channel the run calibrated
    int sameSecond = 1; // 2, 3 ... for later runs of the same second
};

// An absent, non-numeric or negative value gives the fallback; 0 passes, since it turns a limit
// off.
int nonNegativeSetting(const QSettings &settings, const char *key, int fallback)
{
    bool ok = false;
    const int value = settings.value(QLatin1String(key)).toInt(&ok);
    return ok && value >= 0 ? value : fallback;
}

QVector<RecordFolder> recordFolders(const QDir &root)
{
    // "<time>_SN42_CH1_2" gives the channel key "SN42_CH1" and sameSecond 2; without the last
    // suffix sameSecond is 1.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{8}T\\d{6}Z)_(.*_CH\\d+)(?:_(\\d+))?$"));
    QVector<RecordFolder> folders;
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : names) {
        const QRegularExpressionMatch m = pattern.match(name);
        if (!m.hasMatch() || !QFile::exists(root.filePath(name + QStringLiteral("/calibration.json"))))
            continue;
        QDateTime time = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        if (!time.isValid())
            continue;
        // The parsed time counts as local until this line; the digits stay as they are and are
        // only declared to be UTC, or ages would be off by the local offset.
        time.setTimeSpec(Qt::UTC);
        folders.append({name, time, m.captured(2), m.captured(3).isEmpty() ? 1 : m.captured(3).toInt()});
    }
    // Newest first, and within one second the higher suffix counts as newer.
    std::sort(folders.begin(), folders.end(), [](const RecordFolder &a, const RecordFolder &b) {
        return a.timeUtc != b.timeUtc ? a.timeUtc > b.timeUtc : a.sameSecond > b.sameSecond;
    });
    return folders;
}

bool removeRecord(const QDir &root, const QString &name, QString *why)
{
    QDir folder(root.filePath(name));
    QStringList own;
    for (const char *file : kRecordFiles)
        own << QLatin1String(file);
    // Hidden and system entries are listed too, so that the check below sees whatever would keep
    // rmdir from working. It runs over all entries before the first deletion, so a folder with a
    // foreign entry loses nothing.
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!own.contains(entry)) {
            *why = QStringLiteral("%1 holds %2").arg(QDir::toNativeSeparators(folder.path()), entry);
            return false;
        }
    }
    for (const QString &entry : entries) {
        QFile f(folder.filePath(entry));
        if (!f.remove()) {
            *why = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(f.fileName()), f.errorString());
            return false;
        }
    }
    if (!root.rmdir(name)) {
        *why = QStringLiteral("%1 could not be removed").arg(QDir::toNativeSeparators(folder.path()));
        return false;
    }
    return true;
}

} // namespace

RecordRetention recordRetentionSetting()
{
    const QSettings settings;
    RecordRetention r;
    r.keepDays = nonNegativeSetting(settings, "record/keepDays", RecordRetention::kDefaultKeepDays);
    r.keepRuns = nonNegativeSetting(settings, "record/keepRuns", RecordRetention::kDefaultKeepRuns);
    return r;
}

QString retentionText(const RecordRetention &retention)
{
    QStringList limits;
    if (retention.keepDays > 0)
        limits << QStringLiteral("older than %1 days").arg(retention.keepDays);
    if (retention.keepRuns > 0)
        limits << QStringLiteral("beyond the newest %1").arg(retention.keepRuns);
    return limits.join(QStringLiteral(" or "));
}

PruneResult pruneCalRecords(const QString &root, const RecordRetention &retention,
                            const QDateTime &nowUtc)
{
    PruneResult result;
    if (retention.keepDays <= 0 && retention.keepRuns <= 0)
        return result;
    const QDir dir(root);
    const QVector<RecordFolder> folders = recordFolders(dir);
    QSet<QString> channelsSeen;
    for (int rank = 0; rank < folders.size(); ++rank) {
        const RecordFolder &f = folders.at(rank);
        // In newest-first order the first record met of a channel is its newest. It is spared, yet
        // still takes up a rank.
        const bool newestOfChannel = !channelsSeen.contains(f.channelKey);
        channelsSeen.insert(f.channelKey);
        // Ranks count across all channels: with keepRuns 500, ranks 0 to 499 are within the limit.
        const bool tooMany = retention.keepRuns > 0 && rank >= retention.keepRuns;
        // The age must exceed the limit: at 31 days, a record of exactly 2678400 seconds stays.
        const bool tooOld = retention.keepDays > 0
            && f.timeUtc.secsTo(nowUtc) > qint64(retention.keepDays) * kSecondsPerDay;
        if (newestOfChannel || (!tooMany && !tooOld))
            continue;
        QString why;
        if (removeRecord(dir, f.name, &why)) {
            ++result.removed;
        } else if (result.problems++ == 0) {
            // Only the first failure's reason is kept; later ones just raise the count, and
            // pruning goes on.
            result.problem = why;
        }
    }
    return result;
}
