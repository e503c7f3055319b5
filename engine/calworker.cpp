#include "engine/calworker.h"

#include "engine/calrun.h"

CalWorker::CalWorker(const CalJob &job, QObject *parent) : QObject(parent), job(job) {}

void CalWorker::run()
{
    // Everything of the run lives in CalRun, so the worker keeps nothing between runs.
    CalRun calRun(*this, job, [this] { return checkStop(); });
    calRun.execute();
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
    emit finished(false, QStringLiteral("stopped"));
    return true;
}
