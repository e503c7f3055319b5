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
    RunEnding ending(runRecord);
    // Error sentences come from everywhere in the run; the record hears them all here.
    const QMetaObject::Connection errors = connect(
        this, &CalWorker::error, this, [&runRecord](const QString &msg) { runRecord.errors << msg; },
        Qt::DirectConnection);
    {
        // Everything of the run lives in CalRun, so the worker keeps nothing between runs.
        CalRun calRun(*this, ending, job, runRecord, [this] {
            return stopRequested.load() || (stopSource && stopSource());
        });
        calRun.execute();
    }
    disconnect(errors);
    deliver(runRecord, ending);
}

void CalWorker::stop()
{
    stopRequested.store(true);
}

// After a record was written, so the newest is never among those removed.
void CalWorker::pruneRecords()
{
    const RecordRetention retention = recordRetentionSetting();
    const PruneResult pruned = pruneCalRecords(job.recordRoot, retention, QDateTime::currentDateTimeUtc());
    if (pruned.removed > 0)
        emit log(QStringLiteral("removed %1 calibration record(s) %2 (settings record/keepDays, "
                                "record/keepRuns)")
                     .arg(QString::number(pruned.removed), retentionText(retention)));
    if (pruned.problems > 0)
        emit log(QStringLiteral("WARNING: %1 old calibration record(s) not removed: %2")
                     .arg(QString::number(pruned.problems), pruned.problem));
}

void CalWorker::deliver(CalRecord &record, const RunEnding &ending)
{
    if (!ending.ended())
        return;
    result.store(ending.outcome());
    const OutcomeRow &row = outcomeRow(ending.outcome());
    // A run that ended well without writing anything (a frozen channel) calibrated nothing.
    record.ok = row.recordOk && !record.method.isEmpty();
    record.outcome = QString::fromLatin1(row.name);
    record.message = ending.message();
    if (ending.outcome() == CalOutcome::Failed)
        record.reason = ending.reason();
    record.fillTermMagnitudes();
    if (!job.recordRoot.isEmpty()) {
        QString why;
        record.folder = writeCalRecord(record, job.recordRoot, &why);
        if (record.folder.isEmpty())
            emit log(QStringLiteral("WARNING: calibration record not written: %1").arg(why));
        else
            pruneRecords();
    }
    // The record is only ever a copy of the outcome, never an input to it.
    emit recorded(record);
    emit finished(ending.outcome(), ending.message());
}
