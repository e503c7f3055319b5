#pragma once

#include "engine/runcontext.h"

// The module opened and identified, its port states recorded, its temperature read (and, when
// the job asks, waited for until stable).
bool openModule(RunContext &run);
// The temperature after the last standard, and a warning when it moved too far.
void checkTemperatureDrift(RunContext &run);
// The sweep inside the module's first table.
bool checkCoverage(RunContext &run);
// Settles, before anything is solved, which tables may come from the cache.
bool confirmTables(RunContext &run, bool fullPath);
void logTableSummary(RunContext &run);
