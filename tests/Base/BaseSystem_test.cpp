// ctest-labels: threaded
// Process life: close events, signals, the delayed forced exit. Every case
// that installs handlers or raises events runs in a forked child, so each
// one starts from the library's load-time state.

#include "Base/BaseSystem.h"
#include "Base/CPU.h"
#include "Base/Thread.h"
#include "Base/globalTimerObjectManager.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

using namespace Public::Base;

namespace {

// Runs body in a forked child whose standard output goes to a pipe; body's
// result is the child's exit status. Returns the child's wait status and,
// in report, what it wrote. onStart runs in the parent with the child's pid
// once the child wrote its first line ("ready").
struct ChildResult {
    int status = -1;
    std::string report;
};

ChildResult runInChild(const std::function<int(int reportFd)>& body,
                       const std::function<void(pid_t)>& onReady = nullptr)
{
    int fds[2];
    // Close-on-exec: a grandchild must not hold the report open.
    if (pipe2(fds, O_CLOEXEC) != 0) return ChildResult();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(body(fds[1]));
    }
    close(fds[1]);
    ChildResult result;
    char buffer[256];
    bool readySeen = onReady == nullptr;
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.report.append(buffer, static_cast<size_t>(n));
        if (!readySeen && result.report.find("ready\n") != std::string::npos) {
            readySeen = true;
            onReady(pid);
        }
    }
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

void say(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(90);
}

long threadId()
{
    return syscall(SYS_gettid);
}

struct CloseRecord {
    int fd = -1;
    long waiterThread = 0;
};

void recordClose(void* param, BaseSystem::CloseEvent event)
{
    CloseRecord* record = static_cast<CloseRecord*>(param);
    std::ostringstream line;
    line << "close " << static_cast<int>(event) << (threadId() == record->waiterThread ? " waiter" : " other");
    say(record->fd, line.str());
}

// Child body: init, report ready, wait for one close event, then send
// itself follow-up signal followUp (0 for none) and check that it changed
// nothing: a later event raised on purpose must be the next one seen.
int waitForSignalChild(int fd, int followUp)
{
    CloseRecord record;
    record.fd = fd;
    record.waiterThread = threadId();
    BaseSystem::init(BaseSystem::CloseEventProc(&recordClose), &record);
    say(fd, "ready");
    BaseSystem::waitSystemClose();
    say(fd, std::string("isClose ") + (BaseSystem::systemIsClose() ? "1" : "0"));
    if (followUp != 0) {
        raise(followUp);  // the handler is still installed and must ignore it
        std::thread later([] {
            Thread::sleep(200);
            BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_ConsoleExit);
        });
        BaseSystem::waitSystemClose();  // an extra post from followUp would return at once with the old event
        later.join();
    }
    BaseSystem::uninit();
    return 0;
}

}  // namespace

TEST(BaseSystemClose, SignalWhileWaitingCallsBackOnceOnTheWaitingThread)
{
    struct Case {
        int signal;
        int followUp;
        const char* expected;
    };
    const Case cases[] = {
        {SIGTERM, SIGINT, "ready\nclose 1 waiter\nisClose 1\nclose 0 waiter\n"},
        {SIGINT, SIGTERM, "ready\nclose 1 waiter\nisClose 1\nclose 0 waiter\n"},
        {SIGQUIT, SIGINT, "ready\nclose 2 waiter\nisClose 1\nclose 0 waiter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ChildResult result = runInChild([&](int fd) { return waitForSignalChild(fd, c.followUp); },
                                        [&](pid_t pid) {
                                            // The child is about to block (or blocks) in waitSystemClose.
                                            Thread::sleep(50);
                                            kill(pid, c.signal);
                                        });
        ASSERT_TRUE(WIFEXITED(result.status)) << "child died: status " << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 0);
        EXPECT_EQ(result.report, c.expected);
    }
}

