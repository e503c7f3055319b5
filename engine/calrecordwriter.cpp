/*
 * Turns one calibration record into a folder of files that is either complete or absent. The JSON
 * and CSV texts are built in memory from the record alone; writeCalRecord then saves them, with
 * the Touchstone data, into a hidden temporary folder under the root and renames that folder to
 * the name derived from time, serial and channel. Array keys are built in one place, so the JSON
 * list and the CSV column headings match. Apart from the file system no state is shared, and
 * errors travel back through an empty return value and the `why` text.
 */
#include "engine/calrecordwriter.h"

#include "engine/coefficientarrays.h"
#include "engine/recordtouchstone.h"
#include "module/diskfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <charconv>
#include <cmath>

namespace {

// Runs of one channel in the same second get a numbered folder each; this many is plenty.
constexpr int kMaxSameNameFolders = 100;
// A serial takes at most this many characters (ASCII, once cleaned) of a folder name, so the
// name stays far below the 255 bytes a file name may have; a longer one is cut, and the start
// of a hash of the whole tells cut serials with the same beginning apart.
constexpr int kMaxSerialNameChars = 64;
constexpr int kSerialHashChars = 8;

// JSON has no NaN or infinity, so a value that is not finite is stored as an explicit null and its
// key stays present.
QJsonValue number(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

QJsonArray intArray(const QVector<int> &values)
{
    QJsonArray a;
    for (int v : values)
        a.append(v);
    return a;
}

QString arrayKey(const CalArray &a)
{
    // All three fields go into one arg() call, so a '%' inside the term is not taken for a
    // placeholder. Term T with indexes 2 and 1 gives "T_2_1".
    return QStringLiteral("%1_%2_%3").arg(a.term, QString::number(a.first), QString::number(a.second));
}

// "OPEN 1" -> "OPEN_1", "THROUGH 1-2" -> "THROUGH_1_2".
QString seriesColumn(const QString &name)
{
    QString c = name;
    // The '+' turns a whole run of other characters into one underscore. No comma, quote or line
    // break can remain, so the CSV heading needs no quoting.
    c.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("_"));
    return c;
}

// Shortest text that reads back as the same double, independent of any locale; frequencies
// in plain decimals (fixed), so that they read as Hz at a glance.
void appendShortest(QByteArray &out, double value, std::chars_format format = std::chars_format::general)
{
    if (!std::isfinite(value)) {
        // Spelled out here because to_chars may write a NaN in other ways, for example with a
        // sign.
        out.append(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return;
    }
    // The shortest fixed text of a double is at most 309 digits, or "0." and 327 after it.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, format);
    if (res.ec == std::errc())
        out.append(buf, int(res.ptr - buf));
}

void appendFrequency(QByteArray &out, double hz)
{
    appendShortest(out, hz, std::chars_format::fixed);
}

// QJsonObject keeps its keys sorted, so the order of the inserts here and in the helpers below
// does not set the order in the file.
QJsonObject instrumentObject(const CalRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("identity"), r.instrumentIdentity);
    o.insert(QStringLiteral("serial"), r.instrumentSerial);
    o.insert(QStringLiteral("transport"), r.transport);
    o.insert(QStringLiteral("host"), r.host);
    o.insert(QStringLiteral("channel"), r.channel);
    o.insert(QStringLiteral("points"), r.points);
    o.insert(QStringLiteral("start_hz"), number(r.startHz));
    o.insert(QStringLiteral("stop_hz"), number(r.stopHz));
    o.insert(QStringLiteral("if_bandwidth_hz"), number(r.ifBandwidthHz));
    o.insert(QStringLiteral("sweep_time_s"), number(r.sweepTimeS));
    return o;
}

QJsonObject moduleObject(const CalRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("identity"), r.moduleIdentity);
    // A negative temperature counts as no reading and becomes null, while 0 is kept as a real
    // value. The end temperature follows the same rule.
    o.insert(QStringLiteral("temperature_c"), r.temperatureC < 0 ? QJsonValue(QJsonValue::Null)
                                                                 : number(r.temperatureC));
    o.insert(QStringLiteral("temperature_stable"), r.temperatureStable);
    o.insert(QStringLiteral("temperature_end_c"), r.temperatureEndC < 0 ? QJsonValue(QJsonValue::Null)
                                                                        : number(r.temperatureEndC));
    o.insert(QStringLiteral("coefficient_set"), r.coefficientSet);
    QJsonArray tables;
    for (const CalTableUse &t : r.tables) {
        QJsonObject e;
        e.insert(QStringLiteral("name"), t.name);
        e.insert(QStringLiteral("rows"), t.rows);
        e.insert(QStringLiteral("from_cache"), t.fromCache);
        tables.append(e);
    }
    o.insert(QStringLiteral("tables"), tables);
    return o;
}

