#pragma once

#include <functional>
#include <memory>
#include <string>

// While an object lives, the first SIGINT, SIGTERM or SIGHUP (on Windows: the console's
// Ctrl-C or Ctrl-Break, or the console window closed) asks `onStop` to stop what runs, so that
// the run still ends through its own release (module states written back, settings restored,
// link closed); a second one writes the line given to setLeftChanged to standard error and
// ends the process at once. `onStop` runs on a thread of its own, never inside a signal
// handler, and never after the destructor has returned. One object at a time.
//
// A closed console window ends the process a few seconds after it was told, whatever the
// program does: the handler holds the close back (kCloseGraceMs at most) until the object
// goes away, which is when the run has released what it holds.
class InterruptStop
{
public:
    explicit InterruptStop(std::function<void()> onStop);
    ~InterruptStop();
    InterruptStop(const InterruptStop &) = delete;
    InterruptStop &operator=(const InterruptStop &) = delete;

    // A stop was asked for since construction.
    bool requested() const;
    // What an end at once may leave changed, one line without its line feed. Copied now: the
    // handler only writes it. May be called again as the run goes on, from any one thread.
    static void setLeftChanged(const std::string &line);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The line for setLeftChanged during a calibration; `moduleFound` the module's port states as
// the run found them, once it has read them.
std::string calibrationLeftChanged(const std::string &moduleFound = std::string());
