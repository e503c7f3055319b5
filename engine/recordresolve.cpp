/*
 * Solves a record's error terms again from its saved standards. resolveRecord() checks the folder
 * and reads terms.csv, solve() works out from the term keys which standards to load and runs the
 * solver on them, and solvedTerm() picks out each result for comparison with the recorded values.
 * The keys and the frequency axis of terms.csv steer all of this, and the two Source objects, for
 * raw readings and reference values, share that axis. With other reference values recordFrom()
 * turns the result into a new record. Failures travel up as false with a text in why.
 */
#include "engine/recordresolve.h"

#include "engine/caljob.h"
#include "engine/calrecordwriter.h"
#include "engine/calrules.h"
#include "engine/coefficientarrays.h"
#include "engine/errorterms.h"
#include "engine/recordtouchstone.h"
#include "engine/touchstone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <algorithm>
#include <cmath>

namespace {

// A record's files are the program's own; anything larger is not one of them.
constexpr qint64 kMaxRecordFileBytes = qint64(1) << 30;
// Frequencies of the record's files are the same doubles written the same way.
constexpr double kSameFrequency = 1e-12;

// solve() hands the traces to solveOnePort in this order, and the words are part of the standards'
// file names.
const char *const kStandards[3] = {"OPEN", "SHORT", "LOAD"};

// A term key taken apart: "ET_2_1" is term ET, first 2 (the receiving port), second 1 (the driving
// port).
struct Key
{
    QString term;
    int first = 0;
    int second = 0;
};

// Both ports must lie from 1 to kSlots - 1, because solve() and solvedTerm() use them as array
// indexes. When it returns false, key may be partly filled.
bool parseKey(const QString &text, Key *key)
{
    const QStringList parts = text.split(QLatin1Char('_'));
    if (parts.size() != 3)
        return false;
    bool ok1 = false, ok2 = false;
    key->term = parts.at(0);
    key->first = parts.at(1).toInt(&ok1);
    key->second = parts.at(2).toInt(&ok2);
    static const QStringList known = {QStringLiteral("ED"), QStringLiteral("ES"), QStringLiteral("ER"),
                                      QStringLiteral("EL"), QStringLiteral("ET"), QStringLiteral("EX")};
    return ok1 && ok2 && known.contains(key->term) && key->first >= 1 && key->first < ErrorTermSet::kSlots && key->second >= 1
        && key->second < ErrorTermSet::kSlots;
}

bool readFile(const QString &path, QByteArray *bytes, QString *why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), f.errorString());
        return false;
    }
    // Checked before readAll(), which takes the whole file into memory.
    if (f.size() > kMaxRecordFileBytes) {
        *why = QStringLiteral("%1 is larger than a record's file").arg(QDir::toNativeSeparators(path));
        return false;
    }
    *bytes = f.readAll();
    return true;
}

// Each trace in values runs parallel to hz: its point i belongs to frequency i.
struct Terms
{
    FrequencyAxis hz;
    QStringList keys; // in the file's order
    QMap<QString, Trace> values;
};

// Takes the terms from the header, a real and an imaginary column for each, then appends one point
// to every trace per data line. On failure t may hold the lines read so far and must not be used.
bool readTermsCsv(const QString &path, Terms *t, QString *why)
{
    QByteArray bytes;
    if (!readFile(path, &bytes, why))
        return false;
    const QList<QByteArray> lines = bytes.split('\n');
    const QList<QByteArray> header = lines.value(0).trimmed().split(',');
    // One frequency column and two per term make an odd count: four terms give nine columns.
    if (header.value(0) != "frequency_hz" || header.size() % 2 != 1) {
        *why = QStringLiteral("terms.csv has no header of frequency and terms");
        return false;
    }
    for (int c = 1; c + 1 < header.size(); c += 2) {
        // Keeps the first three parts of the column name: "ED_1_1_re" becomes "ED_1_1".
        const QString key = QString::fromLatin1(header.at(c)).section(QLatin1Char('_'), 0, 2);
        if (!header.at(c).endsWith("_re") || !header.at(c + 1).endsWith("_im")) {
            *why = QStringLiteral("terms.csv column %1 is not a term's real part").arg(c + 1);
            return false;
        }
        t->keys << key;
    }
    for (int i = 1; i < lines.size(); ++i) {
        // Trimming drops a carriage return too, and the empty piece after the last newline is
        // skipped.
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const QList<QByteArray> cells = line.split(',');
        if (cells.size() != header.size()) {
            *why = QStringLiteral("terms.csv line %1 holds %2 cells, not %3")
                .arg(QString::number(i + 1), QString::number(cells.size()), QString::number(header.size()));
            return false;
        }
        bool ok = false;
        t->hz << cells.at(0).toDouble(&ok);
        // Cell 0 is the frequency, so term k sits in cells 1 + 2k and 2 + 2k: the second term (k =
        // 1) is read from cells 3 and 4. A bad frequency or term cell clears ok, which ends the
        // loop and fails the line.
        for (int k = 0; ok && k < t->keys.size(); ++k) {
            bool okRe = false, okIm = false;
            const double re = cells.at(1 + 2 * k).toDouble(&okRe);
            const double im = cells.at(2 + 2 * k).toDouble(&okIm);
            ok = okRe && okIm;
            t->values[t->keys.at(k)].append(Complex(re, im));
        }
        if (!ok) {
            *why = QStringLiteral("terms.csv line %1 holds a cell that is not a number").arg(i + 1);
            return false;
        }
    }
    return true;
}

