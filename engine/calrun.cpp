#include "engine/calrun.h"

#include "engine/stagecapture.h"
#include "engine/stagechannel.h"
#include "engine/stageconnect.h"
#include "engine/stagemodule.h"
#include "engine/stagerelease.h"
#include "engine/stagestandards.h"
#include "engine/stagethroughs.h"
#include "engine/stageupload.h"
#include "engine/stageverify.h"
#include "plan/stepplan.h"

CalRun::CalRun(RunSignals &out, RunEnding &ending, const CalJob &job, CalRecord &record,
               std::function<bool()> stopFlag)
    : run(out, ending, job, record, std::move(stopFlag))
{}

CalRun::~CalRun()
{
    releaseRun(run);
}

void CalRun::execute()
{
    if (!prepare())
        return;
    Trace first;
    if (!checkUpdating(run, first))
        return;
    // With two ports or more, a thru-only job or a channel that does not measure the first
    // port's reflection gets the response (thru) calibration.
    const bool full =
        (first.size() == run.points && calKind(run.job.level) != CalKind::ThruOnly) || run.ports.size() < 2;
    if (!confirmTables(run, full))
        return;
    if (full)
        fullPath();
    else
        responsePath();
}

// Nothing is changed on the instrument before the capture, nor switched on the module before
// the capture and the module's own states are recorded.
bool CalRun::prepare()
{
    run.log(QStringLiteral("Starting electronic calibration ..."));
    if (run.stopNow())
        return false;
    return connectAndIdentify(run) && checkPorts(run) && chooseChannel(run) && captureSettings(run)
           && openModule(run) && readSweep(run) && prepareInstrument(run) && readAxisAndPorts(run)
           && checkCoverage(run);
}

void CalRun::fullPath()
{
    if (!measurePorts(run) || !measureThroughPairs(run) || !measureEnhancedResponse(run))
        return;
    checkTemperatureDrift(run);
    logTableSummary(run);
    double worst = 0.0;
    if (uploadFull(run) && verifyFull(run, worst))
        completeFull(run, worst);
}

void CalRun::responsePath()
{
    const int a = run.ports.at(0);
    const int b = run.ports.at(1);
    Trace et;
    Trace t21;
    if (!measureResponse(run, a, b, et, t21))
        return;
    checkTemperatureDrift(run);
    logTableSummary(run);
    double worst = 0.0;
    if (uploadResponse(run, a, b, et) && verifyResponse(run, a, b, t21, worst))
        completeResponse(run, a, b, worst);
}