QJsonObject calibrationObject(const CalRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("method"), r.method);
    o.insert(QStringLiteral("method_ports"), intArray(r.methodPorts));
    o.insert(QStringLiteral("requested_ports"), r.requestedPorts);
    QJsonObject modulePorts;
    for (const auto &[instrumentPort, modulePort] : r.modulePorts)
        modulePorts.insert(QString::number(instrumentPort), modulePort);
    o.insert(QStringLiteral("module_ports"), modulePorts);
    QJsonArray arrays;
    for (const CalArray &a : r.arrays)
        arrays.append(arrayKey(a));
    o.insert(QStringLiteral("arrays"), arrays);
    return o;
}

QJsonObject verificationObject(const CalRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("performed"), r.verified);
    o.insert(QStringLiteral("limit"), number(r.verificationLimit));
    QJsonArray items;
    for (const CalVerifiedItem &v : r.verifiedItems) {
        QJsonObject e;
        e.insert(QStringLiteral("name"), v.name);
        e.insert(QStringLiteral("worst_error"), number(v.worstError));
        items.append(e);
    }
    o.insert(QStringLiteral("items"), items);
    return o;
}

} // namespace

QString calRecordFolderName(const CalRecord &record)
{
    const QString whole = record.instrumentSerial.trimmed();
    QString serial = whole;
    // Without a '+' each foreign character becomes its own dash, so the length is kept. Cleaning
    // comes before the length check because only then is one character one byte.
    serial.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("-"));
    if (serial.size() > kMaxSerialNameChars) {
        // The hash covers the trimmed serial before cleaning, so long serials that differ only in
        // replaced characters still get different names. The result has 64 + 1 + 8 = 73
        // characters.
        const QByteArray hash = QCryptographicHash::hash(whole.toUtf8(), QCryptographicHash::Sha256).toHex();
        serial = serial.left(kMaxSerialNameChars) + QLatin1Char('-') + QString::fromLatin1(hash.left(kSerialHashChars));
    }
    if (serial.isEmpty() || serial.startsWith(QLatin1Char('.')))
        serial = QStringLiteral("unknown") + serial;
    return QStringLiteral("%1_%2_CH%3")
        .arg(record.timeUtc.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")), serial,
             QString::number(record.channel));
}

QByteArray calibrationJson(const CalRecord &r)
{
    QJsonObject root;
    QJsonObject program;
    program.insert(QStringLiteral("name"), r.programName);
    program.insert(QStringLiteral("version"), r.programVersion);
    root.insert(QStringLiteral("program"), program);
    root.insert(QStringLiteral("time_utc"), r.timeUtc.toUTC().toString(Qt::ISODateWithMs));
    root.insert(QStringLiteral("instrument"), instrumentObject(r));
    root.insert(QStringLiteral("module"), moduleObject(r));
    root.insert(QStringLiteral("calibration"), calibrationObject(r));
    QJsonObject result;
    result.insert(QStringLiteral("ok"), r.ok);
    result.insert(QStringLiteral("outcome"), r.outcome);
    result.insert(QStringLiteral("message"), r.message);
    result.insert(QStringLiteral("reason"), r.reason);
    result.insert(QStringLiteral("errors"), QJsonArray::fromStringList(r.errors));
    result.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings));
    root.insert(QStringLiteral("result"), result);
    root.insert(QStringLiteral("verification"), verificationObject(r));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// One row per frequency and two columns per array. The frequency list sets the number of rows, so
