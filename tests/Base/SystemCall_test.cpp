// ctest-labels: threaded
#include "Base/Process.h"
#include "Base/SystemCall.h"

#include "Eventually.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Public::Base::linux_system;
using Public::Base::Process;
using Public::Base::SystemCall;
using TestSupport::readFile;
using TestSupport::shellQuote;
using TestSupport::TempDir;

TEST(SystemCall, ExitStatusIsTheRawWaitStatus)
{
    int status = SystemCall("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The exit code sits in the second byte of a wait status: 3 * 256 = 768.
    EXPECT_EQ(status, 768);

    EXPECT_EQ(SystemCall("true"), 0);
    EXPECT_EQ(SystemCall(""), 0);
    EXPECT_EQ(SystemCall("exit 255"), 255 << 8);
    // A shell reports an unknown command with exit code 127, and 127 * 256 = 32512.
    EXPECT_EQ(SystemCall("no_such_command_qk_h6 2>/dev/null"), 32512);
}

TEST(SystemCall, NullCommandStartsNothing)
{
    EXPECT_EQ(linux_system(nullptr), 1);
    // No child was left behind to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means this process has no children at all, so the check also relies on nothing else
    // in the process having started one.
    EXPECT_EQ(errno, ECHILD);
}

TEST(SystemCall, SignalEndsTheShell)
{
    // $$ is the shell's own process id, so the shell kills itself and the signal number lands in
    // the low seven bits.
    int status = SystemCall("kill -9 $$");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), 9);
    EXPECT_EQ(status & 0x7f, 9);

    status = SystemCall("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SystemCall, InheritsEnvironmentAndFolder)
{
    TempDir dir;
    ::setenv("QK_SYSTEMCALL_PROBE", "value with spaces", 1);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    // The working folder belongs to the whole process, so it was saved above and is restored
    // before the temporary folder goes away.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    EXPECT_EQ(SystemCall("printf '%s|%s' \"$QK_SYSTEMCALL_PROBE\" \"$(pwd)\" > out.txt"), 0);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(readFile(dir.file("out.txt")), "value with spaces|" + dir.path());

    // The command text reaches the shell unchanged.
    std::string text = "it's \"quoted\" $HOME";
    // Quoting keeps $HOME and the quote marks literal; the shell would otherwise expand them.
    EXPECT_EQ(SystemCall("printf '%s' " + shellQuote(text) + " > " + shellQuote(dir.file("q"))), 0);
    EXPECT_EQ(readFile(dir.file("q")), text);
}

TEST(SystemCall, ParentSignalHandlersStayWithTheParent)
{
    // A handler must be a plain function, so its lambda can't capture, and the counter has to be
    // static.
    static std::atomic<int> handled{0};
    struct sigaction sa {};
    sa.sa_handler = [](int) { handled++; };
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // The shell gets the default action for a signal we catch.
    int status = SystemCall("kill -USR1 $$; sleep 1");
    // Exec resets caught signals to their default action, which is fatal here. If the signal were
    // ignored, the shell would finish its sleep and exit normally.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    // Signals for us still reach our handler after the call.
    EXPECT_EQ(SystemCall("kill -USR1 $PPID"), 0);
    EXPECT_TRUE(TestSupport::eventually([] { return handled.load() != 0; }));
    // Exactly one: the signal the first shell sent to itself must not have reached this process.
    EXPECT_EQ(handled.load(), 1);
    sigaction(SIGUSR1, &old, nullptr);
}

// Calls on several threads at once each wait for their own child only,
// also with a SIGCHLD handler installed.
TEST(SystemCall, ConcurrentCallsGetTheirOwnStatus)
{
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    // SA_RESTART resumes system calls that the handler interrupts, where the call allows it.
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);

    const int threads = 8, rounds = 10;
    // One slot per thread, so the counters need no lock.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &wrong] {
            for (int r = 0; r < rounds; ++r) {
                // The 80 calls use the distinct codes 1 to 80, so a status taken from another call
                // can't pass unnoticed.
                int code = (t * rounds + r) % 200 + 1;
                int status = SystemCall("exit " + std::to_string(code));
                if (!WIFEXITED(status) || WEXITSTATUS(status) != code) wrong[t]++;
            }
        });
    }
    // Joining comes first, so the handler stays installed during the calls and the counters are
    // final when read.
    for (auto& th : pool) th.join();
    sigaction(SIGCHLD, &old, nullptr);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Process, ProcessIdEqualsProcSelfStat)
{
    std::string stat = readFile("/proc/self/stat");
    // The file starts with the process id, and atoi stops at the space after it.
    EXPECT_EQ(Process::getProcessId(), std::atoi(stat.c_str()));
    EXPECT_EQ(Process::getProcessId(), static_cast<int>(::getpid()));
}
