#pragma once

#include "link/scpi.h"

#include <QString>
#include <QStringList>

class QTextStream;

// Chooses and runs one console tool; returns the process exit status.
int consoleMain(const QStringList &arguments, QTextStream &out);

// Console start-up of the process entry: --log handling, then consoleMain.
int consoleStartup(const QStringList &arguments);

// Item 2 of the argument list, or the default instrument address.
QString consoleHost(const QStringList &arguments);
// Item 3 of the argument list, or "9,17".
QString consoleDeviceName(const QStringList &arguments);
// The one transport --transport names (the last one given), or NotConnected: each in turn.
ScpiTransport consoleTransport(const QStringList &arguments);
// The built-in address used when the command line names none. A setting
// ("console/defaultHost") so a site can point it at its own instrument.
QString defaultInstrumentHost();
