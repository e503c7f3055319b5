#pragma once

#include <QString>
#include <QStringList>

// What the process entry does with its argument list before any application object exists, so
// that help, the version and usage errors need no display and connect to nothing.
struct CommandLineCheck
{
    enum Outcome { Run, Help, Version, UsageError };
    Outcome outcome = Run;
    QString problem; // UsageError: what is wrong, naming the bad input
};

CommandLineCheck checkCommandLine(const QStringList &arguments);

QString helpText();
QString versionText();
// The one stderr line of a usage error.
QString usageErrorLine(const QString &problem);

// Exit status of a command line that cannot be run.
constexpr int kUsageErrorStatus = 2;

// The longest wait for the module's temperature that --wait-stable takes: a module warms up
// within minutes; an hour is already a module that will not settle.
constexpr int kMaxWaitStableSeconds = 3600;
// --wait-stable's value in seconds; 0 when it is not a whole number from 1 to the maximum.
int waitStableSeconds(const QString &text);

// True for a numeric IPv4 or IPv6 address: the links do no name lookup.
bool isNumericAddress(const QString &text);
