#include "app/interruptstop.h"

#include <windows.h>

#include <atomic>

namespace {

// The console calls its handler on a thread of its own, so the stop can be asked for from
// there; the lock keeps it from running while the object goes away.
SRWLOCK lock = SRWLOCK_INIT;
InterruptStop::Impl *active = nullptr;
std::atomic<int> interrupts{0};

// What the console's own default handler exits with after Ctrl-C.
constexpr UINT kInterruptedExit = 0xC000013AU;

BOOL WINAPI onConsoleControl(DWORD type);

} // namespace

struct InterruptStop::Impl
{
    std::function<void()> onStop;
};

namespace {

BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    if (interrupts.fetch_add(1) > 0)
        ExitProcess(kInterruptedExit);
    AcquireSRWLockExclusive(&lock);
    if (active)
        active->onStop();
    ReleaseSRWLockExclusive(&lock);
    return TRUE;
}

} // namespace

InterruptStop::InterruptStop(std::function<void()> onStop) : impl(std::make_unique<Impl>())
{
    impl->onStop = std::move(onStop);
    interrupts.store(0);
    AcquireSRWLockExclusive(&lock);
    active = impl.get();
    ReleaseSRWLockExclusive(&lock);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptStop::~InterruptStop()
{
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    AcquireSRWLockExclusive(&lock);
    active = nullptr;
    ReleaseSRWLockExclusive(&lock);
}

bool InterruptStop::requested() const
{
    return interrupts.load() > 0;
}
