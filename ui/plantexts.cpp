#include "ui/plantexts.h"

#include "survey/surveyparsers.h"
#include "ui/language.h"

#include <QStringList>

QString calKindText(int level)
{
    switch (level) {
    case 3: return bilingual("reflection + transmission (enhanced response)", "反射 + 传输（增强响应）");
    case 2: return bilingual("full calibration", "完整校准");
    case 1: return bilingual("single-port calibration only", "仅单端口校准");
    default: return bilingual("normalization (thru) only", "仅归一化直通");
    }
}

QString calKindColour(int level)
{
    switch (level) {
    case 3: return QStringLiteral("#4c9aff");
    case 2: return QStringLiteral("#3fb950");
    case 1: return QStringLiteral("#d29922");
    default: return QStringLiteral("#f0883e");
    }
}

QString cardText(const CalItem &item)
{
    return QString::fromUtf8("CH%1 · %2\n    %3 %4 · %5 %6 · IFBW %7 Hz · %8-%9 GHz")
        .arg(item.channel)
        .arg(calKindText(item.level))
        .arg(bilingual("ports", "端口"))
        .arg(portsText(item.ports))
        .arg(item.pts)
        .arg(bilingual("pts", "点"))
        .arg(item.ifbw)
        .arg(item.startHz / 1e9, 0, 'f', 3)
        .arg(item.stopHz / 1e9, 0, 'f', 3);
}

namespace {

void appendItemSteps(const CalItem &item, QVector<PlanStep> &steps)
{
    const QString prefix = QString::fromUtf8("CH%1 · ").arg(item.channel);
    for (int p : item.ports)
        for (const char *standard : {"OPEN", "SHORT", "LOAD"}) {
            const QString name = QString::fromLatin1(standard);
            steps.append({prefix + QStringLiteral("P%1 %2").arg(p).arg(name),
                          bilingual("CH%1 port %2: %3", "通道 %1 端口 %2 接 %3")
                              .arg(item.channel).arg(p).arg(name)});
        }
    for (int i = 0; i < item.ports.size(); ++i)
        for (int j = i + 1; j < item.ports.size(); ++j) {
            const int a = item.ports.at(i);
            const int b = item.ports.at(j);
            steps.append({prefix + QStringLiteral("THRU %1-%2").arg(a).arg(b),
                          bilingual("CH%1: port %2 to %3 (through)", "通道 %1 端口 %2↔%3 直通")
                              .arg(item.channel).arg(a).arg(b)});
        }
    if (item.level == 3) {
        const int a = item.ports.isEmpty() ? 1 : item.ports.first();
        const int b = a == 1 ? 2 : 1;
        steps.append({prefix + QString::fromUtf8("THRU %1-%2 (传输)").arg(a).arg(b),
                      bilingual("CH%1: port %2 to %3 through (transmission term)", "通道 %1 端口 %2↔%3 直通（校正传输）")
                          .arg(item.channel).arg(a).arg(b)});
    }
}

} // namespace

QVector<PlanStep> planSteps(const QVector<CalItem> &items)
{
    QVector<PlanStep> steps;
    for (const CalItem &item : items)
        appendItemSteps(item, steps);
    return steps;
}

int planStepCount(const QVector<CalItem> &items)
{
    int count = 0;
    for (const CalItem &item : items)
        count += itemStepCount(item.ports.size(), item.level);
    return count;
}

QString planDumpText(const QString &hint, int stepRows, const QVector<CalItem> &items)
{
    QStringList lines;
    lines << hint << QStringLiteral("items=%1 channels=%2").arg(stepRows).arg(items.size());
    for (const CalItem &item : items)
        lines << QStringLiteral("  CH%1 ports=%2 stepBase=%3 level=%4 pts=%5 ifbw=%6")
                     .arg(item.channel)
                     .arg(portsText(item.ports))
                     .arg(item.stepBase)
                     .arg(item.level)
                     .arg(item.pts)
                     .arg(item.ifbw);
    return lines.join(QLatin1Char('\n'));
}
