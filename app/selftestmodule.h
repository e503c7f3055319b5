#pragma once

#include "module/serialcal.h"

#include <QString>

struct CommandLine;
class QTextStream;

// The module half of the console self-test. `lastError` is the self-test's
// last-error text, shared with its VNA half. True when the module was found and opened.
// `timeouts`: the module's own; tests in this process may shorten them.
bool runModuleChecks(const CommandLine &options, QTextStream &out, QString &lastError,
                     const ModuleTimeouts &timeouts = ModuleTimeouts());
