#pragma once

#include "survey/calitem.h"

#include <QString>
#include <QVector>

struct RunOutcome;

// The window's form of a text the calibration run reports (its messages, reasons and ERROR
// texts are English only), in the language in force. A text without a Chinese form shows as it
// came.
QString runText(const QString &engineText);

// One line per plan item: its channel, its ports and how it ended (or that it never ran);
// a failed item's ERROR texts follow its line, indented.
QString runDetails(const RunOutcome &outcome, const QVector<CalItem> &items);
