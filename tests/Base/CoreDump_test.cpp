// Core-dump bookkeeping. This platform makes no dumps and nothing writes the
// record file, so record files and "*.core" files are made by the test;
// dump names are checked through an injected clock and process id.

#include "Base/CoreDump.h"
#include "Base/CoreDumpSeam.h"  // private seam

#include "Base/File.h"
#include "Base/Thread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <sstream>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// The folder comes without a trailing slash: "/a/b/test" gives "/a/b". It is empty when the link
// cannot be read.
std::string programFolder()
{
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
    if (n <= 0) return std::string();
    std::string path(target, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Names of the "*.core" files of folder that libc's readdir and stat see, in
// listing order.
std::vector<std::string> libcCoreFiles(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat info;
        // The length check comes first because size() - 5 would wrap round for shorter names and
        // compare would throw. stat follows links, so a dangling link is left out while a folder
        // named like a core file is listed.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".core") == 0 &&
            stat((folder + "/" + name).c_str(), &info) == 0)
            names.push_back(name);
    }
    closedir(listing);
    return names;
}

// The names python expects to survive keeping the newest keep files: stable
// sort by whole-second change time over the listing order, drop the oldest.
std::vector<std::string> pythonSurvivors(const std::string& folder, int keep)
{
    // Call this before pruning, since it looks at the files still present. With 8 files and keep 5
    // the slice starts at 3, dropping the three oldest; with fewer files than keep, max holds the
    // start at 0. The result is sorted by name to compare with sortedCoreFiles.
    std::istringstream lines(TestSupport::runPython(
        "import os, sys\n"
        "d, keep = sys.argv[1], int(sys.argv[2])\n"
        "files = [n for n in os.listdir(d) if n.endswith('.core') and os.path.exists(os.path.join(d, n))]\n"
        "files.sort(key=lambda n: int(os.stat(os.path.join(d, n)).st_ctime))\n"
        "for n in sorted(files[max(0, len(files) - keep):]): print(n)\n",
        {folder, std::to_string(keep)}));
    std::vector<std::string> names;
    for (std::string name; std::getline(lines, name);) names.push_back(name);
    return names;
}

