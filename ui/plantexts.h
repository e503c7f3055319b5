#pragma once

#include "engine/scpilists.h" // portsText
#include "survey/calitem.h"

#include <QPair>
#include <QString>
#include <QVector>

// Texts of the calibration plan, in the language in force when called.

QString calKindText(int level);

// A standard by its module state name ("OPEN", "THROUGH"): OPEN, SHORT, LOAD, THRU in English,
// 开路, 短路, 负载, 直通 in Chinese; any other text as it is.
QString standardText(const QString &moduleState);
QString calKindColour(int level); // "#rrggbb" of the item card's border

// Two lines: "CH1 · full calibration" and the ports and sweep of the item.
QString cardText(const CalItem &item);

struct PlanStep
{
    QString item;       // "CH1 · P2 SHORT"
    QString connection; // what the operator is told is connected
};

// One entry per step of the run, in step-index order.
QVector<PlanStep> planSteps(const QVector<CalItem> &items);
// The steps of one item as the run found the module cabled: (instrument port, module port)
// pairs; the connection texts name the module port of each instrument port not on its own
// number, the item texts stay.
QVector<PlanStep> itemStepsOnModule(const CalItem &item, const QVector<QPair<int, int>> &modulePorts);
int planStepCount(const QVector<CalItem> &items);


// The plan as printed by the plan dump.
QString planDumpText(const QString &hint, int stepRows, const QVector<CalItem> &items);
