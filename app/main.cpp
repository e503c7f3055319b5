#include "app/consolemain.h"
#include "app/windowstartups.h"

#include <QApplication>
#include <QIcon>

#include <cstring>

namespace {

bool hasArgument(int argc, char *argv[], const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool console = hasArgument(argc, argv, "--selftest");
#ifdef Q_OS_LINUX
    // The console tools, the plan dump and the unattended run show no window, so they must
    // also work where there is no display.
    const bool windowless = console || hasArgument(argc, argv, "--dump-plan")
                            || hasArgument(argc, argv, "--run-plan");
    if (windowless && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quellix"));
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quellix.ico")));

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.contains(QStringLiteral("--selftest")))
        return consoleStartup(arguments);
    return runWindowStartups(arguments);
}