std::vector<std::string> sortedCoreFiles(const std::string& folder)
{
    std::vector<std::string> names = libcCoreFiles(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Appears in dump names as "20240501_130203", and also serves as the entry already in the list in
// the record test.
Time fixedTime()
{
    return Time(2024, 5, 1, 13, 2, 3);
}

int fixedPid()
{
    return 42;
}

}  // namespace

TEST(CoreDump, RecordPathIsTheProgramFolderOnlyForEmptyAndDotSlash)
{
    const std::string program = programFolder();
    ASSERT_FALSE(program.empty());
    struct Case {
        const char* path;
        std::string expected;
    };
    // Only the exact texts "" and "./" stand for the program folder; even ".//" is kept as it is.
    // The record file name is joined with its own slash, so "/tmp/" gives
    // "/tmp//.coredump_record.dat".
    const Case cases[] = {{"", program},    {"./", program}, {".", "."},   {"/tmp/", "/tmp/"},
                          {"/tmp", "/tmp"}, {"a/b", "a/b"},  {"../", "../"}, {".//", ".//"}};
    for (const Case& c : cases) {
        EXPECT_EQ(getRecordPath(c.path), c.expected) << "path \"" << c.path << "\"";
        EXPECT_EQ(getRecordFile(c.path), c.expected + "/.coredump_record.dat") << "path \"" << c.path << "\"";
    }
}

TEST(CoreDump, RecordFileIsReadLineByLineAndRemoved)
{
    TestSupport::TempDir dir;
    std::list<Time> times;
    // An entry put in beforehand shows that reading appends to the list and does not replace it.
    times.push_back(fixedTime());
    EXPECT_TRUE(CoreDump::getCoreDumpRecord(times, dir.path()));
    EXPECT_EQ(times.size(), 1u) << "no record file: the list stays as it was";

    // Deliberately not in time order, so the check below also proves that the file's order is
    // kept.
    const char* lines[] = {"2023-01-02 03:04:05", "2024-02-29 23:59:58", "1999-12-31 00:00:00"};
    TestSupport::writeFile(dir.file(".coredump_record.dat"),
                           std::string(lines[0]) + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_TRUE(CoreDump::getCoreDumpRecord(times, dir.path()));
    ASSERT_EQ(times.size(), 4u);
    auto it = times.begin();
    EXPECT_EQ(it->format("yyyy-MM-dd HH:mm:ss"), "2024-05-01 13:02:03");
    // Starts at the second entry, after the one put in by the test. The size of 4 asserted above
    // keeps the iterator inside the list.
    for (const char* line : lines) EXPECT_EQ((++it)->format("yyyy-MM-dd HH:mm:ss"), line);

    EXPECT_TRUE(CoreDump::cleanAndSyncReocrd(dir.path()));
    EXPECT_FALSE(File::access(dir.file(".coredump_record.dat"), File::AccessMode_Exist));
    EXPECT_TRUE(CoreDump::cleanAndSyncReocrd(dir.path())) << "true also without a record file";
}

TEST(CoreDump, CoreFileListAppendsInListingOrderAndCleaningRemovesOnlyCoreFiles)
{
    TestSupport::TempDir dir;
    // The space and "%s" would go wrong if a name passed through a shell or a format string.
    // "x.core.bak", "core" and "c.CORE" come close to the pattern but must survive: the suffix is
    // case-sensitive and needs its dot.
    for (const char* name : {"b.core", "a.core", "x.core.bak", "core", "c.CORE", "z 1.core", "%s.core"})
        TestSupport::writeFile(dir.file(name), name);
    mkdir(dir.file("sub.core").c_str(), 0755);
    TestSupport::writeFile(dir.file("sub.core/inside"), "keeps the folder from being removed");
    // stat fails on this link, so the expected list leaves it out. For the same reason the check
    // after cleaning cannot tell whether the link itself is still there.
    symlink("nowhere", dir.file("dangling.core").c_str());
    TestSupport::writeFile(dir.file(".coredump_record.dat"), "2023-01-02 03:04:05\n");

    std::list<std::string> files{"kept"};
    EXPECT_TRUE(CoreDump::getCoreDumpFileList(files, dir.path()));
    std::vector<std::string> expected{"kept"};
    // Compared unsorted, because the listing order is part of what is checked; each entry is the
    // folder, a slash and the name.
    for (const std::string& name : libcCoreFiles(dir.path())) expected.push_back(dir.path() + "/" + name);
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()), expected);

    EXPECT_TRUE(CoreDump::cleanCoreDumpReocrd(dir.path()));
    EXPECT_FALSE(File::access(dir.file(".coredump_record.dat"), File::AccessMode_Exist));
    // A folder named like a core file (not empty) cannot be removed and stays.
    EXPECT_EQ(sortedCoreFiles(dir.path()), std::vector<std::string>{"sub.core"});
    for (const char* name : {"x.core.bak", "core", "c.CORE"})
        EXPECT_TRUE(File::access(dir.file(name), File::AccessMode_Exist)) << name;
}

TEST(CoreDump, PruningKeepsTheNewestByChangeTimeInListingOrderAmongEquals)
{
    TestSupport::TempDir dir;
    for (int i = 0; i < 3; ++i) TestSupport::writeFile(dir.file("old" + std::to_string(i) + ".core"), "o");
    // Without the pause all eight files could share one second, and listing order instead of age
    // would pick the survivors.
    Thread::sleep(1100);  // change times are whole seconds
    for (int i = 0; i < 5; ++i) TestSupport::writeFile(dir.file("new" + std::to_string(i) + ".core"), "n");
    TestSupport::writeFile(dir.file("old-but-not-core"), "x");

    // Taken from python and not written out, because the five new files may themselves fall into
    // two different seconds.
    std::vector<std::string> expected = pythonSurvivors(dir.path(), 5);
    // The first argument varies between the calls (15, then 0), yet the expected files follow from
    // the count alone.
    EXPECT_TRUE(CoreDump::cleanCoreDumpReocrdByTimeout(15, 5, dir.path()));
    EXPECT_EQ(sortedCoreFiles(dir.path()), expected);
    EXPECT_EQ(expected.size(), 5u);
    for (const std::string& name : expected) EXPECT_EQ(name.substr(0, 3), "new");

    // Among equal change times the listing order decides.
    expected = pythonSurvivors(dir.path(), 2);
    EXPECT_TRUE(CoreDump::cleanCoreDumpReocrdByTimeout(0, 2, dir.path()));
    EXPECT_EQ(sortedCoreFiles(dir.path()), expected);
    EXPECT_TRUE(CoreDump::cleanCoreDumpReocrdByTimeout(0, 9, dir.path()));
    EXPECT_EQ(sortedCoreFiles(dir.path()).size(), 2u) << "fewer than maxCount: nothing removed";
    EXPECT_TRUE(File::access(dir.file("old-but-not-core"), File::AccessMode_Exist));
}

