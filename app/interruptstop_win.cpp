#include "app/interruptstop.h"

#include "app/interruptnote.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace {

// The console calls its handler on a thread of its own, so the stop can be asked for from
// there; the lock keeps it from running while the object goes away.
SRWLOCK lock = SRWLOCK_INIT;
InterruptStop::Impl *active = nullptr;
std::atomic<int> interrupts{0};

// What the console's own default handler exits with after Ctrl-C.
constexpr UINT kInterruptedExit = 0xC000013AU;
// Windows ends a process about 5 s after its console window was closed; the release of a run
// (module states, settings) takes well under that.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI onConsoleControl(DWORD type);

} // namespace

struct InterruptStop::Impl
{
    std::function<void()> onStop;
    HANDLE released = nullptr; // set when the object goes away: the run has ended
};

namespace {

void writeNote()
{
    const char *note = interruptNote();
    if (!note)
        return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, static_cast<DWORD>(strlen(note)), &written, nullptr);
}

BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    if (interrupts.fetch_add(1) > 0) {
        writeNote();
        ExitProcess(kInterruptedExit);
    }
    HANDLE released = nullptr;
    AcquireSRWLockExclusive(&lock);
    if (active) {
        active->onStop();
        DuplicateHandle(GetCurrentProcess(), active->released, GetCurrentProcess(), &released, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    }
    ReleaseSRWLockExclusive(&lock);
    // Returning from a close event ends the process: the run's release is waited for first.
    if (type == CTRL_CLOSE_EVENT && released)
        WaitForSingleObject(released, kCloseGraceMs);
    if (released)
        CloseHandle(released);
    return TRUE;
}

} // namespace

InterruptStop::InterruptStop(std::function<void()> onStop) : impl(std::make_unique<Impl>())
{
    impl->onStop = std::move(onStop);
    impl->released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    interrupts.store(0);
    AcquireSRWLockExclusive(&lock);
    active = impl.get();
    ReleaseSRWLockExclusive(&lock);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptStop::~InterruptStop()
{
    AcquireSRWLockExclusive(&lock);
    active = nullptr;
    ReleaseSRWLockExclusive(&lock);
    if (impl->released) {
        SetEvent(impl->released);
        CloseHandle(impl->released);
    }
    // Removed after the event: a close handler still waiting returns now, not after its grace.
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

bool InterruptStop::requested() const
{
    return interrupts.load() > 0;
}
