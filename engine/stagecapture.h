#pragma once

#include "engine/runcontext.h"

// The channel's settings recorded and the restore guard armed; ends the run (nothing changed)
// when a setting the run would change could not be recorded.
bool captureSettings(RunContext &run);
// The guard's restore, reopening the link as needed; says what it could not put back and
// fails a run that had ended well.
void putSettingsBack(RunContext &run);
