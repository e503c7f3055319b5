#include "app/windowstartups.h"

#include "app/commandline.h"
#include "app/console.h"
#include "app/exitstatus.h"
#include "app/interruptstop.h"
#include "app/logfile.h"
#include "link/reply.h"
#include "ui/mainwindow.h"
#include "ui/utf8stream.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QMetaObject>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

int dumpPlanStartup(MainWindow &window, const QString &logPath)
{
    QMetaObject::invokeMethod(&window, "readInstrumentSettingsSync", Qt::DirectConnection);
    const QString plan = window.dumpPlan();

    bool logWritten = true;
    LogFile log;
    if (!logPath.isNull() && log.open(logPath)) {
        useUtf8(log.stream());
        log.stream() << plan << '\n';
        logWritten = log.close();
    }

    attachConsole();
    QTextStream out(stdout);
    useUtf8(out);
    out << plan << '\n';
    out.flush();
    return logWritten ? 0 : 1;
}

int unattendedStartup(MainWindow &window)
{
    // Whoever started the run watches the console: the log's lines and a result line go there
    // as they come, as well as to the log.
    attachConsole();
    QTextStream out(stdout);
    useUtf8(out);
    // An interrupt is the operator's Stop: the window's thread ends the item through its release.
    InterruptStop::setLeftChanged(calibrationLeftChanged());
    const InterruptStop interrupts([&window] {
        QMetaObject::invokeMethod(&window, "stopCalibration", Qt::QueuedConnection);
    });
    // Asked by each item directly as well: the window's thread may take the stop only after the
    // item's last check, and the run would end as if none had come.
    const std::function<bool()> stopAsked = [&interrupts] { return interrupts.requested(); };
    window.setStopSource(stopAsked);
    return runUnattended(window, out, stopAsked);
}

} // namespace

int runUnattended(MainWindow &window, QTextStream &out, const std::function<bool()> &stopAsked)
{
    QObject::connect(&window, &MainWindow::logged, &window, [&out](const QString &line) {
        out << line << '\n';
        out.flush();
    });
    window.setAutoRun(true);
    if (auto *allow = window.findChild<QCheckBox *>(QStringLiteral("chkAllowUnstable")))
        allow->setChecked(true);
    QMetaObject::invokeMethod(&window, "readInstrumentSettingsSync", Qt::DirectConnection);
    if (!stopAsked())
        QMetaObject::invokeMethod(&window, "startCalibration", Qt::DirectConnection);

    auto *watch = new QTimer(&window);
    watch->setInterval(500);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch] {
        if (!window.isCalibrating()) {
            watch->stop();
            QCoreApplication::quit();
        }
    });
    watch->start();
    const int loop = QApplication::exec();
    // No item outlives the interrupt it asks.
    if (window.isCalibrating())
        window.stopAndWaitForCalibration(false);
    QString message = printableText(window.runMessage());
    if (message.isEmpty())
        message = QStringLiteral("nothing was calibrated");
    for (const QString &folder : window.recordFolders())
        out << "calibration record: " << printableText(QDir::toNativeSeparators(folder)) << '\n';
    out << "\nresult: " << resultWordFor(window.runOutcome()) << QStringLiteral(" \u2014 ") << message << '\n';
    out.flush();
    return loop != 0 ? loop : exitStatusFor(window.runOutcome());
}

std::unique_ptr<MainWindow> startupWindow(const CommandLine &options)
{
    scriptedStart = options.isScripted();
    auto window = std::make_unique<MainWindow>();
    window->setHostText(options.host);
    if (options.startUp == CommandLine::StartUp::RunPlan)
        window->setWaitStableSeconds(options.waitStableSeconds);
    return window;
}

int runWindowStartups(const CommandLine &options)
{
    auto window = startupWindow(options);

    int status;
    if (options.startUp == CommandLine::StartUp::DumpPlan) {
        status = dumpPlanStartup(*window, options.logPath);
    } else if (options.startUp == CommandLine::StartUp::RunPlan) {
        status = unattendedStartup(*window);
    } else {
        window->show();
        status = QApplication::exec();
    }
    window.reset();
    return status;
}
