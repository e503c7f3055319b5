#include "ui/runtexts.h"

#include "link/reply.h"
#include "ui/language.h"
#include "ui/plantexts.h"
#include "ui/runsequence.h"

#include <algorithm>

#include <QRegularExpression>
#include <QVector>

namespace {

// One engine text and its Chinese form; \1, \2 ... take the pattern's numbers and names.
struct RunTextRow
{
    const char *pattern;
    const char *chinese;
};

const RunTextRow runTextRows[] = {
    // Results of a run that ended well.
    {R"((\d+)-port calibration over (\d+) points, worst error (\S+))", "\\1 端口校准，\\2 点，最大误差 \\3"},
    {R"((\d+)-port calibration over (\d+) points \(verification skipped\))", "\\1 端口校准，\\2 点（未校验）"},
    {R"(reflection \+ transmission calibration over (\d+) points, worst error (\S+))",
     "反射 + 传输校准，\\1 点，最大误差 \\2"},
    {R"(reflection \+ transmission calibration over (\d+) points \(verification skipped\))",
     "反射 + 传输校准，\\1 点（未校验）"},
    {R"(response \(thru\) calibration (\d+)->(\d+) over (\d+) points, worst error (\S+))",
     "响应（直通）校准 \\1→\\2，\\3 点，最大误差 \\4"},
    {R"(channel (\d+) skipped: data not updating)", "通道 \\1 已跳过：数据没有更新"},
    // Short reasons of a failed run.
    {R"(stopped)", "已停止"},
    {R"(VNA connection failed)", "VNA 连接失败"},
    {R"(instrument did not identify itself)", "仪器没有返回识别信息"},
    {R"(Quellix open failed)", "无法打开 Quellix"},
    {R"(Quellix disconnected)", "Quellix 连接已断开"},
    {R"(reconnect failed)", "重新连接 VNA 失败"},
    {R"(bad point count)", "扫描点数无效"},
    {R"(bad frequency axis)", "频率轴无效"},
    {R"(bad ports)", "端口无效"},
    {R"(sweep outside the Quellix coefficient range)", "扫描范围超出 Quellix 系数范围"},
    {R"(no usable port on this channel)", "该通道没有可用端口"},
    {R"(coefficient read failed)", "读取 Quellix 系数失败"},
    {R"(solve failed)", "求解失败"},
    {R"(through solve failed)", "直通求解失败"},
    {R"(through trace incomplete)", "直通测量数据不完整"},
    {R"(channel measures no usable S-parameter)", "该通道没有可用的 S 参数"},
    {R"(response calibration data incomplete)", "响应校准数据不完整"},
    {R"(through not presented)", "Quellix 没有切换到直通"},
    {R"(bad channel)", "通道无效"},
    {R"(bad sweep time)", "扫描时间无效"},
    {R"(settings not recorded)", "无法记录仪器设置"},
    {R"(measurement failed)", "测量失败"},
    {R"(VNA link failed)", "VNA 连接中断"},
    {R"(calibration not saved)", "校准没有保存"},
    {R"(correction not switched on)", "校正没有打开"},
    {R"(calibration saved but did not verify)", "校准已保存，但校验没有通过"},
    // ERROR texts, with their advice.
    {R"(cannot connect to VNA)", "无法连接 VNA"},
    {R"(the instrument did not answer \*IDN\?; check the connection and try again)",
     "仪器没有响应 *IDN?；请检查连接后重试"},
    // The system's reason and the remedy stay as they came.
    {R"(cannot open Quellix on (.+?): (.+))", "无法在 \\1 上打开 Quellix：\\2"},
    {R"(cannot open Quellix on (.+))", "无法在 \\1 上打开 Quellix"},
    {R"(the Quellix on (.+) was disconnected while (.+); the run ends here)",
     "Quellix（\\1）在 \\2 时断开连接；运行到此结束"},
    {R"(cannot reopen the VNA link with a longer timeout)", "无法以更长的超时重新打开 VNA 连接"},
    {R"(instrument reports (-?\d+) sweep points)", "仪器报告的扫描点数为 \\1"},
    {R"(axis has (\d+) points, sweep has (\d+))", "频率轴有 \\1 个点，扫描有 \\2 个点"},
    {R"(no port selected)", "没有选择端口"},
    {R"(the sweep (\S+)-(\S+) GHz is outside the Quellix coefficient range (\S+)-(\S+) GHz; narrow the sweep or choose a channel that stays inside it)",
     "扫描范围 \\1-\\2 GHz 超出 Quellix 系数范围 \\3-\\4 GHz；请缩小扫描范围，或选择在此范围内的通道"},
    {R"(no port responded to the calibration standards; nothing was calibrated)",
     "没有端口对校准标准件作出响应；未进行任何校准"},
    {R"(cannot read FACTORY coefficients for port (\d+): (.+))", "无法读取端口 \\1 的 FACTORY 系数：\\2"},
    {R"(cannot read FACTORY coefficients for port (\d+))", "无法读取端口 \\1 的 FACTORY 系数"},
    {R"(port (\d+): solve failed)", "端口 \\1：求解失败"},
    {R"(THRU (\d+)-(\d+): trace sizes (\S+), expected (\d+))", "直通 \\1-\\2：测量点数为 \\3，应为 \\4"},
    {R"(cannot read THROUGH (\d+)-(\d+): (.+))", "无法读取直通 \\1-\\2 的系数：\\3"},
    {R"(cannot read THROUGH (\d+)-(\d+))", "无法读取直通 \\1-\\2 的系数"},
    {R"(THRU (\d+)-(\d+): solve failed)", "直通 \\1-\\2：求解失败"},
    {R"(port (\d+): the channel measures neither S(\d+) nor S(\d+), so nothing can be calibrated here)",
     "端口 \\1：该通道既不测量 S\\2 也不测量 S\\3，无法在此校准"},
    {R"(response calibration: measured (\d+) points, reference (\d+))", "响应校准：测得 \\1 点，参考数据 \\2 点"},
    {R"(port\(s\) (\S+) not on this instrument \(ports 1-(\d+)\); nothing was changed)",
     "端口 \\1 不在此仪器上（端口 1-\\2）；没有做任何改动"},
    {R"(the VNA link failed while (.+) \('(.*)': (.*)\); the run ends here)",
     "VNA 连接在 \\1 时中断（'\\2'：\\3）；运行到此结束"},
    {R"((.+): the measurement failed \((.*)\))", "\\1：测量失败（\\2）"},
};

struct CompiledRow
{
    QRegularExpression pattern;
    QString chinese;
};

const QVector<CompiledRow> &compiledRows()
{
    static const QVector<CompiledRow> rows = [] {
        QVector<CompiledRow> out;
        for (const RunTextRow &row : runTextRows)
            out.append({QRegularExpression(QStringLiteral("^%1$").arg(QString::fromUtf8(row.pattern))),
                        QString::fromUtf8(row.chinese)});
        return out;
    }();
    return rows;
}

// \1 ... \9 of the template filled in one pass, so a captured text holding "\2" stays as it came.
QString filled(const QString &templ, const QRegularExpressionMatch &match)
{
    QString out;
    for (int i = 0; i < templ.size(); ++i) {
        if (templ.at(i) == QLatin1Char('\\') && i + 1 < templ.size() && templ.at(i + 1).isDigit()) {
            out += match.captured(templ.at(i + 1).digitValue());
            ++i;
        } else {
            out += templ.at(i);
        }
    }
    return out;
}

} // namespace

