#include "app/commandline.h"
#include "app/consolemain.h"
#include "app/resolvetool.h"
#include "app/windowstartups.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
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
    QCoreApplication::setApplicationVersion(QStringLiteral(QUELLIX_VERSION));
}

QStringList argumentList(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// The start-ups read the application's list: Qt has taken its own options out of it and, on
// Windows, read it from the wide command line, so a path keeps every character.
CommandLine applicationCommandLine()
{
    return parseCommandLine(QCoreApplication::arguments());
}

void print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any application object: help, the version and usage errors need no display, and a
    // bad command line connects to nothing.
    const CommandLine check = parseCommandLine(argumentList(argc, argv));
    switch (check.outcome) {
    case CommandLine::Help:
        print(stdout, helpText());
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Version:
        print(stdout, versionText());
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::UsageError:
        print(stderr, usageErrorLine(check.problem));
        return kUsageErrorStatus;
    case CommandLine::Run:
        break;
    }

    // The console tools create no window: a core application object needs no display and
    // brings no platform plugin whose messages would mix with their output.
    if (check.startUp == CommandLine::StartUp::Resolve) {
        QCoreApplication app(argc, argv);
        setIdentity();
        return resolveStartup(applicationCommandLine());
    }
    if (check.isConsoleTool()) {
        QCoreApplication app(argc, argv);
        setIdentity();
        return consoleStartup(applicationCommandLine());
    }

#ifdef Q_OS_LINUX
    // Without a display the plan dump and the unattended run, which never show their window, run
    // headless; the interactive window says so instead of Qt aborting with a plugin message.
    const bool windowless = check.isScripted();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !hasArgument(argc, argv, "-platform")) {
        if (!windowless) {
            print(stderr, QStringLiteral("quellix-asst: the main window needs a display (DISPLAY is not "
                                         "set); the console modes do not, see 'quellix-asst --help'\n"));
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif

    QApplication app(argc, argv);
    setIdentity();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quellix.ico")));
    return runWindowStartups(applicationCommandLine());
}
