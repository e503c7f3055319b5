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

QString consoleHost(const QStringList &arguments)
{
    return arguments.size() > 2 ? arguments.at(2) : defaultInstrumentHost();
}

QString consoleDeviceName(const QStringList &arguments)
{
    return arguments.size() > 3 ? arguments.at(3) : QStringLiteral("9,17");
}

ScpiTransport consoleTransport(const QStringList &arguments)
{
    const int i = arguments.lastIndexOf(QStringLiteral("--transport"));
    return i >= 0 ? scpiTransportNamed(arguments.value(i + 1)) : ScpiTransport::NotConnected;
}

int consoleMain(const QStringList &arguments, QTextStream &out)
{
    if (arguments.contains(QStringLiteral("--diag")))
        return runVxi11Probe(arguments, out);
    if (arguments.contains(QStringLiteral("--calibrate")))
        return runHeadlessCalibration(arguments, out);
    return runSelfTest(arguments, out);
}

int consoleStartup(const QStringList &arguments)
{
    attachConsole();
    QTextStream stdoutStream(stdout);

    const QString logPath = LogFile::pathFrom(arguments);
    LogFile log;
    if (!logPath.isNull() && log.open(logPath)) {
        const int status = consoleMain(arguments, log.stream());
        return log.close() ? status : std::max(status, 1);
    }
    const int status = consoleMain(arguments, stdoutStream);
    stdoutStream.flush();
    return status;
}
