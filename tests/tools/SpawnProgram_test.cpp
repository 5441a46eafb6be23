// How the tests start programs: what reaches the child (arguments, the
// environment on top of ours, output to a file or a descriptor, a process
// group of its own), and a program that cannot start is refused at once.

#include "ForkedChild.h"
#include "StartProgram.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

TEST(SpawnProgram, OutputEnvironmentAndGroupReachTheChild)
{
    TestSupport::TempDir dir;
    TestSupport::SpawnOptions options;
    options.extraEnv = {"QK_SPAWN_PROBE=one two", "HOME=/elsewhere"};
    options.outputPath = dir.file("out");
    options.ownProcessGroup = true;
    const pid_t pid = TestSupport::spawnProgram(
        {"sh", "-c", "echo \"$QK_SPAWN_PROBE|$HOME\"; echo err >&2; ps -o pgid= -p $$ | tr -d ' '"}, options);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(TestSupport::waitChild(pid, std::chrono::seconds(60)).ok());
    EXPECT_EQ("one two|/elsewhere\nerr\n" + std::to_string(pid) + "\n", TestSupport::readFile(dir.file("out")));

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    TestSupport::SpawnOptions piped;
    piped.outputFd = fds[1];
    const pid_t echo = TestSupport::spawnProgram({"echo", "through the pipe"}, piped);
    ::close(fds[1]);
    ASSERT_GT(echo, 0);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) got.append(buffer, (size_t)n);
    ::close(fds[0]);
    EXPECT_EQ("through the pipe\n", got);
    EXPECT_TRUE(TestSupport::waitChild(echo, std::chrono::seconds(60)).ok());

    EXPECT_EQ(-1, TestSupport::spawnProgram({"/nonexistent/program"}));
}

}  // namespace
