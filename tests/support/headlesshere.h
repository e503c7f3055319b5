#pragma once

#include "tests/support/processrun.h"

#include <QStringList>

// The program's headless calibration of `arguments` (its command line after the program's name)
// run in this process, with the run's waits and the time-outs it gives the link and the module
// scaled by these factors: for tests of what a run says and leaves, where real time proves
// nothing. Returned as the program's run would be: stdout, its Qt messages as stderr, the exit
// status. The run keeps its factory tables to itself (a cache folder of its own) unless
// `cacheHome` names one, and finds no module but the one its options name, as runHeadless().
// Not started when the line is not a calibration or asks for a log file.
ProcessRun runHeadlessHere(const QStringList &arguments, double waitScale, double timeoutScale,
                           const QString &cacheHome = QString());

// What tests against the bench use: the bench settles at once, so a fiftieth of the waits; a
// time-out waited out takes a quarter of its real time.
constexpr double kHereWaitScale = 0.02;
constexpr double kHereTimeoutScale = 0.25;

inline ProcessRun runHeadlessHere(const QStringList &arguments)
{
    return runHeadlessHere(arguments, kHereWaitScale, kHereTimeoutScale);
}

// The program's unattended run (`arguments`: its command line after the program's name, with
// --run-plan) in this process, its waits (each item's and the pause between items) and
// time-outs scaled by these factors, returned as the program's run would be: what it prints,
// its Qt messages as stderr, the exit status.
// The window finds its module and writes its log as the environment says (QUELLIX_EXTRA_PORTS,
// QUELLIX_LOG); its factory tables stay its own as for runHeadlessHere(). Needs a QApplication.
// Not started when the line is not an unattended run.
ProcessRun runPlanHere(const QStringList &arguments, double waitScale, double timeoutScale,
                       const QString &cacheHome = QString());

inline ProcessRun runPlanHere(const QStringList &arguments)
{
    return runPlanHere(arguments, kHereWaitScale, kHereTimeoutScale);
}
