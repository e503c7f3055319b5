#pragma once

#include "engine/runcontext.h"

// One calibration run: the order of its stages (engine/stage*.h) over the context they share.
// Made by CalWorker::run for one call and destroyed when it returns; reports through the
// worker's signals and ends through `ending`. Every stage returns false once the run has ended
// (its signals already emitted); the destructor then releases the module first, the instrument
// settings and the link after it.
class CalRun
{
public:
    CalRun(RunSignals &out, RunEnding &ending, const CalJob &job, CalRecord &record,
           std::function<bool()> stopFlag);
    ~CalRun();
    CalRun(const CalRun &) = delete;
    CalRun &operator=(const CalRun &) = delete;

    void execute();

private:
    bool prepare();
    void fullPath();
    void responsePath();

    RunContext run;
};
