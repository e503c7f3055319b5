/*
 * Writes a record's standards and error terms as Touchstone files, with a readme that explains the
 * folder. writeRecordTouchstone() runs the steps through one Writer, which holds the record, the
 * target folder and the error text, and stops at the first failure. The raw and reference
 * standards come first, then the terms. Among the terms, the files per port must precede the pair
 * folders, which link to them instead of storing the same values again.
 */
#include "engine/recordtouchstone.h"

#include "engine/touchstone.h"
#include "module/diskfile.h"

#include <QDir>

#include <filesystem>
#include <system_error>

const char *const kOnePortTermNames[3] = {"directivity", "source match", "reflection tracking"};

namespace {

// Index k here and in kOnePortTermNames is the same term, so the two arrays must keep one order.
const char *const kOnePortTerms[3] = {"ED", "ES", "ER"};
// The pair terms of one direction: scikit-rf's name and ours (receiving port first).
const char *const kPairTermNames[3] = {"transmission tracking", "load match", "isolation"};
// Runs parallel to kPairTermNames in the same way.
const char *const kPairTerms[3] = {"ET", "EL", "EX"};

// The pointer leads into r.arrays itself, so it holds only while the record is not changed; null
// when the record has no such term.
const CalArray *findArray(const CalRecord &r, const QString &term, int first, int second)
{
    for (const CalArray &a : r.arrays)
        if (a.term == term && a.first == first && a.second == second)
            return &a;
    return nullptr;
}

class Writer
{
public:
    Writer(const CalRecord &r, const QString &folder, QString *why) : r(r), root(folder), why(why) {}

    // Makes the subfolders of the path as needed. The number of columns must suit the extension in
    // path: one for ".s1p", four for ".s2p".
    bool file(const QString &path, const QString &what, const QVector<Trace> &columns)
    {
        const QStringList comments = {
            QStringLiteral("Quellix-Asst calibration record: ") + what,
            QStringLiteral("instrument: ") + r.instrumentIdentity,
            QStringLiteral("module: ") + r.moduleIdentity,
            QStringLiteral("time: ") + r.timeUtc.toUTC().toString(Qt::ISODateWithMs),
        };
        const QString full = root.filePath(path);
        // One file at a time: a large sweep is never held as text whole.
        return makeFolder(QFileInfo(full).path(), why)
            && saveFileAtomically(full, touchstoneText(comments, TouchstoneData{r.frequencyHz, columns}), why);
    }

    // The same file under a second name; its bytes once on disk where the system allows.
    bool same(const QString &existing, const QString &path, const QString &what, const Trace &values)
    {
        const QString full = root.filePath(path);
        if (!makeFolder(QFileInfo(full).path(), why))
            return false;
        std::error_code ec;
        // Needs the first file on disk already. A linked file shows the first one's comment lines,
        // as both names share the same bytes; what and values serve only when linking fails, for
        // instance on a file system without hard links or when the name is already taken, and a
        // separate file is written.
        std::filesystem::create_hard_link(QFile::encodeName(root.filePath(existing)).toStdString(),
                                          QFile::encodeName(full).toStdString(), ec);
        return !ec || file(path, what, {values});
    }