// Where the standards' files are read from, and onto which axis.
class Source
{
public:
    // The axis is held by reference, so it must outlive the Source; resolveRecord() passes
    // recorded.hz for both of its sources.
    Source(const QString &folder, const FrequencyAxis &axis, bool onAxis)
        : folder(folder), axis(axis), onAxis(onAxis)
    {
    }

    // The file's columns on the record's axis: the record's own files must be on it; other
    // reference values are interpolated onto it and must cover it.
    bool load(const QString &name, int ports, QVector<Trace> *columns, QString *why) const
    {
        const QString path = QDir(folder).filePath(name);
        QByteArray bytes;
        TouchstoneData data;
        if (!readFile(path, &bytes, why))
            return false;
        if (!parseTouchstone(bytes, ports, &data, why)) {
            *why = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), *why);
            return false;
        }
        if (onAxis) {
            bool same = data.hz.size() == axis.size();
            // The tolerance grows with the frequency above 1 Hz: at 1 GHz two values may differ by
            // 0.001 Hz.
            for (int i = 0; same && i < axis.size(); ++i)
                same = std::abs(data.hz.at(i) - axis.at(i)) <= kSameFrequency * std::max(1.0, axis.at(i));
            if (!same) {
                *why = QStringLiteral("%1 is not on the record's frequencies").arg(QDir::toNativeSeparators(path));
                return false;
            }
            *columns = data.columns;
            return true;
        }
        // Only rounding is forgiven at the two ends; a file that stops short of the sweep is
        // refused, not extrapolated.
        if (data.hz.first() > axis.first() * (1 + kSameFrequency) || data.hz.last() < axis.last() * (1 - kSameFrequency)) {
            *why = QStringLiteral("%1 covers %2-%3 Hz, not the sweep's %4-%5 Hz")
                       .arg(QDir::toNativeSeparators(path), QString::number(data.hz.first()),
                            QString::number(data.hz.last()), QString::number(axis.first()),
                            QString::number(axis.last()));
            return false;
        }
        // The interpolation takes a table whose rows hold the frequency and then the real and
        // imaginary part of each column, so a two-port file's four columns give rows of nine
        // numbers. The index c below counts complex columns, not the numbers in a row.
        CoefTable table;
        for (int i = 0; i < data.hz.size(); ++i) {
            CoefRow row{data.hz.at(i)};
            for (const Trace &c : data.columns)
                row << c.at(i).real() << c.at(i).imag();
            table << row;
        }
        columns->clear();
        for (int c = 0; c < data.columns.size(); ++c)
            columns->append(interpolateCoefficients(table, axis, c));
        return true;
    }

    // Public because solve() looks in it to learn under which port order a through was saved.
    QString folder;

private:
    const FrequencyAxis &axis;
    bool onAxis;
};

// What solve() hands back: the terms, and the standards they came from, which recordFrom() puts
// into the new record.
struct Solved
{
    ErrorTermSet terms;
    QMap<QString, Trace> response; // ET keys of a transmission measured alone
    QVector<CalStandardData> standards;
};