// array values beyond its end are not written.
QByteArray termsCsv(const CalRecord &r)
{
    QByteArray out("frequency_hz");
    for (const CalArray &a : r.arrays) {
        const QByteArray key = arrayKey(a).toLatin1();
        out += ',' + key + "_re," + key + "_im";
    }
    out += '\n';
    QString number; // the instrument's own text of each value
    for (int i = 0; i < r.frequencyHz.size(); ++i) {
        appendFrequency(out, r.frequencyHz.at(i));
        for (const CalArray &a : r.arrays) {
            if (i >= a.values.size()) {
                // A shorter array still fills its two cells, left empty, or the columns after it
                // would shift to the left.
                out += ",,";
                continue;
            }
            for (double part : {a.values.at(i).real(), a.values.at(i).imag()}) {
                // The helper appends, so without this each cell would also hold the digits of the
                // one before. The variable hides the number() function above within this method.
                number.clear();
                appendCoefficientNumber(number, part);
                out += ',' + number.toLatin1();
            }
        }
        out += '\n';
    }
    return out;
}

// Same row layout as terms.csv, but residuals use the shortest text that reads back exactly
// instead of the instrument's fixed nine decimals.
QByteArray verificationCsv(const CalRecord &r)
{
    QByteArray out("frequency_hz");
    for (const CalSeries &s : r.residuals)
        out += ',' + seriesColumn(s.name).toLatin1();
    out += '\n';
    for (int i = 0; i < r.frequencyHz.size(); ++i) {
        appendFrequency(out, r.frequencyHz.at(i));
        for (const CalSeries &s : r.residuals) {
            // The comma is written before the length check, so a missing value leaves an empty
            // cell, distinct from a measured "nan".
            out += ',';
            if (i < s.values.size())
                appendShortest(out, s.values.at(i));
        }
        out += '\n';
    }
    return out;
}

// `why` must point to a string, since failures are written to it without a check.
QString writeCalRecord(const CalRecord &record, const QString &root, QString *why)
{
    if (!makeFolder(root, why))
        return QString();
    // Written where nothing looks for records, and renamed into place only when every file is
    // whole, so no folder looks complete that is not; removed again on every failure.
    QTemporaryDir partial(QDir(root).filePath(QStringLiteral(".partial-XXXXXX")));
    if (!partial.isValid()) {
        *why = QStringLiteral("cannot create a folder in %1: %2")
                   .arg(QDir::toNativeSeparators(root), partial.errorString());
        return QString();
    }
    const std::pair<const char *, QByteArray> files[] = {
        {"calibration.json", calibrationJson(record)},
        {"terms.csv", termsCsv(record)},
        {"verification.csv", verificationCsv(record)},
    };
    for (const auto &[name, bytes] : files)
        if (!saveFileAtomically(partial.filePath(QLatin1String(name)), bytes, why))
            return QString();
    // These files go into the temporary folder as well, so they appear together with the others or
    // not at all.
    if (!writeRecordTouchstone(record, partial.path(), why))
        return QString();

    const QDir dir(root);
    const QString base = calRecordFolderName(record);
    for (int k = 1; k <= kMaxSameNameFolders; ++k) {
        // The first try uses the plain name, later ones add _2, _3 and so on up to _100. This also
        // separates short serials that clean to the same text, such as "A/B" and "A?B".
        const QString folder = dir.filePath(k == 1 ? base : QStringLiteral("%1_%2").arg(base, QString::number(k)));
        if (QFileInfo::exists(folder))
            continue;
        // Cleared so that an error left by an earlier call is not reported as the reason for this
        // rename.
        errno = 0;
        if (QDir().rename(partial.path(), folder)) {
            // The folder now belongs to the caller under its new name, so the temporary object
            // must give up its clean-up.
            partial.setAutoRemove(false);
            return folder;
        }
        // Saved at once, because the existence check that follows may overwrite errno. If another
        // run has just taken the name, the loop goes on to the next number.
        const int saved = errno;
        if (!QFileInfo::exists(folder)) { // not taken by another run meanwhile: refused
            *why = QStringLiteral("cannot create %1: %2")
                       .arg(QDir::toNativeSeparators(folder), saved ? qt_error_string(saved) : QStringLiteral("refused"));
            return QString();
        }
    }
    *why = QStringLiteral("cannot create %1: %2 folders of that name already")
               .arg(QDir::toNativeSeparators(dir.filePath(base)), QString::number(kMaxSameNameFolders));
    return QString();
}

// Only builds the path, which depends on the application's name as set in Qt. Nothing is created
// until writeCalRecord runs.
QString defaultRecordRoot()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("records"));
}