TEST(BaseSystemClose, ExitAndSaveDumpRaisesTwoAgainAfterAnotherEvent)
{
    ChildResult result = runInChild([](int fd) {
        CloseRecord record;
        record.fd = fd;
        record.waiterThread = threadId();
        BaseSystem::init(BaseSystem::CloseEventProc(&recordClose), &record);
        BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_ConsoleExit);
        BaseSystem::waitSystemClose();
        BaseSystem::exitAndSaveDump();
        BaseSystem::waitSystemClose();  // returns at once: the dump posted again
        BaseSystem::uninit();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(result.report, "close 0 waiter\nclose 2 waiter\n");
}

TEST(BaseSystemClose, WaitWithoutInitReturnsOnAnEventAndCallsNothing)
{
    ChildResult result = runInChild([](int fd) {
        std::thread raiser([] {
            Thread::sleep(50);
            BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_Interrupt);
        });
        BaseSystem::waitSystemClose();
        raiser.join();
        say(fd, std::string("returned ") + (BaseSystem::systemIsClose() ? "1" : "0"));
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(result.report, "returned 1\n");
}

TEST(BaseSystemClose, AfterInitAClosedPipeGivesEpipeInsteadOfDeath)
{
    auto writeToClosedPipe = [](bool initFirst) {
        return runInChild([initFirst](int fd) {
            if (initFirst) BaseSystem::init(BaseSystem::CloseEventProc(), nullptr);
            int p[2];
            if (pipe(p) != 0) return 3;
            close(p[0]);
            const ssize_t n = write(p[1], "x", 1);
            say(fd, n < 0 && errno == EPIPE ? "EPIPE" : "other");
            return 0;
        });
    };
    ChildResult withInit = writeToClosedPipe(true);
    ASSERT_TRUE(WIFEXITED(withInit.status)) << withInit.status;
    EXPECT_EQ(withInit.report, "EPIPE\n");

    // Control: the same write without init kills the process.
    ChildResult without = writeToClosedPipe(false);
    ASSERT_TRUE(WIFSIGNALED(without.status));
    EXPECT_EQ(WTERMSIG(without.status), SIGPIPE);
}

TEST(BaseSystemClose, InitStartsTheGlobalTimerAndUninitStopsIt)
{
    ChildResult result = runInChild([](int fd) {
        std::shared_ptr<globalTimerObjectManager> manager = globalTimerObjectManager::instance();
        std::string states = manager->haveStart() ? "1" : "0";
        BaseSystem::init(BaseSystem::CloseEventProc(), nullptr);
        BaseSystem::init(BaseSystem::CloseEventProc(), nullptr);  // a second init starts nothing twice
        states += manager->haveStart() ? "1" : "0";
        BaseSystem::uninit();
        states += manager->haveStart() ? "1" : "0";
        say(fd, states);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(result.report, "010\n");
}

TEST(BaseSystem, PrintVersionLogsTheBanner)
{
    TestSupport::LogCapture capture;
    BaseSystem::printVersion();
    const std::string stars(49, '*');
    std::vector<std::string> lines = capture.flush();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], stars);
    EXPECT_EQ(lines[1], "Base Lib Version:0.0.0.0 Built in 0/00/00");
    EXPECT_EQ(lines[2].substr(0, 49), stars);
}

TEST(BaseSystem, CpuCountIsTheOnlineProcessorCount)
{
    unsigned int count = 0;
    unsigned int second = 12345;
    ASSERT_TRUE(CPU::getCpuCount(count, second));
    const std::string online = TestSupport::runCommand("getconf _NPROCESSORS_ONLN");
    EXPECT_EQ(std::to_string(count), online.substr(0, online.find('\n')));
    EXPECT_EQ(second, 12345u) << "the second argument is left alone";
    EXPECT_FALSE(CPU::limit(1));
}

// ---- the delayed forced exit ----

namespace {

std::string readProcFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 'Z' for a zombie, 0 when the process is gone.
char processState(pid_t pid)
{
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

}  // namespace

TEST(BaseSystemDeathTest, AutoExitDelayerKillsAProcessThatKeepsRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            BaseSystem::autoExitDelayer(1);
            for (;;) pause();
        },
        testing::KilledBySignal(SIGKILL), "");
}

TEST(BaseSystemDeathTest, AutoExitDelayerKillerEndsWithAProcessThatEndsFirst)
{
    ChildResult result = runInChild([](int fd) {
        BaseSystem::autoExitDelayer(5);
        // The killer is this thread's only child.
        const std::string children =
            readProcFile("/proc/self/task/" + std::to_string(threadId()) + "/children");
        say(fd, children);
        // Until the killer has run exec its command line reads empty or as
        // ours; wait for it.
        const std::string path = "/proc/" + children.substr(0, children.find(' ')) + "/cmdline";
        std::string cmdline;
        TestSupport::eventually([&] {
            cmdline = readProcFile(path);
            return cmdline.compare(0, 7, "/bin/sh") == 0;
        }, TestSupport::kHangMs, 10);
        say(fd, std::string(cmdline.data(), cmdline.size()));
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << "the process ended normally, not killed: " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);

    std::istringstream report(result.report);
    pid_t killer = 0;
    report >> killer;
    ASSERT_GT(killer, 0) << result.report;
    std::string line;
    std::getline(report, line);
    std::getline(report, line);
    // Argument vector of the killer, each element as one argument.
    std::string expected("/bin/sh\0-c\0sleep 5&&kill -9 ", 28);
    EXPECT_EQ(line.substr(0, expected.size()), expected);

    // The killer dies with the process (well before its 5 seconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char state = processState(killer);
    while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
        Thread::sleep(20);
        state = processState(killer);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "killer " << killer << " still in state " << state;
}