// Works out the measurements from the term keys alone: ports from ED, through pairs from EL, and
// single transmissions from ET keys without an EL of the same ports. Each group is then loaded and
// solved in that order, and the first failure ends the run with its text in why.
bool solve(const Terms &recorded, const Source &raw, const Source &reference, Solved *s, QString *why)
{
    QVector<int> onePorts;
    QVector<QPair<int, int>> pairs;
    QVector<Key> responses;
    for (const QString &text : recorded.keys) {
        Key k;
        if (!parseKey(text, &k)) {
            *why = QStringLiteral("terms.csv names a term '%1' of no known form").arg(text);
            return false;
        }
        // Keys ED_1_1, ED_2_2, EL_2_1, EL_1_2, ET_2_1 and ET_1_2 give ports 1 and 2 and the one
        // pair (2, 1): EL_1_2 is the same pair turned round, and both ET keys have their EL. An
        // ET_3_1 without EL_3_1 would be a response.
        if (k.term == QLatin1String("ED") && k.first == k.second)
            onePorts << k.first;
        else if (k.term == QLatin1String("EL") && k.first != k.second
                 && !pairs.contains(qMakePair(k.second, k.first)))
            pairs << qMakePair(k.first, k.second);
        else if (k.term == QLatin1String("ET")
                 && !recorded.keys.contains(
                     QStringLiteral("EL_%1_%2").arg(QString::number(k.first), QString::number(k.second))))
            responses << k;
    }
    const int points = recorded.hz.size();
    // The one-port terms come first, so that s->terms already holds them when it is passed to
    // solveThroughPair below.
    for (int p : onePorts) {
        QVector<Trace> m, r;
        for (const char *standard : kStandards) {
            CalStandardData d{QStringLiteral("P%1_%2").arg(QString::number(p), QLatin1String(standard)), p, 0, {}, {}};
            // The name comes from standardFileName(), as when the record was written; with second
            // port 0 and a single column it ends in ".s1p".
            const QString file = standardFileName(CalStandardData{d.name, p, 0, {Trace()}, {}});
            if (!raw.load(file, 1, &d.raw, why) || !reference.load(file, 1, &d.reference, why))
                return false;
            m << d.raw.first();
            r << d.reference.first();
            s->standards << d;
        }
        // The three terms are solved straight into the port's slots, with raw traces first and
        // reference traces after them, both in the order of kStandards.
        if (!solveOnePort(m[0], m[1], m[2], r[0], r[1], r[2], s->terms.ED[p], s->terms.ES[p], s->terms.ER[p])) {
            *why = QStringLiteral("port %1 does not solve").arg(p);
            return false;
        }
    }
    // The pair is copied, so swapping a and b leaves the list alone. The order in a pair follows
    // the EL key met first, not the cabling: (2, 1) looks for P21_THROUGH.s2p and, if that is not
    // there, turns to P12_THROUGH. From then on a is port 1 of the file.
    for (auto [a, b] : pairs) {
        QString name = QStringLiteral("P%1%2_THROUGH").arg(QString::number(a), QString::number(b));
        if (!QFileInfo::exists(QDir(raw.folder).filePath(name + QStringLiteral(".s2p")))) {
            std::swap(a, b);
            name = QStringLiteral("P%1%2_THROUGH").arg(QString::number(a), QString::number(b));
        }
        CalStandardData d{name, a, b, {}, {}};
        if (!raw.load(name + QStringLiteral(".s2p"), 2, &d.raw, why)
            || !reference.load(name + QStringLiteral(".s2p"), 2, &d.reference, why))
            return false;
        // The same row layout as in Source::load(), here with the reference values already on the
        // record's axis.
        CoefTable table;
        for (int i = 0; i < points; ++i) {
            CoefRow row{recorded.hz.at(i)};
            for (const Trace &c : d.reference)
                row << c.at(i).real() << c.at(i).imag();
            table << row;
        }
        const ThroughParameters t = throughParameters(table, recorded.hz, points);
        s->standards << d;
        if (!solveThroughPair(a, b, {d.raw[0], d.raw[1], d.raw[2], d.raw[3]}, t, s->terms)) {
            *why = QStringLiteral("the through %1-%2 does not solve").arg(QString::number(a), QString::number(b));
            return false;
        }
    }
    // For ET_2_1 this is P12_THROUGH with port 1 driving and port 2 receiving. The one empty trace
    // makes standardFileName() choose the single-transmission form, P12_THROUGH_S21.s1p; load()
    // then replaces it with the real reading.
    for (const Key &k : responses) {
        // ET_i_j: into port i from port j, measured with the through j-i.
        CalStandardData d{QStringLiteral("P%1%2_THROUGH").arg(QString::number(k.second), QString::number(k.first)),
                          k.second, k.first, {Trace()}, {}};
        const QString file = standardFileName(d);
        if (!raw.load(file, 1, &d.raw, why) || !reference.load(file, 1, &d.reference, why))
            return false;
        const QString term = QStringLiteral("ET_%1_%2").arg(QString::number(k.first), QString::number(k.second));
        responseTracking(d.raw.first(), d.reference.first(), s->response[term]);
        s->standards << d;
    }
    return true;
}