    const CalRecord &r;
    const QDir root;
    QString *why;
};

// Each standard gets the same file name under raw/ and reference/, which lets resolveRecord() load
// the two as a pair.
bool writeStandards(Writer &w)
{
    for (const CalStandardData &s : w.r.standards) {
        const QString name = standardFileName(s);
        const QString where = s.secondPort == 0
            ? QStringLiteral("port %1").arg(s.port)
            : QStringLiteral("ports %1-%2 (port 1 of the file is instrument port %1)")
                .arg(QString::number(s.port), QString::number(s.secondPort));
        if (!w.file(QStringLiteral("raw/") + name,
                    QStringLiteral("raw (uncorrected) reading of %1 at %2, as measured").arg(s.name, where), s.raw)
            || !w.file(QStringLiteral("reference/") + name,
                       QStringLiteral("the module's reference values of %1 at %2 on the sweep").arg(s.name, where),
                       s.reference))
            return false;
    }
    return true;
}

// Writes the one-port terms of each port that has an ED array, then a folder of up to twelve terms
// for each full through, and last the ET terms that found no place in such a folder.
bool writeTerms(Writer &w)
{
    const CalRecord &r = w.r;
    QVector<int> ports;
    for (const CalArray &a : r.arrays)
        if (a.term == QLatin1String("ED"))
            ports << a.first;
    for (int p : ports)
        for (int k = 0; k < 3; ++k)
            if (const CalArray *a = findArray(r, QLatin1String(kOnePortTerms[k]), p, p))
                if (!w.file(QStringLiteral("terms/port%1/%2.s1p").arg(QString::number(p),
                                                                      QLatin1String(kOnePortTermNames[k])),
                            QStringLiteral("%1_%2_%2 (%3 of port %2) as written to the instrument")
                                .arg(QLatin1String(kOnePortTerms[k]), QString::number(p),
                                     QLatin1String(kOnePortTermNames[k])),
                            {a->values}))
                    return false;

    // The arrays already written to a pair folder, by address, so that the last loop can leave
    // them out.
    QVector<const CalArray *> inPairFolder;
    for (const CalStandardData &s : r.standards) {
        const int a = s.port;
        const int b = s.secondPort;
        // Only a through with all four raw columns, between two ports that both have one-port
        // terms, gets a folder; reflection standards and single transmissions are passed over.
        if (b == 0 || s.raw.size() != 4 || !ports.contains(a) || !ports.contains(b))
            continue;
        const QString folder = QStringLiteral("terms/%1-%2/").arg(QString::number(a), QString::number(b));
        // For the through 1-2, forward drives port 1 and receives at port 2, so it takes ED_1_1,
        // ES_1_1 and ER_1_1 with ET_2_1, EL_2_1 and EX_2_1. Reverse takes the same terms with the
        // ports exchanged.
        for (const auto &[direction, drive, receive] : {std::make_tuple("forward", a, b), std::make_tuple("reverse", b, a)}) {
            for (int k = 0; k < 3; ++k) {
                // When it is found, its port file exists, because the loop above wrote it. A term
                // the record lacks is skipped and is no error.
                const CalArray *one = findArray(r, QLatin1String(kOnePortTerms[k]), drive, drive);
                const QString name = QStringLiteral("%1 %2").arg(QLatin1String(direction), QLatin1String(kOnePortTermNames[k]));
                if (one && !w.same(QStringLiteral("terms/port%1/%2.s1p")
                                       .arg(QString::number(drive), QLatin1String(kOnePortTermNames[k])),
                                   folder + name + QStringLiteral(".s1p"),
                                   QStringLiteral("%1_%2_%2 (%3 of ports %4-%5)")
                                       .arg(QLatin1String(kOnePortTerms[k]), QString::number(drive), name,
                                            QString::number(a), QString::number(b)),
                                   one->values))
                    return false;
                const CalArray *pair = findArray(r, QLatin1String(kPairTerms[k]), receive, drive);
                const QString pairName = QStringLiteral("%1 %2").arg(QLatin1String(direction), QLatin1String(kPairTermNames[k]));
                if (pair) {
                    inPairFolder << pair;
                    if (!w.file(folder + pairName + QStringLiteral(".s1p"),
                                QStringLiteral("%1_%2_%3 (%4 of ports %5-%6) as written to the instrument")
                                    .arg(QLatin1String(kPairTerms[k]), QString::number(receive), QString::number(drive),
                                         pairName, QString::number(a), QString::number(b)),
                                {pair->values}))
                        return false;
                }
            }
        }
    }
    // Comparing addresses works because findArray() returned pointers to these same elements.
    for (const CalArray &a : r.arrays)
        if (a.term == QLatin1String("ET") && !inPairFolder.contains(&a)
            && !w.file(QStringLiteral("terms/ET_%1_%2.s1p").arg(QString::number(a.first), QString::number(a.second)),
                       QStringLiteral("ET_%1_%2 (transmission tracking into port %1 from port %2) as written "
                                      "to the instrument")
                           .arg(QString::number(a.first), QString::number(a.second)),
                       {a.values}))
            return false;
    return true;
}

// The paths and file names in this text are typed by hand, so a change in writeStandards(),
// writeTerms(), standardFileName() or the term names must be repeated here.
QByteArray readmeText()
{
    return QByteArrayLiteral(
        "Quellix-Asst calibration record\n"
        "\n"
        "calibration.json   what the run was and did (instrument, module, sweep, tables, result)\n"
        "terms.csv          the error-term arrays exactly as written to the instrument\n"
        "verification.csv   |measured - reference| of every verified standard and through\n"
        "raw/               every standard as measured, uncorrected (Touchstone: Hz, RI, 50 ohm):\n"
        "                   P<p>_OPEN/SHORT/LOAD.s1p per port, P<a><b>_THROUGH.s2p per through\n"
        "                   (file port 1 is instrument port a), or P<a><b>_THROUGH_S<b><a>.s1p\n"
        "                   where only the transmission was measured\n"
        "reference/         the module's factory values of the same standards on the sweep\n"
        "terms/port<p>/     the one-port terms of port p, under scikit-rf's names\n"
        "terms/<a>-<b>/     the twelve terms of ports a and b (forward: port a drives)\n"
        "terms/ET_<i>_<j>.s1p  a response (transmission tracking) term, i receiving, j driving\n"
        "\n"
        "The terms in scikit-rf:\n"
        "\n"
        "    import skrf\n"
        "    from skrf.calibration import OnePort, TwelveTerm\n"
        "    cal = TwelveTerm.from_coefs_ntwks(skrf.read_all('terms/1-2'))\n"
        "    corrected = cal.apply_cal(skrf.Network('my_device_raw.s2p'))\n"
        "    port1 = OnePort.from_coefs_ntwks(skrf.read_all('terms/port1'))\n"
        "\n"
        "Solved again from the raw standards and the module's values (2-port, ports 1 and 2):\n"
        "\n"
        "    import skrf\n"
        "    from skrf.calibration import TwelveTerm\n"
        "    def pair(name1, name2, folder):\n"
        "        a, b = skrf.Network(f'{folder}/{name1}.s1p'), skrf.Network(f'{folder}/{name2}.s1p')\n"
        "        return skrf.two_port_reflect(a, b)\n"
        "    measured = [pair(f'P1_{s}', f'P2_{s}', 'raw') for s in ('OPEN', 'SHORT', 'LOAD')]\n"
        "    ideals = [pair(f'P1_{s}', f'P2_{s}', 'reference') for s in ('OPEN', 'SHORT', 'LOAD')]\n"
        "    measured.append(skrf.Network('raw/P12_THROUGH.s2p'))\n"
        "    ideals.append(skrf.Network('reference/P12_THROUGH.s2p'))\n"
        "    cal = TwelveTerm(measured, ideals, n_thrus=1)   # the through is not flush\n"
        "    cal.run()\n"
        "\n"
        "quellix-asst --resolve FOLDER solves the record again with the program's own solver and\n"
        "compares the result with terms.csv (exit 0: they agree to rounding; 1: they do not).\n");
}

} // namespace

// The number of raw columns decides first, then the second port. P12_THROUGH from port 1 to port 2
// becomes P12_THROUGH.s2p with four columns and P12_THROUGH_S21.s1p with one, receiving port
// first. The record solver finds its files by these names, so changing them would cut it off from
// records already written.
QString standardFileName(const CalStandardData &s)
{
    if (s.raw.size() == 4)
        return s.name + QStringLiteral(".s2p");
    if (s.secondPort != 0)
        return QStringLiteral("%1_S%2%3.s1p").arg(s.name, QString::number(s.secondPort), QString::number(s.port));
    return s.name + QStringLiteral(".s1p");
}

// On failure why holds the reason and the files written until then stay in the folder. The readme
// is written only once all the others have succeeded.
bool writeRecordTouchstone(const CalRecord &record, const QString &folder, QString *why)
{
    Writer w(record, folder, why);
    return writeStandards(w) && writeTerms(w)
        && saveFileAtomically(QDir(folder).filePath(QStringLiteral("README.txt")), readmeText(), why);
}
