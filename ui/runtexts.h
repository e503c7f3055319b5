#pragma once

#include "survey/calitem.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include "engine/caloutcome.h"

struct ItemOutcome;
struct RunOutcome;

// The window's form of a text the calibration run reports (its messages, reasons and ERROR
// texts are English only), in the language in force. A text without a Chinese form shows as it
// came.
QString runText(const QString &engineText);

// One line per plan item: its channel, its ports and how it ended (or that it never ran);
// a failed item's ERROR texts follow its line, indented.
QString runDetails(const RunOutcome &outcome, const QVector<CalItem> &items);

// Whether the item left a calibration on its channel (a frozen channel ends well without one).
bool itemCalibrated(const ItemOutcome &item);

// How a run over the plan ended, as its worst item: Stopped when the operator stopped it, Failed
// when an item failed or none ran, Partial when an item skipped a port or its channel, else Done.
CalOutcome runVerdict(const RunOutcome &outcome);

// The result word of a run and its colour ("#rrggbb"; empty: the neutral text colour).
struct RunResultWord
{
    QString title;
    QString colour;
};
RunResultWord runResultWord(const RunOutcome &outcome);

// What a stopped item says it could not put back (settings, module port states, a correction
// left off), in the run's own ERROR texts.
QStringList notPutBack(const ItemOutcome &item);