// Expects a key that solve() has accepted, which is why the result of parseKey() is not looked at.
// The responses are asked first, since they are kept outside the ErrorTermSet. A term the solver
// left empty comes back as an empty trace.
Trace solvedTerm(const Solved &s, const QString &text)
{
    if (s.response.contains(text))
        return s.response.value(text);
    Key k;
    parseKey(text, &k);
    const ErrorTermSet &t = s.terms;
    if (k.term == QLatin1String("ED"))
        return t.ED[k.first];
    if (k.term == QLatin1String("ES"))
        return t.ES[k.first];
    if (k.term == QLatin1String("ER"))
        return t.ER[k.first];
    if (k.term == QLatin1String("EL"))
        return t.EL[k.first][k.second];
    if (k.term == QLatin1String("ET"))
        return t.ET[k.first][k.second];
    if (k.term == QLatin1String("EX"))
        return t.EX[k.first][k.second];
    return Trace();
}

// The difference is absolute while the recorded value b is at most 1 in magnitude and relative
// above that: 2e-8 off a value of 4 counts as 5e-9. Traces of unequal length, such as an empty one
// against a recorded one, give infinity, which fails any tolerance.
double worstDifference(const Trace &a, const Trace &b)
{
    if (a.size() != b.size())
        return HUGE_VAL;
    double worst = 0;
    for (int i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a.at(i) - b.at(i)) / std::max(1.0, std::abs(b.at(i))));
    return worst;
}

// An infinite difference comes from a length mismatch in worstDifference(), so it is shown in
// words.
QString shortNumber(double v)
{
    return std::isfinite(v) ? QString::number(v, 'e', 1) : QStringLiteral("(no such term)");
}

// Instrument, module and method are carried over from the first record's calibration.json, while
// the arrays, standards and frequencies come from the new solution. A field absent from the JSON
// becomes an empty text or 0.
CalRecord recordFrom(const QJsonObject &json, const Terms &recorded, const Solved &solved,
                     const QString &folder, const QString &other)
{
    CalRecord r = startRecord(CalJob());
    const QJsonObject instrument = json.value(QStringLiteral("instrument")).toObject();
    const QJsonObject module = json.value(QStringLiteral("module")).toObject();
    const QJsonObject calibration = json.value(QStringLiteral("calibration")).toObject();
    r.instrumentIdentity = instrument.value(QStringLiteral("identity")).toString();
    r.instrumentSerial = instrument.value(QStringLiteral("serial")).toString();
    r.transport = instrument.value(QStringLiteral("transport")).toString();
    r.host = instrument.value(QStringLiteral("host")).toString();
    r.channel = instrument.value(QStringLiteral("channel")).toInt();
    // Counted from the rows of terms.csv, so it matches the length of the frequency axis stored
    // below.
    r.points = recorded.hz.size();
    r.startHz = instrument.value(QStringLiteral("start_hz")).toDouble();
    r.stopHz = instrument.value(QStringLiteral("stop_hz")).toDouble();
    r.ifBandwidthHz = instrument.value(QStringLiteral("if_bandwidth_hz")).toDouble();
    r.sweepTimeS = instrument.value(QStringLiteral("sweep_time_s")).toDouble();
    r.moduleIdentity = module.value(QStringLiteral("identity")).toString();
    // Names the folder of the other reference values, in place of the set the first run used.
    r.coefficientSet = QDir::toNativeSeparators(QFileInfo(other).absoluteFilePath());
    r.method = calibration.value(QStringLiteral("method")).toString();
    for (const QJsonValue &v : calibration.value(QStringLiteral("method_ports")).toArray())
        r.methodPorts << v.toInt();
    r.requestedPorts = calibration.value(QStringLiteral("requested_ports")).toString();
    for (const QString &text : recorded.keys) {
        Key k;
        parseKey(text, &k);
        r.addArray(k.term, k.first, k.second, solvedTerm(solved, text));
    }
    r.standards = solved.standards;
    r.frequencyHz = recorded.hz;
    r.outcome = QStringLiteral("resolved");
    r.message = QStringLiteral("re-solved from %1 with the reference values in %2; written to no instrument")
                    .arg(QDir::toNativeSeparators(QFileInfo(folder).absoluteFilePath()), r.coefficientSet);
    r.fillTermMagnitudes();
    return r;
}

} // namespace

