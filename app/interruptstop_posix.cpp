#include "app/interruptstop.h"

#include "app/interruptnote.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Touched by the handler, so lock-free atomics and plain descriptors only.
std::atomic<int> interrupts{0};
int wakeWrite = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

constexpr char kStop = 1;
constexpr char kQuit = 0;

extern "C" void onInterrupt(int sig)
{
    if (interrupts.fetch_add(1) > 0) {
        // The second one: say what may be left changed, then the default action, which ends
        // the process now.
        if (const char *note = interruptNote()) {
            const ssize_t w = write(STDERR_FILENO, note, strlen(note));
            (void)w; // nothing more can be done about a closed standard error
        }
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        raise(sig);
        return;
    }
    const int saved = errno;
    const ssize_t n = write(wakeWrite, &kStop, 1);
    (void)n; // a full pipe already holds a wake-up
    errno = saved;
}

} // namespace

struct InterruptStop::Impl
{
    std::function<void()> onStop;
    int wake[2] = {-1, -1};
    struct sigaction previousInt = {};
    struct sigaction previousTerm = {};
    struct sigaction previousHup = {};
    struct sigaction previousPipe = {};
    std::thread waiter;
};

InterruptStop::InterruptStop(std::function<void()> onStop) : impl(std::make_unique<Impl>())
{
    impl->onStop = std::move(onStop);
    interrupts.store(0);
    if (pipe2(impl->wake, O_CLOEXEC) != 0)
        return; // no pipe, no handler: the signals keep their default action
    fcntl(impl->wake[1], F_SETFL, O_NONBLOCK);
    wakeWrite = impl->wake[1];

    // The waiter never takes the signals itself: the handler then runs on a thread of the
    // program's own (the run's, blocked in a wait), before that thread goes on.
    sigset_t stops;
    sigset_t previousMask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &previousMask);
    Impl *d = impl.get();
    d->waiter = std::thread([d] {
        char c = kQuit;
        for (;;) {
            const ssize_t n = read(d->wake[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || c == kQuit)
                return;
            d->onStop();
        }
    });
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // blocking I/O of the run goes on where it was
    sigaction(SIGINT, &sa, &impl->previousInt);
    sigaction(SIGTERM, &sa, &impl->previousTerm);
    // The terminal closed or the session dropped: the operator is gone, the run must still end well.
    sigaction(SIGHUP, &sa, &impl->previousHup);
    // Output into a pipe whose reader went with the terminal must not end the run before its release.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &impl->previousPipe);
}

InterruptStop::~InterruptStop()
{
    if (impl->wake[1] < 0)
        return;
    sigaction(SIGINT, &impl->previousInt, nullptr);
    sigaction(SIGTERM, &impl->previousTerm, nullptr);
    sigaction(SIGHUP, &impl->previousHup, nullptr);
    sigaction(SIGPIPE, &impl->previousPipe, nullptr);
    // Blocking, so the quit byte arrives even behind a wake-up the waiter has not read yet.
    fcntl(impl->wake[1], F_SETFL, 0);
    const ssize_t n = write(impl->wake[1], &kQuit, 1);
    (void)n;
    impl->waiter.join();
    wakeWrite = -1;
    close(impl->wake[0]);
    close(impl->wake[1]);
}

bool InterruptStop::requested() const
{
    return interrupts.load() > 0;
}
