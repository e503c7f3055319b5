/*
 * Runs a function or a program in a forked child and returns its output, exit code and peak
 * memory. runProgramInChild() prepares the arguments and environment and passes an exec call to
 * runInChild(), which connects the child's standard output to a pipe. collect() reads that pipe up
 * to the deadline and then reaps the child.
 */
#include "tests/support/childrun.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

ChildRun collect(pid_t pid, int readFd, int timeoutMs)
{
    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{readFd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0)
            break; // end of output: the child is ending
        run.out.append(buf, int(n));
    }
    ::close(readFd);
    int status = 0;
    rusage usage{};
    // Waiting also after a kill leaves no zombie, and wait4 reports the memory of just this child.
    if (::wait4(pid, &status, 0, &usage) == pid) {
        run.peakRssKiB = usage.ru_maxrss;
        run.finished = !killed && WIFEXITED(status);
        run.exitCode = run.finished ? WEXITSTATUS(status) : -1;
    }
    return run;
}

} // namespace

ChildRun runInChild(const std::function<int()> &work, int timeoutMs)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return ChildRun();
    // Text still buffered here would be copied by the fork and turn up in the child's output too.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return ChildRun();
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        const int code = work();
        std::fflush(stdout);
        ::_exit(code); // no exit handlers of the test's own
    }
    ::close(fds[1]);
    // With the parent's write end closed, the read in collect() sees the end once the child's side
    // closes.
    return collect(pid, fds[0], timeoutMs);
}

ChildRun runProgramInChild(const QString &program, const QStringList &arguments, int timeoutMs,
                           const QStringList &extraEnvironment)
{
    // Everything exec needs is built before the fork.
    std::vector<std::string> args{program.toStdString()};
    for (const QString &a : arguments)
        args.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env; // the extra entries first: the first of a name wins
    for (const QString &e : extraEnvironment)
        env.push_back(e.toStdString());
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    return runInChild([&] {
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; 127 is the shell's code for a command not found.
        return 127;
    }, timeoutMs);
}
