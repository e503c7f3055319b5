#include "engine/calworker.h"

#include "engine/calrecordwriter.h"
#include "engine/calrun.h"
#include "engine/recordpruning.h"

#include <QCoreApplication>

CalWorker::CalWorker(const CalJob &job, QObject *parent) : ItemRunner(parent), job(job)
{
    registerCalRecordType();
}

void CalWorker::run()
{
    CalRecord runRecord = startRecord(job);
    record = &runRecord;
    // Error sentences come from everywhere in the run; the record hears them all here.
    const QMetaObject::Connection errors = connect(
        this, &CalWorker::error, this, [&runRecord](const QString &msg) { runRecord.errors << msg; },
        Qt::DirectConnection);
    {
        // Everything of the run lives in CalRun, so the worker keeps nothing between runs.
        CalRun calRun(*this, job, runRecord, [this] { return checkStop(); });
        calRun.execute();
    }
    disconnect(errors);
    deliver();
    record = nullptr;
}

void CalWorker::stop()
{
    stopRequested.store(true);
}

bool CalWorker::checkStop()
{
    if (!stopRequested.load())
        return false;
    emit log(QStringLiteral("Calibration stopped by user."));
    finish(CalOutcome::Stopped, false, QStringLiteral("stopped"));
    return true;
}

// After a record was written, so the newest is never among those removed.
void CalWorker::pruneRecords()
{
    const RecordRetention retention = recordRetentionSetting();
    const PruneResult pruned = pruneCalRecords(job.recordRoot, retention, QDateTime::currentDateTimeUtc());
    if (pruned.removed > 0)
        emit log(QStringLiteral("removed %1 calibration record(s) %2 (settings record/keepDays, "
                                "record/keepRuns)")
                     .arg(pruned.removed)
                     .arg(retentionText(retention)));
    if (pruned.problems > 0)
        emit log(QStringLiteral("WARNING: %1 old calibration record(s) not removed: %2")
                     .arg(pruned.problems)
                     .arg(pruned.problem));
}

void CalWorker::finish(CalOutcome outcome, bool ok, const QString &message)
{
    if (ended)
        return; // one ending per run, even if a run ended twice by mistake
    ended = true;
    result.store(outcome);
    endedOk = ok;
    endMessage = message;
    if (record)
        endReason = record->errors.value(record->errors.size() - 1);
}

void CalWorker::failEnding(const QString &message)
{
    if (!ended || !endedOk)
        return;
    result.store(CalOutcome::Failed);
    endedOk = false;
    endMessage = message;
    if (record)
        endReason = record->errors.value(record->errors.size() - 1);
}

void CalWorker::stopEnding(const QString &message)
{
    if (!ended || !endedOk)
        return;
    emit log(QStringLiteral("Calibration stopped by user."));
    result.store(CalOutcome::Stopped);
    endedOk = false;
    endMessage = message;
}

void CalWorker::deliver()
{
    if (!ended)
        return;
    if (record) {
        const OutcomeRow &ending = outcomeRow(result.load());
        // A run that ended well without writing anything (a frozen channel) calibrated nothing.
        record->ok = endedOk && ending.recordOk && !record->method.isEmpty();
        record->outcome = QString::fromLatin1(ending.name);
        record->message = endMessage;
        if (result.load() == CalOutcome::Failed)
            record->reason = endReason;
        record->fillTermMagnitudes();
        if (!job.recordRoot.isEmpty()) {
            QString why;
            record->folder = writeCalRecord(*record, job.recordRoot, &why);
            if (record->folder.isEmpty())
                emit log(QStringLiteral("WARNING: calibration record not written: %1").arg(why));
            else
                pruneRecords();
        }
        // The record is only ever a copy of the outcome, never an input to it.
        emit recorded(*record);
    }
    emit finished(endedOk, endMessage);
}
