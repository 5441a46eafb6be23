#include "Base/SystemCall.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Public {
namespace Base {

int SystemCall(const std::string& command)
{
    return linux_system(command.c_str());
}

int linux_system(const char* command)
{
    if (command == nullptr) return 1;

    // Everything the child needs is prepared here: between vfork and exec
    // it shares our memory and may not allocate.
    char shell[] = "/bin/sh";
    char arg0[] = "sh";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, const_cast<char*>(command), nullptr};

    // No handler of ours may run in the child on our memory: signals stay
    // blocked until the child has put its handlers back to the default.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);

    pid_t pid = vfork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa;
            if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
                sa.sa_handler = SIG_DFL;
                sa.sa_flags = 0;
                sigaction(sig, &sa, nullptr);
            }
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        execve(shell, argv, environ);
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return -1;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace Base
}  // namespace Public
