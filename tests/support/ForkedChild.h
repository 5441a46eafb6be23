#pragma once
// A function run in a forked child process: for tests that need a fresh
// process (a plug-in loaded once per process, a restart after a crash). The
// child never returns into the test: it ends with _exit and the function's
// result as its exit status, so gtest's state and atexit handlers of the
// parent's copy never run twice.

#include "Eventually.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace TestSupport {

struct ChildEnd {
    bool exited = false;     // ended through exit/_exit
    int status = -1;         // its exit status
    bool signalled = false;  // ended by a signal
    int signal = 0;
    bool timedOut = false;   // killed (SIGKILL) because it ran too long

    bool ok() const { return exited && status == 0; }
    std::string describe() const
    {
        if (timedOut) return "timed out";
        if (exited) return "exit status " + std::to_string(status);
        if (signalled) return "signal " + std::to_string(signal);
        return "not ended";
    }
};

// Forks; the child runs body and _exits with its result (an exception ends
// it with status 99). Returns the child's pid, or -1.
inline pid_t forkChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int status = 99;
    try {
        status = body();
    } catch (...) {
        status = 99;
    }
    ::_exit(status);
}

// Waits for the child; past timeout (by default a bound only a hang
// reaches) it is killed with SIGKILL.
inline ChildEnd waitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(kHangMs))
{
    ChildEnd end;
    if (pid <= 0) return end;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) break;
        if (done < 0) return end;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            end.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(raw)) {
        end.exited = true;
        end.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        end.signalled = true;
        end.signal = WTERMSIG(raw);
    }
    return end;
}

// forkChild then waitChild.
inline ChildEnd runInChild(const std::function<int()>& body,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(kHangMs))
{
    return waitChild(forkChild(body), timeout);
}

}  // namespace TestSupport
