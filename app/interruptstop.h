#pragma once

#include <functional>
#include <memory>

// While an object lives, the first SIGINT or SIGTERM (on Windows: the console's Ctrl-C or
// Ctrl-Break) asks `onStop` to stop what runs, so that the run still ends through its own
// release (module states written back, settings restored, link closed); a second one ends
// the process at once. `onStop` runs on a thread of its own, never inside a signal handler,
// and never after the destructor has returned. One object at a time.
class InterruptStop
{
public:
    explicit InterruptStop(std::function<void()> onStop);
    ~InterruptStop();
    InterruptStop(const InterruptStop &) = delete;
    InterruptStop &operator=(const InterruptStop &) = delete;

    // A stop was asked for since construction.
    bool requested() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
