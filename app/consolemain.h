#pragma once

#include "app/commandline.h"

#include <QString>

class QTextStream;

// Chooses and runs one console tool; returns the process exit status.
int consoleMain(CommandLine options, QTextStream &out);

// Console start-up of the process entry: --log handling, then consoleMain.
int consoleStartup(const CommandLine &options);

// The built-in address used when the command line names none. A setting
// ("console/defaultHost") so a site can point it at its own instrument.
QString defaultInstrumentHost();