// Every return before the solving leaves the status at its default, NotARecord; from there on it
// is Agree or Differ. The lines are filled in on failure as well, so the caller can print them in
// each case.
ResolveOutcome resolveRecord(const QString &folder, const QString &otherReferences)
{
    ResolveOutcome out;
    const QDir dir(folder);
    QString why;
    QByteArray jsonBytes;
    if (!readFile(dir.filePath(QStringLiteral("calibration.json")), &jsonBytes, &why)) {
        out.lines << QStringLiteral("%1 is no calibration record (%2)").arg(QDir::toNativeSeparators(folder), why);
        return out;
    }
    const QJsonObject json = QJsonDocument::fromJson(jsonBytes).object();
    Terms recorded;
    // Text that is not valid JSON parses to an empty object and so ends here too.
    if (!json.value(QStringLiteral("calibration")).isObject()) {
        out.lines << QStringLiteral("%1 is no calibration record (calibration.json is not one)").arg(QDir::toNativeSeparators(folder));
        return out;
    }
    if (!readTermsCsv(dir.filePath(QStringLiteral("terms.csv")), &recorded, &why)) {
        out.lines << QStringLiteral("%1 is no calibration record (%2)").arg(QDir::toNativeSeparators(folder), why);
        return out;
    }
    if (recorded.keys.isEmpty() || recorded.hz.isEmpty()) {
        out.lines << QStringLiteral("%1 holds no terms to solve again: the run wrote none").arg(QDir::toNativeSeparators(folder));
        return out;
    }

    const bool other = !otherReferences.isEmpty();
    // Raw readings must always lie on the record's axis; the reference values need to only when
    // they are the record's own, and are interpolated otherwise.
    const Source raw(dir.filePath(QStringLiteral("raw")), recorded.hz, true);
    const Source reference(other ? otherReferences : dir.filePath(QStringLiteral("reference")), recorded.hz, !other);
    Solved solved;
    if (!solve(recorded, raw, reference, &solved, &why)) {
        out.status = ResolveOutcome::Differ;
        out.lines << QStringLiteral("cannot solve the record again: %1").arg(why);
        return out;
    }

    double worst = 0;
    QString worstKey;
    for (const QString &key : recorded.keys) {
        const double d = worstDifference(solvedTerm(solved, key), recorded.values.value(key));
        out.lines << QStringLiteral("  %1  worst difference %2").arg(key, shortNumber(d));
        // Only a larger difference replaces the worst, so among equal ones the first key in the
        // file's order is named.
        if (!(d <= worst)) {
            worst = d;
            worstKey = key;
        }
    }
    // Here the differences show how far the new reference values move the terms, so they are
    // reported and not held against the tolerance.
    if (other) {
        const CalRecord record = recordFrom(json, recorded, solved, folder, otherReferences);
        // The new folder goes into the parent of the record. path() merely cuts off the last part,
        // so the path is made absolute and cleaned first.
        out.newFolder = writeCalRecord(record, QFileInfo(QDir::cleanPath(dir.absolutePath())).path(), &why);
        if (out.newFolder.isEmpty()) {
            out.status = ResolveOutcome::Differ;
            out.lines << QStringLiteral("the new terms were not written: %1").arg(why);
        } else {
            // In this branch Agree means that the new record was written, and Differ that it was
            // not.
            out.status = ResolveOutcome::Agree;
            out.lines << QStringLiteral("new terms (largest change %1, in %2) written to %3")
                             .arg(shortNumber(worst), worstKey, QDir::toNativeSeparators(out.newFolder));
        }
        return out;
    }
    const bool agree = worst <= kResolveTolerance;
    out.status = agree ? ResolveOutcome::Agree : ResolveOutcome::Differ;
    out.lines << (agree ? QStringLiteral("the record's terms agree with its standards (worst difference %1)").arg(shortNumber(worst))
                        : QStringLiteral("the record's terms do not follow from its standards (worst difference %1, in %2)")
                              .arg(shortNumber(worst), worstKey));
    return out;
}
