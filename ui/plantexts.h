#pragma once

#include "engine/scpilists.h" // portsText
#include "survey/calitem.h"

#include <QString>
#include <QVector>

// Texts of the calibration plan, in the language in force when called.

QString calKindText(int level);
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
int planStepCount(const QVector<CalItem> &items);


// The plan as printed by the plan dump.
QString planDumpText(const QString &hint, int stepRows, const QVector<CalItem> &items);
