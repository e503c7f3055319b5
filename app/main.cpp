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

void setIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Quellix"));
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
}

} // namespace

int main(int argc, char *argv[])
{
    // The console tools create no window: a core application object needs no display and
    // brings no platform plugin whose messages would mix with their output.
    if (hasArgument(argc, argv, "--selftest")) {
        QCoreApplication app(argc, argv);
        setIdentity();
        return consoleStartup(QCoreApplication::arguments());
    }

#ifdef Q_OS_LINUX
    // The plan dump and the unattended run never show their window: let them run headless.
    const bool windowless = hasArgument(argc, argv, "--dump-plan") || hasArgument(argc, argv, "--run-plan");
    if (windowless && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif

    QApplication app(argc, argv);
    setIdentity();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quellix.ico")));
    return runWindowStartups(QCoreApplication::arguments());
}
