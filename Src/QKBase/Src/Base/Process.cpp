#include "Base/Process.h"
#include "Base/StringEx.h"
#include "Base/Thread.h"

#include "Base/ProcessImpl.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

const size_t ReadChunk = 20480;

const char RedirectError[] = "REDRIECT ERROR\n";

void closeFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Runs in the child between vfork and exec: only system calls, nothing that
// allocates or takes a lock (the child borrows the parent's memory).
[[noreturn]] void execChild(const char* path, char* const argv[], const ProcessImpl::StartOptions& options,
                            int outputFd, pid_t parentPid, const sigset_t& parentMask)
{
    // Handlers of the parent must not run on its memory: back to defaults
    // before the signals blocked around vfork are let through again.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            sigaction(sig, &sa, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &parentMask, nullptr);

    if (outputFd >= 0) {
        // dup2 onto itself would keep the close-on-exec flag.
        int ok = outputFd == STDOUT_FILENO ? fcntl(outputFd, F_SETFD, 0) : dup2(outputFd, STDOUT_FILENO);
        if (ok < 0) {
            ssize_t ignored = write(STDERR_FILENO, RedirectError, sizeof(RedirectError) - 1);
            (void)ignored;
            _exit(1);
        }
    }
    if (options.quietStdio) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(1);
        if (null > STDERR_FILENO) close(null);
    }
    if (options.dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGHUP);
        // The parent may have ended before the request was made; the signal
        // would then never come.
        if (getppid() != parentPid) _exit(1);
    }
    execv(path, argv);
    _exit(options.execFailureStatus);
}

}  // namespace

Process::~Process() {}

ProcessImpl::ProcessImpl() {}

ProcessImpl::~ProcessImpl()
{
    if (killOnDestroy && handle > 0) {
        if (::kill(handle, SIGKILL) == 0) collect();
        handle = -1;
    }
    closeFd(readFd);
    closeFd(writeFd);
}

bool ProcessImpl::start(const std::string& path, const std::vector<std::string>& args, const StartOptions& options)
{
    // Everything the child uses is built before the fork.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(options.argumentZero != nullptr ? options.argumentZero : path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    if (options.captureOutput) {
        int fds[2];
        // Close-on-exec: no other child (ours or another thread's) may keep
        // the write end, or the reader would never see the end.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        readFd = fds[0];
        writeFd = fds[1];
    }

    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t parentPid = getpid();

    pid_t child = vfork();
    if (child == 0) {
        execChild(path.c_str(), argv.data(), options, writeFd, parentPid, saved);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    handle = pid = child;
    // Only the child writes: with our copy closed, the reader sees the end
    // of the output once the child (and whatever inherited it) is gone.
    closeFd(writeFd);
    if (child < 0) {
        handle = -1;
        closeFd(readFd);
        return false;
    }
    return true;
}

void ProcessImpl::collected(int status)
{
    exitStatus = status;
    handle = -1;
}

int ProcessImpl::collect()
{
    if (handle <= 0) return -1;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(handle, &status, 0);
    } while (got < 0 && errno == EINTR);
    // ECHILD: collected elsewhere (or SIGCHLD ignored); the child is gone.
    collected(got == handle ? status : -1);
    return exitStatus;
}

int ProcessImpl::getHandle()
{
    return handle;
}

int ProcessImpl::getPid()
{
    return pid;
}

std::string ProcessImpl::readOutput()
{
    if (readFd < 0) return std::string();
    std::string data(ReadChunk, '\0');
    ssize_t got;
    do {
        got = ::read(readFd, &data[0], ReadChunk);
    } while (got < 0 && errno == EINTR);
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return data;
}

bool ProcessImpl::exists()
{
    if (handle > 0) {
        // Our own child: collect it once it has ended. A zombie still
        // answers signal 0, and once collected its id may name another
        // process, so it is never probed again.
        int status = 0;
        pid_t got = ::waitpid(handle, &status, WNOHANG);
        if (got == 0) return true;
        if (got == handle) {
            collected(status);
            return false;
        }
        if (errno == ECHILD) {
            collected(-1);
            return false;
        }
        return existByPid(handle);
    }
    return false;
}

bool ProcessImpl::kill()
{
    if (handle <= 0) return false;
    bool sent = ::kill(handle, SIGKILL) == 0;
    if (sent) collect();
    handle = -1;
    return sent;
}

bool ProcessImpl::wait()
{
    bool running;
    while ((running = exists())) Thread::sleep(1);
    return running;
}

bool Process::existByPid(int pid)
{
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0;
}

bool Process::killByPid(int pid)
{
    if (pid <= 0) return false;
    return ::kill(pid, SIGKILL) == 0;
}

int Process::getProcessId()
{
    return static_cast<int>(::getpid());
}

std::set<uint32_t> Process::getAllProcessIds()
{
    return std::set<uint32_t>();
}

std::map<uint32_t, std::string> Process::getProcessIdAndNames()
{
    return std::map<uint32_t, std::string>();
}

std::set<uint32_t> Process::getProcessIdsByName(const std::string& name)
{
    std::set<uint32_t> ids;
    for (const auto& entry : getProcessIdAndNames()) {
        if (name.empty() || StringEx::iequals(entry.second, name)) ids.insert(entry.first);
    }
    return ids;
}

bool Process::isService()
{
    return false;
}

std::shared_ptr<Process> Process::createProcess(const std::string& path, const std::vector<std::string>& args,
                                                bool dieWithParent, bool /*unused*/, bool captureOutput)
{
    ProcessImpl::StartOptions options;
    options.dieWithParent = dieWithParent;
    options.captureOutput = captureOutput;
    auto process = std::make_shared<ProcessImpl>();
    if (!process->start(path, args, options)) return std::shared_ptr<Process>();
    return process;
}

std::shared_ptr<Process> Process::createProcess(const std::string& path, const std::string& args,
                                                bool dieWithParent, bool unused, bool captureOutput)
{
    std::vector<std::string> argv;
    if (!args.empty()) argv.push_back(args);
    return createProcess(path, argv, dieWithParent, unused, captureOutput);
}

int Process::runTool(const std::string& path, const std::vector<std::string>& args, std::string* output)
{
    ProcessImpl::StartOptions options;
    options.captureOutput = true;
    options.quietStdio = true;
    ProcessImpl process;
    if (!process.start(path, args, options)) return -1;

    std::string text;
    for (;;) {
        std::string chunk = process.readOutput();
        if (chunk.empty()) break;
        text += chunk;
    }
    if (output != nullptr) *output = text;

    int status = process.collect();
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace Base
}  // namespace Public
