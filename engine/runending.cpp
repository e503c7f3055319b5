#include "engine/runending.h"

void RunEnding::finish(CalOutcome outcome, bool ok, const QString &message)
{
    if (hasEnded)
        return; // one ending per run, even if a run ended twice by mistake
    hasEnded = true;
    result = outcome;
    endedOk = ok;
    endMessage = message;
    endReason = lastError();
}

void RunEnding::failEnding(const QString &message)
{
    if (!hasEnded || !endedOk)
        return;
    result = CalOutcome::Failed;
    endedOk = false;
    endMessage = message;
    endReason = lastError();
}

bool RunEnding::stopEnding(const QString &message)
{
    if (!hasEnded || !endedOk)
        return false;
    result = CalOutcome::Stopped;
    endedOk = false;
    endMessage = message;
    return true;
}

QString RunEnding::lastError() const
{
    return record.errors.value(record.errors.size() - 1);
}
