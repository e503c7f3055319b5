/*
 * Turns calibration items and their steps into the strings an operator reads: a card per item, an
 * item text and a connection text per step, and a plain dump of the plan. The level of an item
 * goes through calKind, whose result picks the wording, the colour and the steps that itemSteps
 * returns. Both step lists get their texts from stepTexts; the one for a cabled module then
 * replaces connection texts where ports differ. Nothing is cached between calls except a constant
 * name table, so texts made earlier keep their language until they are built again.
 */
#include "ui/plantexts.h"

#include "plan/stepplan.h"
#include "ui/language.h"

#include <QStringList>

QString calKindText(int level)
{
    switch (calKind(level)) {
    case CalKind::EnhancedResponse: return bilingual("reflection + transmission (enhanced response)", "反射 + 传输（增强响应）");
    case CalKind::Full: return bilingual("full calibration", "完整校准");
    case CalKind::SinglePort: return bilingual("single-port calibration only", "仅单端口校准");
    default: return bilingual("normalization (thru) only", "仅归一化直通");
    }
}

QString calKindColour(int level)
{
    switch (calKind(level)) {
    case CalKind::EnhancedResponse: return QStringLiteral("#4c9aff");
    case CalKind::Full: return QStringLiteral("#3fb950");
    case CalKind::SinglePort: return QStringLiteral("#d29922");
    default: return QStringLiteral("#f0883e");
    }
}

QString standardText(const QString &moduleState)
{
    // Only the raw words are static. The choice of language is made by bilingual on each call, so
    // a language change needs no rebuild of this table.
    static const struct
    {
        const char *state, *english, *chinese;
    } names[] = {{"OPEN", "OPEN", "开路"}, {"SHORT", "SHORT", "短路"}, {"LOAD", "LOAD", "负载"},
                 {"THROUGH", "THRU", "直通"}};
    for (const auto &n : names)
        if (moduleState == QLatin1String(n.state))
            return bilingual(n.english, n.chinese);
    return moduleState;
}

QString cardText(const CalItem &item)
{
    // One arg call with all nine strings replaces the markers in a single pass, so a percent sign
    // inside an inserted text is not taken for a marker. Frequencies go from Hz to GHz with three
    // decimals: 1500000000 reads 1.500.
    return QString::fromUtf8("CH%1 · %2\n    %3 %4 · %5 %6 · IFBW %7 Hz · %8-%9 GHz")
        .arg(QString::number(item.channel), calKindText(item.level), bilingual("ports", "端口"), portsText(item.ports),
             QString::number(item.pts), bilingual("pts", "点"), QString::number(item.ifbw),
             QString::number(item.startHz / 1e9, 'f', 3), QString::number(item.stopHz / 1e9, 'f', 3));
}

namespace {

PlanStep stepTexts(int channel, const ItemStep &step)
{
    const QString prefix = QString::fromUtf8("CH%1 · ").arg(channel);
    const int a = step.port;
    const int b = step.partner;
    switch (step.kind) {
    case ItemStep::Standard: {
        // step.standard indexes kStandardNames, so it is read only for this kind of step and must
        // lie within that table.
        const QString name = standardText(QString::fromLatin1(kStandardNames[step.standard]));
        return {prefix + QStringLiteral("P%1 %2").arg(QString::number(a), name),
                bilingual("CH%1 port %2: %3", "通道 %1 端口 %2 接 %3").arg(QString::number(channel), QString::number(a),
                                                                      name)};
    }
    case ItemStep::Through:
        return {prefix + bilingual("THRU %1-%2", "直通 %1-%2").arg(QString::number(a), QString::number(b)),
                bilingual("CH%1: port %2 to %3 (through)", "通道 %1 端口 %2↔%3 直通")
                    .arg(QString::number(channel), QString::number(a), QString::number(b))};
    // Leaves the switch so that the return below also ends the function for a kind without a case
    // of its own.
    case ItemStep::TransmissionThrough:
        break;
    }
    return {prefix + bilingual("THRU %1-%2 (transmission)", "直通 %1-%2（传输）").arg(QString::number(a), QString::number(b)),
            bilingual("CH%1: port %2 to %3 through (transmission term)", "通道 %1 端口 %2↔%3 直通（校正传输）")
                .arg(QString::number(channel), QString::number(a), QString::number(b))};
}

} // namespace

// Steps follow item order, then step order: if the first item has 12 steps, the second item's
// first step is at index 12.
QVector<PlanStep> planSteps(const QVector<CalItem> &items)
{
    QVector<PlanStep> steps;
    for (const CalItem &item : items)
        for (const ItemStep &step : itemSteps(item.ports, calKind(item.level)))
            steps.append(stepTexts(item.channel, step));
    return steps;
}

QVector<PlanStep> itemStepsOnModule(const CalItem &item, const QVector<QPair<int, int>> &modulePorts)
{
    // The first pair for a port wins; a port without a pair counts as cabled to its own number, so
    // an empty list leaves the texts as planSteps has them.
    const auto on = [&modulePorts](int port) {
        for (const auto &[instrumentPort, modulePort] : modulePorts)
            if (instrumentPort == port)
                return modulePort;
        return port;
    };
    const auto named = [&on](int port) {
        return on(port) == port ? QString::number(port)
                                : bilingual("%1 (module port %2)", "%1（模块端口 %2）")
                                    .arg(QString::number(port), QString::number(on(port)));
    };
    QVector<PlanStep> steps;
    for (const ItemStep &step : itemSteps(item.ports, calKind(item.level))) {
        PlanStep texts = stepTexts(item.channel, step);
        // A partner of 0 or less means there is no second port to look up. With the pair (2, 3), a
        // through from 1 to 2 counts as moved through its partner and names "2 (module port 3)".
        const bool moved = on(step.port) != step.port || (step.partner > 0 && on(step.partner) != step.partner);
        if (moved && step.kind == ItemStep::Standard)
            texts.connection = bilingual("CH%1 port %2: %3", "通道 %1 端口 %2 接 %3")
                                   .arg(QString::number(item.channel), named(step.port),
                                        standardText(QString::fromLatin1(kStandardNames[step.standard])));
        else if (moved)
            texts.connection = bilingual("CH%1: port %2 to %3 (through)", "通道 %1 端口 %2↔%3 直通")
                                   .arg(QString::number(item.channel), named(step.port), named(step.partner));
        steps.append(texts);
    }
    return steps;
}

int planStepCount(const QVector<CalItem> &items)
{
    int count = 0;
    // Needs only the number of ports and the level, so no texts are built for the count.
    for (const CalItem &item : items)
        count += itemStepCount(item.ports.size(), item.level);
    return count;
}

QString planDumpText(const QString &hint, int stepRows, const QVector<CalItem> &items)
{
    QStringList lines;
    lines << hint << QStringLiteral("items=%1 channels=%2").arg(QString::number(stepRows),
                                                                QString::number(items.size()));
    for (const CalItem &item : items)
        lines << QStringLiteral("  CH%1 ports=%2 stepBase=%3 level=%4 pts=%5 ifbw=%6")
                     .arg(QString::number(item.channel), portsText(item.ports), QString::number(item.stepBase),
                          QString::number(item.level), QString::number(item.pts), QString::number(item.ifbw));
    return lines.join(QLatin1Char('\n'));
}
