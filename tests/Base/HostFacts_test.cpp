// Host facts against what the kernel files, statfs and the system tools
// report; the serial numbers through a fake dmidecode (this machine has no
// DMI tables).

#include "Base/Host.h"
#include "Base/HostSeam.h"
#include "ForkedChild.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace Public::Base;
using namespace TestSupport;

namespace {

// Removes line ends from the tail only, since command output ends in one. Other blanks stay, so a
// difference in them still fails a comparison. Text made of nothing but line ends becomes empty.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A fake dmidecode: prints the canned text for its -t argument, records its
// arguments, and exits with the given status.
class FakeDmidecode {
public:
    // Writes the canned texts and the script into a folder of its own and points Host at the
    // script. Just one instance should exist at a time, because all of them set the same path.
    FakeDmidecode(const std::string& board, const std::string& processor, int status = 0)
    {
        writeFile(dir.file("type2"), board);
        writeFile(dir.file("type4"), processor);
        // The script picks its text by the second argument, the table type, and appends its
        // arguments to a log, so several runs add up there. The exit status comes after the
        // printing, so a failing tool still produces output that a reader could wrongly accept.
        writeFile(dir.file("dmidecode"), "#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" >> " +
                                             shellQuote(dir.file("args")) +
                                             "\n"
                                             "case \"$2\" in 2) cat " +
                                             shellQuote(dir.file("type2")) + ";; 4) cat " +
                                             shellQuote(dir.file("type4")) + ";; esac\nexit " +
                                             std::to_string(status) + "\n");
        // A newly written file is not executable by itself, so without this the script could not
        // be started.
        chmod(dir.file("dmidecode").c_str(), 0755);
        HostSeam::setDmidecodePath(dir.file("dmidecode"));
    }
    // The body of a destructor runs before the members are destroyed, so the path is taken back
    // while the folder still exists.
    ~FakeDmidecode() { HostSeam::setDmidecodePath(""); }

    // The arguments of every run, one a line; "" when it never ran.
    std::string args() const { return access(dir.file("args").c_str(), F_OK) == 0 ? readFile(dir.file("args")) : ""; }

private:
    TempDir dir;
};

// The order of the lines matters: a "None" to pass over, a different key, a value with extra
// blanks, and a later serial that must not replace it. The expected result is BSN1234.
const char* const BoardOutput = "# dmidecode 3.4\n"
                                "Handle 0x0002, DMI type 2, 15 bytes\n"
                                "Base Board Information\n"
                                "\tManufacturer: ACME\n"
                                "\tSerial Number: None\n"
                                "\tAsset Tag: Not Specified\n"
                                "\tSerial Number:  BSN 12 34\n"
                                "\tSerial Number: LATER\n";

// The second ID line must be left unread: the first one alone makes up the result.
const char* const ProcessorOutput = "# dmidecode 3.4\n"
                                    "Processor Information\n"
                                    "\tSocket Designation: CPU 0\n"
                                    "\tID: 57 06 05 00 FF FB EB BF\n"
                                    "\tID: 11 22\n";

}  // namespace

TEST(HostFacts, FixedAnswers)
{
    Host::init();
    EXPECT_EQ(Host::getSoftwareProjectType(), 2);
    EXPECT_EQ(Host::getSoftwareSystemType(), 2);
    EXPECT_EQ(Host::getSoftwareSystemBits(), 64);
    EXPECT_EQ(Host::getMachineID(), "");
    EXPECT_EQ(Host::getHostName(), "");
    EXPECT_EQ(Host::getSystemDisk(), "/");
    // Asked twice on purpose: the second answer must equal the first, not grow or change.
    EXPECT_EQ(Host::getSystemDisk(), "/");
    std::string kept = "kept";
    // These two calls report success and leave the argument as it was, so true does not mean that
    // a value was found.
    EXPECT_TRUE(Host::getBIOSSerialNumber(kept));
    EXPECT_TRUE(Host::getComputerSystemProductUuid(kept));
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(Host::checkInternet("8.8.8.8"));
    Host::uninit();
}

