#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Work done in a child process of its own, so that its peak memory can be told apart from the
// test's: getrusage of exactly that child (wait4), every wait bounded.
struct ChildRun
{
    bool finished = false; // exited by itself within the time
    int exitCode = -1;     // -1 unless it exited normally within the time
    QByteArray out;        // what it wrote to stdout
    long peakRssKiB = -1;  // the child's largest resident set
};

// Runs `work` in a forked child; its result is the child's exit code, its stdout is captured.
ChildRun runInChild(const std::function<int()> &work, int timeoutMs);

// Runs a program in a child with the test's environment plus `extraEnvironment` ("NAME=value").
ChildRun runProgramInChild(const QString &program, const QStringList &arguments, int timeoutMs,
                           const QStringList &extraEnvironment = QStringList());