QString runText(const QString &engineText)
{
    if (useEnglish)
        return engineText;
    // Any ERROR text of a run that had saved its calibration ends so.
    static const QString savedTail = QStringLiteral("; the calibration was saved but did not verify");
    if (engineText.endsWith(savedTail) && engineText.size() > savedTail.size())
        return runText(engineText.chopped(savedTail.size())) + QString::fromUtf8("；校准已保存，但校验没有通过");
    for (const CompiledRow &row : compiledRows()) {
        const QRegularExpressionMatch match = row.pattern.match(engineText);
        if (match.hasMatch())
            return filled(row.chinese, match);
    }
    return engineText;
}

namespace {

// The requested ports the item's calibration left out, as "2" or "2,3"; empty when unknown.
QString portsLeftOut(const ItemOutcome &item)
{
    if (!item.recorded || item.record.method.isEmpty())
        return QString();
    QStringList left;
    for (const QString &port : item.record.requestedPorts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!item.record.methodPorts.contains(port.trimmed().toInt()))
            left << port.trimmed();
    return left.join(QLatin1Char(','));
}

} // namespace

bool itemCalibrated(const ItemOutcome &item)
{
    return item.recorded ? item.record.ok : item.ok;
}

CalOutcome runVerdict(const RunOutcome &outcome)
{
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
    switch (runVerdict(outcome)) {
    case CalOutcome::Done: return {bilingual("Calibration complete", "校准完成"), QStringLiteral("#3fb950")};
    case CalOutcome::Stopped: return {bilingual("Calibration stopped", "校准已停止"), QString()};
    case CalOutcome::Failed: return {bilingual("Calibration failed", "校准失败"), QStringLiteral("#f85149")};
    case CalOutcome::Partial: break;
    }
    const bool any = std::any_of(outcome.items.cbegin(), outcome.items.cend(), itemCalibrated);
    return {any ? bilingual("Calibration partly done", "校准部分完成") : bilingual("Nothing calibrated", "未校准任何通道"),
            QStringLiteral("#d29922")};
}

QString runDetails(const RunOutcome &outcome, const QVector<CalItem> &items)
{
    QStringList lines;
    for (int i = 0; i < items.size(); ++i) {
        const CalItem &item = items.at(i);
        const QString name = bilingual("CH%1 (ports %2)", "CH%1（端口 %2）").arg(item.channel).arg(portsText(item.ports));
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
        if (!ran->ok && ran->message == QLatin1String("stopped")) {
            lines << bilingual("%1: stopped", "%1：已停止").arg(name);
            continue;
        }
        // What went wrong or was skipped, with the run's own sentences.
        if (!ran->ok)
            lines << bilingual("%1 failed: %2", "%1校准失败：%2").arg(name, runText(ran->message));
        else if (!itemCalibrated(*ran))
            lines << bilingual("%1 not calibrated: %2", "%1未校准：%2").arg(name, runText(ran->message));
        else
            lines << bilingual("%1 in part: %2", "%1部分完成：%2").arg(name, runText(ran->message));
        const QString left = ran->ok ? portsLeftOut(*ran) : QString();
        if (!left.isEmpty())
            lines << bilingual("    not calibrated: port %1", "    未校准：端口 %1").arg(left);
        for (const QString &e : ran->errors)
            lines << QStringLiteral("    ERROR: ") + printableText(runText(e));
    }
    return lines.join(QLatin1Char('\n'));
}