TEST(HostFacts, KernelStringsEqualUname)
{
    EXPECT_EQ(Host::getSystemVersion(), trimmed(runCommand("uname -r")));
    EXPECT_EQ(Host::getSystemVerAndBits(), trimmed(runCommand("uname -v")));
}

TEST(HostFacts, ProcessorCountEqualsNproc)
{
    // With --all, nproc counts the installed processors. Without it the number would follow the
    // CPU affinity of the process, which can be smaller.
    EXPECT_EQ(std::to_string(Host::getProcessorNum()), trimmed(runCommand("nproc --all")));
    EXPECT_EQ(std::to_string(Host::getProcessorNum()), trimmed(runCommand("getconf _NPROCESSORS_CONF")));
}

TEST(HostFacts, DiskSpaceEqualsStatvfsAndDf)
{
    // The shift by 20 turns bytes into whole MiB and drops the rest; Python multiplies before it
    // shifts. f_bavail counts the blocks open to ordinary users, leaving out the reserved ones.
    const std::string program = "import os\n"
                                "s = os.statvfs('/')\n"
                                "print(s.f_blocks * s.f_frsize >> 20, s.f_bavail * s.f_frsize >> 20)\n";
    // Free space moves while other programs write: ours must lie between
    // two readings taken around it.
    bool bracketed = false;
    // A large write between two readings can push one attempt outside its bounds, so up to five
    // are made and one good one is enough.
    for (int attempt = 0; attempt < 5 && !bracketed; ++attempt) {
        unsigned long total1 = 0, free1 = 0, total2 = 0, free2 = 0;
        sscanf(runPython(program).c_str(), "%lu %lu", &total1, &free1);
        int count = 0;
        unsigned long total = 0, freeMiB = 0;
        ASSERT_TRUE(Host::getVolumeNumAndSpaceInfo(count, total, freeMiB, false));
        sscanf(runPython(program).c_str(), "%lu %lu", &total2, &free2);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(total, total1);
        // min and max are needed because free space can rise as well as fall between the two
        // readings. The total has to match exactly.
        bracketed = total == total2 && freeMiB >= std::min(free1, free2) && freeMiB <= std::max(free1, free2);
    }
    EXPECT_TRUE(bracketed);

    // df's 1 MiB blocks round up; ours round down.
    std::string df = runCommand("df -B1048576 --output=size / | tail -1");
    int count = 0;
    unsigned long total = 0, freeMiB = 0;
    ASSERT_TRUE(Host::getVolumeNumAndSpaceInfo(count, total, freeMiB, true));
    unsigned long dfTotal = std::stoul(df);
    EXPECT_TRUE(dfTotal == total || dfTotal == total + 1) << df << " vs " << total;
}

namespace {
// Stands in for statfs with fixed numbers. 6 * 2048 + 100 blocks of 512 bytes are 6 MiB and 51200
// bytes, so the expected total is 6. Turning the block size into MiB before multiplying would give
// 0.
int smallBlocks(const char*, struct statfs* result)
{
    *result = {};
    result->f_bsize = 512;
    result->f_frsize = 512;
    result->f_blocks = 6 * 2048 + 100;  // 6 MiB and a bit
    result->f_bavail = 3 * 2048;        // 3 MiB
    return 0;
}
int failingStatfs(const char*, struct statfs*) { return -1; }
}  // namespace

TEST(HostFacts, DiskSpaceWithSmallBlocksAndFailure)
{
    // 512-byte blocks still add up to whole MiB.
    HostSeam::setStatfsSource(&smallBlocks);
    int count = 0;
    unsigned long total = 0, freeMiB = 0;
    EXPECT_TRUE(Host::getVolumeNumAndSpaceInfo(count, total, freeMiB, false));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(freeMiB, 3u);

    HostSeam::setStatfsSource(&failingStatfs);
    // Three distinct values that a failed call must not touch; a partial write or a reset to 0
    // would show.
    count = 7;
    total = 8;
    freeMiB = 9;
    EXPECT_FALSE(Host::getVolumeNumAndSpaceInfo(count, total, freeMiB, false));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(freeMiB, 9u);
    // Takes the failing source out again, so that later tests do not run into it.
    HostSeam::setStatfsSource(nullptr);
}

