#pragma once

#include "engine/runcontext.h"

// The job's channel, or the instrument's active one, and its sweep as the log shows it.
bool chooseChannel(RunContext &run);
// After the capture: the sweep read into the record, the I/O time-out fitted to the sweep time.
bool readSweep(RunContext &run);
// Correction off and the dialect's trigger set-up sent.
bool prepareInstrument(RunContext &run);
bool readAxisAndPorts(RunContext &run);
// The channel's data changes between two sweeps: otherwise the run ends Partial, its channel
// skipped. `first` is the first port's reflection.
bool checkUpdating(RunContext &run, Trace &first);
