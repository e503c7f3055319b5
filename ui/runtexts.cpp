/*
 * Turns the outcome of a calibration run into what the window shows: a verdict, a coloured result
 * word and a line-by-line account. The run reports in English, so the code here compares and
 * filters those raw texts first and passes them through runText only when a line is built. The
 * result word rests on runVerdict, which together with the details asks itemCalibrated whether an
 * item really left a calibration. Nothing here keeps state except the language switch it reads.
 */
#include "ui/runtexts.h"

#include "link/reply.h"
#include "ui/enginetexts.h"
#include "ui/language.h"
#include "ui/plantexts.h"
#include "ui/runsequence.h"

#include <algorithm>

#include <QVector>

QString runText(const QString &engineText)
{
    if (useEnglish)
        return engineText;
    return engineTextInChinese(engineText).value_or(engineText);
}

namespace {

// The requested ports the item's calibration left out, as "2" or "2,3"; empty when unknown.
QString portsLeftOut(const ItemOutcome &item)
{
    // Without a record or a method there is nothing to compare with, so the answer is empty rather
    // than every requested port.
    if (!item.recorded || item.record.method.isEmpty())
        return QString();
    QStringList left;
    // Requested "1,2,3" with method ports 1 and 2 gives "3".
    for (const QString &port : item.record.requestedPorts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!item.record.methodPorts.contains(port.trimmed().toInt()))
            left << port.trimmed();
    return left.join(QLatin1Char(','));
}

// The window's palette for a result's tone.
QString toneColour(OutcomeTone tone)
{
    switch (tone) {
    case OutcomeTone::Success: return QStringLiteral("#3fb950");
    case OutcomeTone::Caution: return QStringLiteral("#d29922");
    case OutcomeTone::Failure: return QStringLiteral("#f85149");
    case OutcomeTone::Neutral: break;
    }
    return QString();
}

} // namespace

bool itemCalibrated(const ItemOutcome &item)
{
    // A record outranks the item's own ok flag: an item can end well while its record says no
    // calibration was made.
    return item.recorded ? item.record.ok : item.ok;
}

QStringList notPutBack(const ItemOutcome &item)
{
    // These matches depend on the run's exact English wording. If a sentence changes there without
    // changing here, its error silently drops out of a stopped item's details.
    QStringList left;
    for (const QString &e : item.errors)
        if (e.startsWith(QLatin1String("the instrument's settings could not all be put back"))
            || e.startsWith(QLatin1String("Quellix did not take back its port states"))
            || e.contains(QLatin1String("; correction is off")))
            left << e;
    return left;
}

CalOutcome runVerdict(const RunOutcome &outcome)
{
    // The order decides: a stopped run reports Stopped even if an item also failed, and an empty
    // run must be caught before the loop, which would otherwise let it through as Done.
    if (outcome.stopped)
        return CalOutcome::Stopped;
    if (!outcome.ok || outcome.items.isEmpty())
        return CalOutcome::Failed;
    for (const ItemOutcome &item : outcome.items)
        if (item.outcome != CalOutcome::Done || !itemCalibrated(item))
            return CalOutcome::Partial;
    return CalOutcome::Done;
}

RunResultWord runResultWord(const RunOutcome &outcome)
{
    const CalOutcome verdict = runVerdict(outcome);
    const QString colour = toneColour(outcomeRow(verdict).tone);
    switch (verdict) {
    case CalOutcome::Done: return {bilingual("Calibration complete", "校准完成"), colour};
    case CalOutcome::Stopped: return {bilingual("Calibration stopped", "校准已停止"), colour};
    case CalOutcome::Failed: return {bilingual("Calibration failed", "校准失败"), colour};
    case CalOutcome::Partial: break;
    }
    // Partial covers two cases: of two items, one calibrated gives "partly done", none gives
    // "Nothing calibrated". Both keep the Partial colour.
    const bool any = std::any_of(outcome.items.cbegin(), outcome.items.cend(), itemCalibrated);
    return {any ? bilingual("Calibration partly done", "校准部分完成") : bilingual("Nothing calibrated", "未校准任何通道"),
            colour};
}

QString runDetails(const RunOutcome &outcome, const QVector<CalItem> &items)
{
    QStringList lines;
    for (int i = 0; i < items.size(); ++i) {
        const CalItem &item = items.at(i);
        const QString name = bilingual("CH%1 (ports %2)", "CH%1（端口 %2）")
            .arg(QString::number(item.channel), portsText(item.ports));
        // Results are matched by plan index, not by position, so an item without a result cannot
        // shift the lines of those after it.
        const auto ran = std::find_if(outcome.items.cbegin(), outcome.items.cend(),
                                      [i](const ItemOutcome &o) { return o.index == i; });
        if (ran == outcome.items.cend()) {
            lines << bilingual("%1: not run", "%1：未运行").arg(name);
            continue;
        }
        if (ran->ok && ran->outcome == CalOutcome::Done) {
            lines << bilingual("%1: %2", "%1：%2").arg(name, runText(ran->message));
            continue;
        }
        // Compared before translation, since the Chinese text would never match. Only what could
        // not be put back is listed; other errors of a stopped item are left out.
        if (!ran->ok && ran->message == QLatin1String("stopped")) {
            lines << bilingual("%1: stopped", "%1：已停止").arg(name);
            for (const QString &e : notPutBack(*ran))
                lines << QStringLiteral("    ERROR: ") + printableText(runText(e));
            continue;
        }
        if (ran->outcome == CalOutcome::Stopped) { // stopped after its SAVE: what the stop left
            lines << bilingual("%1: %2", "%1：%2").arg(name, runText(ran->message));
            for (const QString &e : notPutBack(*ran))
                lines << QStringLiteral("    ERROR: ") + printableText(runText(e));
            continue;
        }
        // What went wrong or was skipped, with the run's own sentences.
        if (!ran->ok)
            lines << bilingual("%1 failed: %2", "%1校准失败：%2").arg(name, runText(ran->message));
        else if (!itemCalibrated(*ran))
            lines << bilingual("%1 not calibrated: %2", "%1未校准：%2").arg(name, runText(ran->message));
        else
            lines << bilingual("%1 in part: %2", "%1部分完成：%2").arg(name, runText(ran->message));
        // Left-out ports are named only for an item that ended ok; a failed one has its message
        // and errors instead.
        const QString left = ran->ok ? portsLeftOut(*ran) : QString();
        if (!left.isEmpty())
            lines << bilingual("    not calibrated: port %1", "    未校准：端口 %1").arg(left);
        for (const QString &e : ran->errors)
            lines << QStringLiteral("    ERROR: ") + printableText(runText(e));
    }
    return lines.join(QLatin1Char('\n'));
}
