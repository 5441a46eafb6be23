/*
 * Checks the parsing of Linux /proc text and the process figures built on it. The first tests feed
 * literal stat and status lines to the parsers, among them cut and overflowing ones. The later
 * ones look at real children or the test process itself and compare the results with an outside
 * witness: ps, the task folder in /proc or a short Python program.
 */
#include "Base/Process.h"
#include "Base/ProcessInfo.h"

#include "Base/ProcessFigures.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>

using Public::Base::Process;
using Public::Base::ProcessInfo;
namespace Figures = Public::Base::ProcessFigures;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::runCommand;

namespace {

// The "=" makes ps leave out its heading, so stoul finds just a padded number. A failed status is
// recorded without ending the helper, and stoul throws if no number was printed.
unsigned long psField(int pid, const char* field)
{
    int status = 0;
    std::string out = runCommand(std::string("ps -o ") + field + "= -p " + std::to_string(pid), &status);
    EXPECT_EQ(status, 0) << out;
    return std::stoul(out);
}

// Linux keeps one numbered folder per thread here, so skipping names with a leading dot leaves the
// thread count. Gives -1 when the folder cannot be opened.
int taskCount(int pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

TEST(ProcessFigures, StatLines)
{
    // The total sums the 12th to 15th fields after the last ')', the state letter being the first:
    // 7 + 3 + 2 + 1 = 13, and 11 + 12 + 13 + 14 = 50. It wraps at 32 bits, so 4294967295 + 1 gives
    // 0 and still succeeds.
    struct Case {
        std::string line;
        bool ok;
        uint32_t total;
    } cases[] = {
        {"1234 (sleep) S 1 1234 1234 0 -1 4194304 100 0 0 0 7 3 2 1 20 0 1 0 555 1000 10\n", true, 13},
        // Blanks and parentheses in the command name: fields count after the
        // last ')'.
        {"77 (a) b (c d) e) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", true, 50},
        {"77 (x)y) S 1 2 3 4 5 6 7 8 9 10 4294967295 1 0 0\n", true, 0},
        {"77 (short) S 1 2 3\n", false, 0},
        {"no parenthesis 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t total = 12345;
        EXPECT_EQ(Figures::processTicks(c.line, total), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(total, c.total) << c.line;
        }
    }

    // Just the first four numbers count: 10 + 20 + 30 + 40 = 100, although more follow. Three are
    // too few.
    struct MachineCase {
        std::string line;
        bool ok;
        uint32_t total;
    } machine[] = {
        {"cpu  10 20 30 40 50 60 70 0 0 0\n", true, 100},
        {"cpu 4294967295 1 0 0\n", true, 0},
        {"cpu 1 2 3\n", false, 0},
        {"", false, 0},
    };
    for (const MachineCase& c : machine) {
        uint32_t total = 12345;
        EXPECT_EQ(Figures::machineTicks(c.line, total), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(total, c.total) << c.line;
        }
    }
}

TEST(ProcessFigures, StatusLines)
{
    // Sizes become whole MiB, rounded down: 204800 kB / 1024 = 200, while 1023 kB gives 0.
    Figures::StatusFigures figures;
    for (const char* line : {"Name:\tsleep\n", "VmPeak:\t  999999 kB\n", "VmSize:\t  204800 kB\n",
                             "VmRSS:\t    1023 kB\n", "VmSwap:\t5 kB\n", "Threads:\t7\n"}) {
        Figures::readStatusLine(line, figures);
    }
    EXPECT_EQ(figures.vmSizeMiB, 200u);
    EXPECT_EQ(figures.vmRssMiB, 0u);
    EXPECT_EQ(figures.threads, 7u);
    // Later lines overwrite.
    Figures::readStatusLine("Threads: 9", figures);
    EXPECT_EQ(figures.threads, 9u);
}

// A stable child, compared with what ps reports for it.
TEST(ProcessInfo, ChildFiguresMatchPs)
{
    auto child = Process::createProcess("/bin/sleep", std::vector<std::string>{"60"});
    ASSERT_TRUE(child);
    auto info = ProcessInfo::getProcessInfo(child);
    ASSERT_TRUE(info);
    unsigned int pagefile = 0, work = 0;
    // Usage should come out as 0, so it starts at 99 to show that the call wrote it.
    unsigned short threads = 0, cpu = 99;
    ASSERT_TRUE(info->pagefileMemory(pagefile));
    ASSERT_TRUE(info->workMemory(work));
    ASSERT_TRUE(info->threadNum(threads));
    ASSERT_TRUE(info->cpuUsage(cpu));
    EXPECT_EQ(threads, psField(child->getPid(), "nlwp"));
    // ps gives vsz and rss in KiB; the shift by 10 rounds down to MiB.
    EXPECT_EQ(pagefile, psField(child->getPid(), "vsz") >> 10);
    EXPECT_EQ(work, psField(child->getPid(), "rss") >> 10);
    EXPECT_EQ(cpu, 0);
    EXPECT_TRUE(child->kill());
}

TEST(ProcessInfo, CallingProcess)
{
    auto info = ProcessInfo::getCurrProcessInfo(0);
    unsigned short threads = 0;
    ASSERT_TRUE(info->threadNum(threads));
    EXPECT_GE(threads, 1);
    EXPECT_EQ(threads, taskCount(getpid()));
    unsigned int pagefile = 0;
    ASSERT_TRUE(info->pagefileMemory(pagefile));
    EXPECT_EQ(pagefile, psField(getpid(), "vsz") >> 10);

    // Process id 0 stands for the calling process.
    auto byZero = ProcessInfo::getProcessInfo(0, 0);
    unsigned short sameThreads = 0;
    ASSERT_TRUE(byZero->threadNum(sameThreads));
    EXPECT_EQ(sameThreads, threads);
}

// A busy child whose name holds blanks and parentheses: its processor time is
// found (the fields are counted after the last ')'), as python reads it.
TEST(ProcessInfo, BusyChildWithAwkwardName)
{
    TempDir dir;
    // The kernel takes the command name from the executed path, so a link renames the shell. These
    // 11 characters fit the 15 that Linux keeps.
    std::string path = dir.file("x) 1 2 3 (y");
    ASSERT_EQ(symlink("/bin/sh", path.c_str()), 0);
    auto child = Process::createProcess(path, {"-c", "while :; do :; done"});
    ASSERT_TRUE(child);
    auto info = ProcessInfo::getProcessInfo(child->getPid());
    unsigned short cpu = 0;
    ASSERT_TRUE(info->cpuUsage(cpu));
    EXPECT_GE(cpu, 1);
    EXPECT_LE(cpu, 100);

    // One snapshot goes to both parsers; with two reads the busy child's ticks could advance in
    // between.
    std::string stat = readFile("/proc/" + std::to_string(child->getPid()) + "/stat");
    ASSERT_NE(stat.find("(x) 1 2 3 (y)"), std::string::npos) << stat;
    uint32_t ours = 0;
    ASSERT_TRUE(Figures::processTicks(stat, ours));
    std::string theirs = TestSupport::runPython(
        "import sys\nf = sys.argv[1].rsplit(')', 1)[1].split()\nprint(sum(int(x) for x in f[11:15]))\n", {stat});
    EXPECT_EQ(std::to_string(ours) + "\n", theirs);
    EXPECT_TRUE(child->kill());
}

TEST(ProcessInfo, UnreadableProcessLeavesFiguresUnset)
{
    // The id lies above 4194304, the highest limit Linux allows for process ids. An empty pointer
    // also yields an object, whose readings fail.
    for (auto info : {ProcessInfo::getProcessInfo(0x3FFFFFFF), ProcessInfo::getProcessInfo(std::shared_ptr<Process>())}) {
        ASSERT_TRUE(info);
        unsigned int pagefile = 77, work = 77;
        unsigned short threads = 77, cpu = 77;
        EXPECT_FALSE(info->pagefileMemory(pagefile));
        EXPECT_FALSE(info->workMemory(work));
        EXPECT_FALSE(info->threadNum(threads));
        EXPECT_EQ(pagefile, 77u);
        EXPECT_EQ(work, 77u);
        EXPECT_EQ(threads, 77);
        // No process time advanced: usage 0.
        EXPECT_TRUE(info->cpuUsage(cpu));
        EXPECT_EQ(cpu, 0);
    }
}