TEST(HostFacts, MemoryEqualsMeminfoAndFree)
{
    // The kernel file gives kB, so a shift by 10 yields MiB. The percentages use whole-number
    // division and round down, which the tested function has to match.
    const std::string program = "v = {}\n"
                                "for line in open('/proc/meminfo'):\n"
                                "    k, rest = line.split(':', 1)\n"
                                "    v[k] = int(rest.split()[0])\n"
                                "t, f, vt, vu = v['MemTotal'], v['MemFree'], v['VmallocTotal'], v['VmallocUsed']\n"
                                "print(t >> 10, vt >> 10, (t - f) * 100 // t, vu * 100 // vt)\n";
    unsigned long e1[4] = {}, e2[4] = {};
    unsigned long total = 0, vmTotal = 0, memUsed = 0, vmUsed = 0;
    bool bracketed = false;
    for (int attempt = 0; attempt < 5 && !bracketed; ++attempt) {
        sscanf(runPython(program).c_str(), "%lu %lu %lu %lu", &e1[0], &e1[1], &e1[2], &e1[3]);
        ASSERT_TRUE(Host::getMemoryUsage(total, vmTotal, memUsed, vmUsed));
        sscanf(runPython(program).c_str(), "%lu %lu %lu %lu", &e2[0], &e2[1], &e2[2], &e2[3]);
        // The totals must be equal, while the two percentages need only lie between the readings
        // before and after the call.
        bracketed = total == e1[0] && vmTotal == e1[1] && memUsed >= std::min(e1[2], e2[2]) &&
                    memUsed <= std::max(e1[2], e2[2]) && vmUsed >= std::min(e1[3], e2[3]) &&
                    vmUsed <= std::max(e1[3], e2[3]);
    }
    EXPECT_TRUE(bracketed) << total << " " << vmTotal << " " << memUsed << " " << vmUsed;
    // free(1) reports the same total in MiB.
    std::string free = runCommand("free -m | awk '/^Mem:/ {print $2}'");
    // One MiB of tolerance covers a difference in rounding.
    EXPECT_NEAR(static_cast<double>(total), std::stod(free), 1.0);
}

TEST(HostFacts, MemoryFromCannedFiles)
{
    TempDir dir;
    // The first row by hand: 4096000 / 1024 = 4000 MiB in total, 2048 / 1024 = 2 MiB of virtual
    // space, (4096000 - 1024000) * 100 / 4096000 = 75 percent used, and 512 * 100 / 2048 = 25
    // percent. The fourth row lacks one key, and that alone makes the call fail.
    struct Case {
        const char* text;
        bool ok;
        unsigned long total, vmTotal, memUsed, vmUsed;
    } cases[] = {
        {"MemTotal:  4096000 kB\nMemFree: 1024000 kB\nVmallocTotal: 2048 kB\nVmallocUsed: 512 kB\n", true, 4000, 2,
         75, 25},
        // Order does not matter; other keys are passed over.
        {"VmallocUsed: 0 kB\nBuffers: 5 kB\nVmallocTotal: 1024 kB\nMemFree: 0 kB\nMemTotal: 1024 kB\n", true, 1, 1,
         100, 0},
        // Zero totals give 0 percent rather than a division by zero.
        {"MemTotal: 0 kB\nMemFree: 0 kB\nVmallocTotal: 0 kB\nVmallocUsed: 0 kB\n", true, 0, 0, 0, 0},
        {"MemTotal: 4096 kB\nMemFree: 1024 kB\nVmallocTotal: 2048 kB\n", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("meminfo"), c.text);
        HostSeam::setMeminfoPath(dir.file("meminfo"));
        // Four different start values, so a failed call that wrote even one of them would be
        // noticed.
        unsigned long v[4] = {11, 12, 13, 14};
        EXPECT_EQ(Host::getMemoryUsage(v[0], v[1], v[2], v[3]), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v[0], c.total) << c.text;
            EXPECT_EQ(v[1], c.vmTotal) << c.text;
            EXPECT_EQ(v[2], c.memUsed) << c.text;
            EXPECT_EQ(v[3], c.vmUsed) << c.text;
        } else {
            EXPECT_EQ(v[0], 11u);
            EXPECT_EQ(v[1], 12u);
            EXPECT_EQ(v[2], 13u);
            EXPECT_EQ(v[3], 14u);
        }
    }
    // A file that cannot be opened is treated like one with missing keys: false, and the outputs
    // stay as they were.
    HostSeam::setMeminfoPath(dir.file("missing"));
    unsigned long v[4] = {11, 12, 13, 14};
    EXPECT_FALSE(Host::getMemoryUsage(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 11u);
    HostSeam::setMeminfoPath("");
}

