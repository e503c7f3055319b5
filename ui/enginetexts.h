#pragma once

#include <QString>

#include <optional>

// The Chinese form of a text the calibration run reports (a log line, an ERROR text, a result
// or a short reason), from one table of the engine's templates. Arguments go in as they came,
// or in their own Chinese form where they are engine texts themselves ("P2 OPEN", "THRU 1-2");
// a quoted argument (an instrument's or the module's reply) always as it came. Nothing when the
// table has no form for the text: the caller shows the English one. `whole` tells whether every
// argument that reads as English words had a Chinese form too.
std::optional<QString> engineTextInChinese(const QString &engineText, bool *whole = nullptr);
