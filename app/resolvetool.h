#pragma once

struct CommandLine;

// --resolve DIR [--tables OTHER]: a calibration record solved again from its own files (or with
// other reference values, into a new record); the exit status says whether the terms agree.
int resolveStartup(const CommandLine &options);
