/*
 * Runs one console tool from a parsed command line and returns the exit status. consoleStartup()
 * attaches the console before it makes a stream, then hands the log or standard output to
 * consoleMain(), which fills in a missing host and picks the tool.
 */
#include "app/consolemain.h"

#include "app/console.h"
#include "app/headlesscalibration.h"
#include "app/logfile.h"
#include "app/selftest.h"
#include "app/vxi11probe.h"

#include <QSettings>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

QString defaultInstrumentHost()
{
    const QSettings settings;
    return settings.value(QStringLiteral("console/defaultHost"), QStringLiteral("192.168.1.100"))
        .toString();
}

int consoleMain(CommandLine options, QTextStream &out)
{
    if (options.host.isNull())
        options.host = defaultInstrumentHost();
    switch (options.startUp) {
    case CommandLine::StartUp::Probe:
        return runVxi11Probe(options, out);
    case CommandLine::StartUp::Calibrate:
        return runHeadlessCalibration(options, out);
    default:
        return runSelfTest(options, out);
    }
}

int consoleStartup(const CommandLine &options)
{
    attachConsole();
    QTextStream stdoutStream(stdout);

    LogFile log;
    // A log that cannot be opened falls through to standard output.
    if (!options.logPath.isNull() && log.open(options.logPath)) {
        const int status = consoleMain(options, log.stream());
        // A failed close turns status 0 into 1, but leaves a 2 or 3 as it is.
        return log.close() ? status : std::max(status, 1);
    }
    const int status = consoleMain(options, stdoutStream);
    stdoutStream.flush();
    return status;
}
