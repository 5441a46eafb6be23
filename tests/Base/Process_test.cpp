#include "Base/Process.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Public::Base::Process;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// A read or wait that never ends must fail the test, not hang the run.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { alarm(120); }
    void TearDown() override { alarm(0); }
};

// Everything the child writes, read through readOutput until the end.
std::string readAll(const std::shared_ptr<Process>& process)
{
    std::string all;
    for (;;) {
        std::string chunk = process->readOutput();
        EXPECT_LE(chunk.size(), 20480u);
        if (chunk.empty()) return all;
        all += chunk;
    }
}

// A zombie still answers signal 0; what counts is that it is not running.
bool running(int pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 1, 3, " Z ") != 0;
}

std::string script(const TempDir& dir, const std::string& body)
{
    std::string path = dir.file("child.sh");
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

// The shell prints its own command line, so argument zero is seen too.
TEST_F(ProcessTest, VectorFormPassesEachElementAsOneArgument)
{
    const std::string printOwnArgs = "tr '\\000' '|' < /proc/$$/cmdline; :";
    struct Case {
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {{}, "/bin/sh|-c|" + printOwnArgs + "|"},
        {{"a b", "", "c;d", "$HOME", "'q'"}, "/bin/sh|-c|" + printOwnArgs + "|a b||c;d|$HOME|'q'|"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-c", printOwnArgs};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto child = Process::createProcess("/bin/sh", args, false, false, true);
        ASSERT_TRUE(child);
        EXPECT_EQ(readAll(child), c.expected);
        EXPECT_FALSE(child->wait());
    }
}

TEST_F(ProcessTest, TextFormPassesOneArgumentOrNone)
{
    TempDir dir;
    std::string path = script(dir, "printf '%s|' \"$#\" \"$@\"");
    struct Case {
        std::string args;
        std::string expected;
    } cases[] = {
        {"", "0|"},
        {"one", "1|one|"},
        {"a b  c", "1|a b  c|"},
        {"x; touch " + dir.file("hit"), "1|x; touch " + dir.file("hit") + "|"},
    };
    for (const Case& c : cases) {
        auto child = Process::createProcess(path, c.args, false, false, true);
        ASSERT_TRUE(child);
        EXPECT_EQ(readAll(child), c.expected) << c.args;
        child->wait();
    }
    EXPECT_NE(access(dir.file("hit").c_str(), F_OK), 0) << "an argument went through a shell";
}

TEST_F(ProcessTest, PathIsNotSearched)
{
    // "sh" exists on PATH but not in the working folder.
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(Process::runTool("sh", {"-c", "exit 0"}), 1);
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(ProcessTest, MissingProgramStillGivesAChildThatEnds)
{
    auto child = Process::createProcess("/no/such/program", std::vector<std::string>{"x"}, false, false, true);
    ASSERT_TRUE(child);
    EXPECT_GT(child->getPid(), 0);
    EXPECT_EQ(readAll(child), "");
    EXPECT_FALSE(child->wait());
    EXPECT_FALSE(child->exists());
    EXPECT_FALSE(running(child->getPid()));
    EXPECT_EQ(Process::runTool("/no/such/program", {}), 1);
}

TEST_F(ProcessTest, OutputCapture)
{
    // Larger than one read: every call gives at most 20480 bytes.
    auto child = Process::createProcess("/bin/sh", {"-c", "head -c 100000 /dev/zero | tr '\\000' x; echo end"}, false,
                                        false, true);
    ASSERT_TRUE(child);
    EXPECT_EQ(readAll(child), std::string(100000, 'x') + "end\n");

    // Without capture the child writes to our standard output and there is
    // nothing to read.
    auto plain = Process::createProcess("/bin/true", std::vector<std::string>{}, false, false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->readOutput(), "");
    EXPECT_FALSE(plain->wait());
}

// Our copy of the write end is closed and no other child inherits it, so the
// reader sees the end as soon as the writer is gone, even while an
// unrelated child started later still runs.
TEST_F(ProcessTest, ReadOutputEndsWhenTheChildEnds)
{
    auto writer = Process::createProcess("/bin/sh", {"-c", "echo hi; exec sleep 0.2"}, false, false, true);
    ASSERT_TRUE(writer);
    auto bystander = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"}, false, false, true);
    ASSERT_TRUE(bystander);
    EXPECT_EQ(readAll(writer), "hi\n");
    EXPECT_FALSE(writer->wait());
    EXPECT_TRUE(bystander->exists());
}

TEST_F(ProcessTest, WaitCollectsTheChild)
{
    auto child = Process::createProcess("/bin/sh", {"-c", "exit 3"}, false, false, false);
    ASSERT_TRUE(child);
    int pid = child->getPid();
    EXPECT_EQ(child->getHandle(), pid);
    EXPECT_FALSE(child->wait());
    // Collected: no zombie is left, the id is never probed or killed again.
    EXPECT_FALSE(running(pid));
    EXPECT_EQ(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), -1);
    EXPECT_EQ(child->getHandle(), -1);
    EXPECT_EQ(child->getPid(), pid);
    EXPECT_FALSE(child->exists());
    EXPECT_FALSE(child->kill());
}

TEST_F(ProcessTest, KillEndsAndCollectsOnce)
{
    auto child = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"}, false, false, false);
    ASSERT_TRUE(child);
    int pid = child->getPid();
    EXPECT_TRUE(child->exists());
    EXPECT_TRUE(Process::existByPid(pid));
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->getHandle(), -1);
    EXPECT_EQ(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), -1);
    EXPECT_FALSE(child->exists());
    EXPECT_FALSE(child->kill());
    EXPECT_FALSE(child->wait());
}

