/*
 * Holds the one ending of a run: finish() sets it once, and failEnding() or stopEnding() can
 * replace it only while it is one that went well.
 */
#include "engine/runending.h"

void RunEnding::finish(CalOutcome outcome, const QString &message)
{
    if (hasEnded)
        return; // one ending per run, even if a run ended twice by mistake
    hasEnded = true;
    result = outcome;
    endMessage = message;
    endReason = lastError();
}

void RunEnding::failEnding(const QString &message)
{
    if (!hasEnded || !outcomeRow(result).endedWell)
        return;
    result = CalOutcome::Failed;
    endMessage = message;
    endReason = lastError();
}

bool RunEnding::stopEnding(const QString &message)
{
    if (!hasEnded || !outcomeRow(result).endedWell)
        return false;
    result = CalOutcome::Stopped;
    endMessage = message;
    return true;
}

QString RunEnding::lastError() const
{
    // Without errors the index is -1, for which value() returns an empty string.
    return record.errors.value(record.errors.size() - 1);
}
