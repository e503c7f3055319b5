#pragma once

#include "link/scpi.h"

#include <QString>
#include <QStringList>

// A command line read whole: whether it can run, which start-up or tool it chooses and every
// value the start-ups and tools take from it, so that none of them reads an argument itself.
// The process entry checks argv before any application object exists, so that help, the
// version and usage errors need no display and connect to nothing.
struct CommandLine
{
    enum Outcome { Run, Help, Version, UsageError };
    Outcome outcome = Run;
    QString problem; // UsageError: what is wrong, naming the bad input

    // --resolve wins over --selftest, which wins over the window start-ups; among the console
    // tools --diag wins over --calibrate, among the window start-ups --dump-plan over --run-plan.
    enum class StartUp { Window, DumpPlan, RunPlan, SelfTest, Calibrate, Probe, Resolve };
    StartUp startUp = StartUp::Window;

    // The console tools: the second argument; the window start-ups: --host's value. Null when
    // the line names none (the console tools then use defaultInstrumentHost()).
    QString host;
    QString deviceName = QStringLiteral("9,17"); // the third argument, whatever it holds
    ScpiTransport transport = ScpiTransport::NotConnected; // NotConnected: each in turn
    QString logPath; // null: no --log

    bool coeff = false;
    bool verify = true;
    bool tableCache = true;
    QString ports = QStringLiteral("1,2"); // as written: the run parses it
    int points = 201;
    int ifbw = 300;
    QString serialPort; // null: the first module found
    QString recordRoot; // null: the user's data folder
    int waitStableSeconds = 0;
    QString modulePorts = QStringLiteral("auto");

    QString resolveFolder;
    QString otherTables; // null: the record's own reference values

    bool isConsoleTool() const
    {
        return startUp == StartUp::SelfTest || startUp == StartUp::Calibrate || startUp == StartUp::Probe;
    }
    // The window start-ups that never show their window.
    bool isScripted() const { return startUp == StartUp::DumpPlan || startUp == StartUp::RunPlan; }
};

CommandLine parseCommandLine(const QStringList &arguments);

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