TEST(CoreDump, AutoCoreDumpPrunesTheProgramFolderToFiftyAndSetsTheDumpNames)
{
    const std::string program = programFolder();
    // This test prunes and then empties the real program folder, so it must not run where it would
    // delete core files that others left there.
    if (!libcCoreFiles(program).empty()) GTEST_SKIP() << "the program's folder already holds *.core files";

    const std::string tag = "qk_coredump_test_" + std::to_string(getpid()) + "_";
    // 3 old and 50 new files make 53, so pruning to 50 must remove exactly the old ones.
    for (int i = 0; i < 3; ++i) TestSupport::writeFile(program + "/" + tag + "old" + std::to_string(i) + ".core", "o");
    Thread::sleep(1100);
    for (int i = 0; i < 50; ++i) TestSupport::writeFile(program + "/" + tag + "new" + std::to_string(i) + ".core", "n");

    TestSupport::TempDir dir;
    // Prunes the program folder although another folder is passed; that one, together with "svc",
    // is kept for the dump names asked for later.
    CoreDump::audoCoreDump(dir.file("dumps"), "svc");
    std::vector<std::string> left = sortedCoreFiles(program);
    EXPECT_EQ(left.size(), 50u);
    for (const std::string& name : left) EXPECT_NE(name.find(tag + "new"), std::string::npos) << name;
    // Leftover files would make the next run of this test skip itself.
    CoreDump::cleanCoreDumpReocrd(program);
    EXPECT_TRUE(libcCoreFiles(program).empty());

    // Both sources stay replaced for the whole process until they are set back to nullptr below.
    CoreDumpSeam::setCurrentTimeSource(&fixedTime);
    CoreDumpSeam::setProcessIdSource(&fixedPid);
    // Setting the folder does not create it; asking for a dump name does, so this check has to
    // come before that call.
    EXPECT_FALSE(File::access(dir.file("dumps"), File::AccessMode_Exist));
    EXPECT_EQ(getDumpFileNameAndWriteRecord(), dir.file("dumps") + "/svc_20240501_130203_42.dmp");
    struct stat made = {};
    EXPECT_EQ(stat(dir.file("dumps").c_str(), &made), 0) << "the dump folder is created";
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_FALSE(File::access(dir.file("dumps/svc_20240501_130203_42.dmp"), File::AccessMode_Exist))
        << "no dump file is made";
    EXPECT_FALSE(File::access(getRecordFile(dir.file("dumps")), File::AccessMode_Exist)) << "no record is written";

    // An empty name also drops its underscore, and an empty folder falls back to the program
    // folder.
    CoreDump::audoCoreDump(dir.file("dumps"), "");
    EXPECT_EQ(getDumpFileNameAndWriteRecord(), dir.file("dumps") + "/20240501_130203_42.dmp");
    CoreDump::audoCoreDump("", "");
    EXPECT_EQ(getDumpFileNameAndWriteRecord(), program + "/20240501_130203_42.dmp");

    CoreDumpSeam::setCurrentTimeSource(nullptr);
    CoreDumpSeam::setProcessIdSource(nullptr);
    // With the real clock only the ending is predictable. The 5 covers "_" and ".dmp": for process
    // id 1234 the last 9 characters are "_1234.dmp".
    const std::string real = getDumpFileNameAndWriteRecord();
    EXPECT_EQ(real.substr(real.size() - std::to_string(getpid()).size() - 5), "_" + std::to_string(getpid()) + ".dmp");
}

TEST(CoreDump, RegisteredCallbacksAreNotCalledByTheNoOpDump)
{
    int calls = 0;
    // Both callbacks raise the same counter, so a call to either one would show.
    CoreDump::registerDumpCallback(CoreDump::DumpProc([&calls] { ++calls; }),
                                   CoreDump::DumpProc([&calls] { ++calls; }));
    CoreDump::createCoreDump();
    CoreDump::cleanAudoCoreDump();
    initAutoDump();
    uninitAutoDump();
    EXPECT_EQ(calls, 0);
    // The registered lambdas refer to the local counter, so they are replaced by empty ones before
    // it goes out of scope.
    CoreDump::registerDumpCallback(CoreDump::DumpProc(), CoreDump::DumpProc());
}