TEST_F(ProcessTest, ReleasingTheLastReferenceKillsTheChild)
{
    auto child = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"}, false, false, true);
    ASSERT_TRUE(child);
    int pid = child->getPid();
    ASSERT_TRUE(running(pid));
    child.reset();
    EXPECT_FALSE(running(pid));
}

TEST_F(ProcessTest, StaticIdOperations)
{
    EXPECT_EQ(Process::getProcessId(), getpid());
    EXPECT_TRUE(Process::existByPid(getpid()));
    EXPECT_FALSE(Process::existByPid(0x3FFFFFFF));
    EXPECT_FALSE(Process::killByPid(0x3FFFFFFF));
    for (int pid : {0, -1, -2}) EXPECT_FALSE(Process::existByPid(pid)) << pid;
    EXPECT_TRUE(Process::getAllProcessIds().empty());
    EXPECT_TRUE(Process::getProcessIdAndNames().empty());
    EXPECT_TRUE(Process::getProcessIdsByName("").empty());
    EXPECT_TRUE(Process::getProcessIdsByName("sh").empty());
    EXPECT_FALSE(Process::isService());

    auto child = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"}, false, false, false);
    ASSERT_TRUE(child);
    EXPECT_TRUE(Process::killByPid(child->getPid()));
    EXPECT_FALSE(child->wait());
}

// Pid 0 names our process group: refused, so the group survives. Checked in
// a child that leads a group of its own.
TEST_F(ProcessTest, KillOfProcessGroupIsRefused)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        _exit(Process::killByPid(0) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the group was killed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pid -1 names every process we may signal. Checked as the first process of
// a fresh pid namespace, where -1 reaches only the namespace's processes.
TEST_F(ProcessTest, KillOfEveryProcessIsRefused)
{
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        pid_t init = fork();
        if (init < 0) _exit(3);
        if (init == 0) {
            pid_t sleeper = fork();
            if (sleeper == 0) {
                pause();
                _exit(0);
            }
            bool refused = !Process::killByPid(-1);
            usleep(100000);
            bool alive = waitpid(sleeper, nullptr, WNOHANG) == 0;
            kill(sleeper, SIGKILL);
            waitpid(sleeper, nullptr, 0);
            _exit(refused && alive ? 0 : 4);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child of a parent that ends gets SIGHUP.
TEST_F(ProcessTest, DieWithParent)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(fds[0]);
        auto child = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"}, true, false, false);
        int pid = child ? child->getPid() : -1;
        ssize_t ignored = write(fds[1], &pid, sizeof(pid));
        (void)ignored;
        // Leave without destroying the object: only the death signal can
        // end the child.
        _exit(0);
    }
    close(fds[1]);
    int pid = -1;
    ASSERT_EQ(read(fds[0], &pid, sizeof(pid)), static_cast<ssize_t>(sizeof(pid)));
    close(fds[0]);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1000 && running(pid); ++i) usleep(10000);
    EXPECT_FALSE(running(pid));
    if (running(pid)) kill(pid, SIGKILL);
}

TEST_F(ProcessTest, RunTool)
{
    struct Case {
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {"/bin/echo", {"a b", "c"}, 0, "a b c\n"},
        {"/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, 7, "out\n"},
        {"/bin/sh", {"-c", "read x; echo \"[$x]\""}, 0, "[]\n"},
        {"/bin/sh", {"-c", "echo partial; kill -9 $$"}, -1, "partial\n"},
        {"/no/such/tool", {}, 1, ""},
        {"/bin/sh", {"-c", "head -c 70000 /dev/zero"}, 0, std::string(70000, '\0')},
    };
    for (const Case& c : cases) {
        std::string output = "stale";
        EXPECT_EQ(Process::runTool(c.path, c.args, &output), c.status) << c.path;
        EXPECT_EQ(output, c.output) << c.path;
    }
    EXPECT_EQ(Process::runTool("/bin/true", {}), 0);
    // Nothing left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}