TEST(HostFacts, CpuModelEqualsCpuinfo)
{
    // Prints everything after the first colon, with the leading blank and the line end, because
    // getCpuModel returns the text untrimmed. It stops at the first processor.
    std::string expected = runPython("for line in open('/proc/cpuinfo'):\n"
                                     "    k, sep, rest = line.partition(':')\n"
                                     "    if sep and k.strip() == 'model name':\n"
                                     "        print(rest, end='')\n"
                                     "        break\n");
    EXPECT_EQ(Host::getCpuModel(), expected);
    // Skips only after the comparison, so on such a kernel the empty answer has still been
    // checked.
    if (expected.empty()) GTEST_SKIP() << "this kernel names no processor model";
    EXPECT_NE(Host::getCpuModel(), "");
}

TEST(HostFacts, CpuModelFromCannedFiles)
{
    TempDir dir;
    // The key has to be exactly "model name" once the blanks around it are gone, so "model names"
    // does not count. What follows the colon is kept as it stands, and the first match wins.
    struct Case {
        const char* text;
        const char* model;
    } cases[] = {
        {"processor\t: 0\nmodel name\t: Example CPU @ 2.00GHz\nmodel name\t: second\n", " Example CPU @ 2.00GHz\n"},
        {"model name : spaced\n", " spaced\n"},
        {"model name:tight", "tight"},
        {"model names\t: no\nprocessor: 1\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("cpuinfo"), c.text);
        HostSeam::setCpuinfoPath(dir.file("cpuinfo"));
        EXPECT_EQ(Host::getCpuModel(), c.model) << c.text;
    }
    HostSeam::setCpuinfoPath(dir.file("missing"));
    EXPECT_EQ(Host::getCpuModel(), "");
    HostSeam::setCpuinfoPath("");
}

TEST(HostFacts, SerialNumbersFromFakeTool)
{
    if (geteuid() != 0) GTEST_SKIP() << "the board serial needs the superuser";
    TempDir work;
    std::string before = runCommand("pwd");
    // An empty working folder makes any stray file visible to the ls below. The fake tool keeps
    // its own files in another folder and so does not disturb that check.
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    {
        FakeDmidecode fake(BoardOutput, ProcessorOutput);
        std::string board;
        EXPECT_TRUE(Host::getMainboardSerialNumber(board));
        // "None" is passed over; blanks are dropped; the first real one wins.
        EXPECT_EQ(board, "BSN1234");
        std::string cpu;
        // The blanks between the byte pairs are dropped, which joins "57 06 05 00" into
        // "57060500".
        EXPECT_TRUE(Host::getCpuSerialNumber(cpu));
        // The processor ID keeps its line end.
        EXPECT_EQ(cpu, "57060500FFFBEBBF\n");
        // Both append to what the caller passed, so "None" after a prefix
        // is no longer recognised and reading stops there.
        std::string prefixed = "x-";
        // This is the third run of the tool, and the log below shows a second query for type 2, so
        // the first board answer was not kept and reused.
        EXPECT_TRUE(Host::getMainboardSerialNumber(prefixed));
        EXPECT_EQ(prefixed, "x-None");
        // Run by argument vector: exactly "-t" and the type, nothing else.
        EXPECT_EQ(fake.args(), "-t\n2\n-t\n4\n-t\n2\n");
    }
    // No temporary file is left in (or ever written to) the working folder.
    EXPECT_EQ(runCommand("ls -A"), "");
    // Leaves the temporary folder before it is removed; otherwise later tests would run in a
    // folder that no longer exists.
    ASSERT_EQ(chdir(trimmed(before).c_str()), 0);
}

TEST(HostFacts, SerialNumbersWhenToolFailsOrFindsNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "the board serial needs the superuser";
    struct Case {
        const char* board;
        const char* processor;
        int status;
    } cases[] = {
        {"\tSerial Number: None\n", "\tVersion: x\n", 0},
        {"", "", 0},
        // A failing tool's output is not read.
        {"\tSerial Number: FROMFAIL\n", "\tID: 01\n", 1},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so every case has its own script, texts and exit status.
        FakeDmidecode fake(c.board, c.processor, c.status);
        std::string board, cpu;
        EXPECT_FALSE(Host::getMainboardSerialNumber(board)) << c.board;
        EXPECT_EQ(board, "");
        EXPECT_FALSE(Host::getCpuSerialNumber(cpu)) << c.processor;
        EXPECT_EQ(cpu, "");
        std::string kept = "given";
        // Success means that the string is not empty at the end, not that something was read. Text
        // already in it therefore gives true even when the tool finds nothing or fails.
        EXPECT_TRUE(Host::getCpuSerialNumber(kept));
        EXPECT_EQ(kept, "given");
    }
    // A tool that cannot be started counts as nothing found.
    HostSeam::setDmidecodePath("/nonexistent/dmidecode");
    std::string board;
    EXPECT_FALSE(Host::getMainboardSerialNumber(board));
    HostSeam::setDmidecodePath("");
}

TEST(HostFacts, BoardSerialNeedsSuperuser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    FakeDmidecode fake(BoardOutput, ProcessorOutput);
    // Giving up root cannot be undone in the same process, so it happens in a child and the tests
    // that follow keep their rights.
    ChildEnd end = runInChild(
        [] {
            // The group goes first, because after the user ID has changed the process may no
            // longer change its group. Setting the real, effective and saved IDs leaves no way
            // back. The return codes 2, 3 and 4 tell which step failed.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
            std::string board = "unchanged";
            if (Host::getMainboardSerialNumber(board)) return 3;
            if (board != "unchanged") return 4;
            return 0;
        });
    EXPECT_TRUE(end.ok()) << end.describe();
    // Refused before anything ran.
    EXPECT_EQ(fake.args(), "");
}

TEST(HostFacts, RealDmidecodeWithoutTables)
{
    if (access("/usr/sbin/dmidecode", X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
    // Whatever the machine offers, the calls end and leave no file behind.
    TempDir work;
    std::string before = trimmed(runCommand("pwd"));
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    int status = -1;
    // Follows the same rules with shell tools: drop the "None" lines, take the first one left, cut
    // off the key and delete the blanks. Without DMI tables the result is empty, and the call is
    // then expected to return false.
    std::string expected = runCommand("/usr/sbin/dmidecode -t 2 2>/dev/null | grep 'Serial Number:' | "
                                      "grep -v 'Serial Number: None' | head -1 | sed 's/.*Serial Number://; s/ //g'",
                                      &status);
    std::string board;
    bool found = Host::getMainboardSerialNumber(board);
    EXPECT_EQ(found, !trimmed(expected).empty());
    EXPECT_EQ(board, trimmed(expected));
    std::string cpu;
    // The answer depends on the machine, so it is not checked; the call matters for the search for
    // leftover files below.
    Host::getCpuSerialNumber(cpu);
    EXPECT_EQ(runCommand("ls -A"), "");
    // Goes back before the temporary folder is removed at the end of the test.
    ASSERT_EQ(chdir(before.c_str()), 0);
}
