#pragma once

#include <functional>
#include <memory>

struct CommandLine;
class MainWindow;
class QTextStream;

// Plan dump, unattended run or interactive window; returns the exit status.
int runWindowStartups(const CommandLine &options);

// The window those start-ups work with, made and set up as `options` ask.
std::unique_ptr<MainWindow> startupWindow(const CommandLine &options);

// The unattended run of a window set up for it: reads the instrument, calibrates every item,
// writes the log's lines as they come and then the records and the result line to `out`, and
// returns the exit status. Runs the application's event loop until the run has ended; the
// run does not start when `stopAsked` already holds after the read.
int runUnattended(MainWindow &window, QTextStream &out, const std::function<bool()> &stopAsked);
