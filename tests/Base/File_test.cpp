/*
 * Checks a file class by comparing its results with an outside judge: python, cmp, diff, libc
 * calls or the bytes a test wrote itself. The stream tests lead a File object from open through
 * read, write and seek to close, and look at the file on disk afterwards. The others call static
 * functions that take paths: splitting and examining them, copying, loading and saving whole
 * files, and working on folder trees. Files are made in a TempDir local to the test. The current
 * folder belongs to the whole process, so a test that changes it has to put it back.
 */
#include "Base/File.h"
#include "Base/SharedBuffer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using TestSupport::randomBytes;
using Public::Base::File;
using Public::Base::FileInfo;
using Public::Base::SharedBuffer;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::runPython;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// Uses lstat, so a link counts as existing even when its target is missing. The removal tests
// depend on that to see whether the link itself is gone.
bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Copies by length, so zero bytes in the content are kept; an empty buffer is answered without
// touching its pointer.
std::string bufferText(const SharedBuffer& b)
{
    return b.size() == 0 ? std::string() : std::string(b.buf(), b.size());
}

}  // namespace

// ---- the stream object ----

struct OpenCase {
    // Raw bits, so that the table can also hold combinations that must be refused, such as 0x3 or
    // 0xF.
    uint32_t flags;
    bool fileExists;   // "old" is in the file before the open
    bool opens;
    bool readsOld;     // the first read gives "old"
    // nullptr means that no file may exist at the end.
    const char* after; // content after writing "NEW" and closing
};

// Runs each row in a fresh folder: create the file if asked, open, read, write "NEW", close, then
// compare the content on disk. Rows with a refused open check that an existing file keeps "old"
// and that a missing one is not created.
TEST(FileObject, OpenModesTable)
{
    const OpenCase cases[] = {
        {0x0, true, true, true, "old"},          // rb: writes fail
        {0x0, false, false, false, nullptr},
        {0x1, true, true, false, "NEW"},         // wb: emptied, write only
        {0x1, false, true, false, "NEW"},
        {0x1001, true, true, false, "NEW"},      // wb+
        {0x2001, true, true, false, "oldNEW"},   // ab
        {0x2001, false, true, false, "NEW"},
        {0x3001, true, true, false, "oldNEW"},   // 0x2000 wins over 0x1000
        {0x2, true, true, true, "oldNEW"},       // rb+: read moves to the end
        {0x2, false, false, false, nullptr},
        {0x1002, true, true, false, "NEW"},      // wb+
        {0x1002, false, true, false, "NEW"},
        {0x3, true, false, false, "old"},
        {0xF, true, false, false, "old"},
        {0x1003, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        // Adds the row's flags and start state to each failure message, since all rows share the
        // same checks.
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " exists " << c.fileExists);
        TempDir dir;
        std::string p = dir.file("f");
        if (c.fileExists) writeFile(p, "old");

        File f(p);
        ASSERT_EQ(f.open(c.flags), c.opens);
        EXPECT_EQ(f.isOpen(), c.opens);
        if (c.opens) {
            char buf[16] = {};
            int64_t n = f.read(buf, sizeof(buf));
            if (c.readsOld) {
                EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "old");
            } else {
                // Rows such as 0x1 open for writing only, and a read there gives 0 as well; -1 is
                // the answer of a closed object.
                EXPECT_EQ(n, 0);
            }
            // The result is not checked here. In the read-only row the write fails, which shows in
            // the file still holding "old".
            f.write("NEW", 3);
            f.close();
            EXPECT_FALSE(f.isOpen());
        }
        if (c.after == nullptr) {
            EXPECT_FALSE(exists(p));
        } else {
            EXPECT_EQ(readFile(p), c.after);
        }
    }
}

TEST(FileObject, EmptyPathAndMissingFolderFail)
{
    TempDir dir;
    // No path was ever given, so open with flags alone must fail, as must an explicit empty path.
    File empty;
    EXPECT_FALSE(empty.open(0x1001));
    EXPECT_FALSE(empty.open(std::string(), 0x1001));

    File f;
    // A writing mode creates the file but not the folder above it.
    EXPECT_FALSE(f.open(dir.file("missing/x"), 0x1001));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(exists(dir.file("missing")));
}

// Calls each stream function on an object that was never opened. They must return a fixed value or
// do nothing.
TEST(FileObject, ClosedObjectResults)
{
    File f("/nonexistent/file");
    char buf[8] = "abc";
    EXPECT_EQ(f.read(buf, sizeof(buf)), -1);
    EXPECT_EQ(f.write(buf, 3), -1);
    // 0 is also the result of a refused move and of a move to the start, so it does not tell these
    // cases apart.
    EXPECT_EQ(f.seek(10, File::Seek_Begin), 0);
    EXPECT_EQ(f.gets(buf, sizeof(buf)), nullptr);
    // Differs from write, which gives -1 here; puts keeps -1 for a null text on an open stream.
    EXPECT_EQ(f.puts("x"), 0);
    f.flush();
    f.truncate(0);
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.size(), 0u);
}

// Keeps the written bytes in data and follows the position through each call, so every expected
// number can be worked out from the lines before it.
TEST(FileObject, ReadWriteSeekAgainstLibc)
{
    TempDir dir;
    std::string p = dir.file("data");
    std::string data = randomBytes(5000, 1);

    File f;
    ASSERT_TRUE(f.open(p, 0x1001));
    EXPECT_EQ(f.write(data.data(), data.size()), 5000);
    EXPECT_EQ(f.getPosition(), 5000);

    // Reading right after writing, with no seek in between.
    EXPECT_EQ(f.seek(100, File::Seek_Begin), 100);
    char buf[64];
    ASSERT_EQ(f.read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(100, 10));
    // The read ended at 110, and 20 back from there is 90.
    EXPECT_EQ(f.seek(-20, File::Seek_Current), 90);
    EXPECT_EQ(f.seek(-1, File::Seek_End), 4999);
    // Only the byte at 4999 is left, so 1 comes back although 64 were asked for; the next read
    // gives 0.
    ASSERT_EQ(f.read(buf, 64), 1);
    EXPECT_EQ(buf[0], data[4999]);
    EXPECT_EQ(f.read(buf, 64), 0);
    // Any other origin counts from the start.
    EXPECT_EQ(f.seek(7, static_cast<File::SeekPosition>(9)), 7);
    // A failed move gives 0 and leaves the position.
    EXPECT_EQ(f.seek(-100, File::Seek_Begin), 0);
    EXPECT_EQ(f.getPosition(), 7);

    // Writing right after reading overwrites at the read position.
    ASSERT_EQ(f.read(buf, 3), 3);
    // The read moved from 7 to 10, so these bytes replace 10 to 12. The C library wants a
    // positioning call between reading and writing one stream; callers of File do not make one, so
    // write has to cope with the switch.
    EXPECT_EQ(f.write("XYZ", 3), 3);
    // Past the end: a hole of zero bytes.
    EXPECT_EQ(f.seek(6000, File::Seek_Begin), 6000);
    EXPECT_EQ(f.write("E", 1), 1);
    // size() asks the file system, which does not see bytes still waiting in the stream buffer.
    f.flush();
    EXPECT_EQ(f.size(), 6001u);
    f.close();

    // Builds the same file in memory: 5000 bytes with three replaced, a gap of 1000 zeros, then
    // "E", 6001 in all.
    std::string expect = data;
    expect.replace(10, 3, "XYZ");
    expect += std::string(1000, '\0') + "E";
    EXPECT_EQ(readFile(p), expect);
}

TEST(FileObject, GetsPutsTruncateSize)
{
    TempDir dir;
    std::string p = dir.file("lines");
    File f(p);
    ASSERT_TRUE(f.open(0x1001));
    // Only the sign is checked, because the C library promises no more than a non-negative number
    // on success.
    EXPECT_GE(f.puts("first line\nsecond\nlast"), 0);
    EXPECT_EQ(f.puts(nullptr), -1);
    f.seek(0, File::Seek_Begin);

    char buf[64];
    ASSERT_NE(f.gets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "first line\n");
    ASSERT_NE(f.gets(buf, 4), nullptr);  // at most size - 1 bytes
    EXPECT_STREQ(buf, "sec");
    // Goes on where the short read stopped, so the rest of the second line comes out.
    ASSERT_NE(f.gets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "ond\n");
    ASSERT_NE(f.gets(buf, sizeof(buf)), nullptr);
    // The last line has no line break, and none is added.
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(f.gets(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(f.gets(buf, 0), nullptr);

    // size() is what the file system reports, not the stream position.
    f.truncate(5);
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(File::getLength(p), 5u);
    f.close();
    EXPECT_EQ(readFile(p), "first");
}

// Follows the flag through the ways a stream can end: close, a second open on the same or another
// path, and the destructor.
TEST(FileObject, DeleteOnClose)
{
    TempDir dir;
    std::string p = dir.file("tmp");
    const uint32_t flags = 0x1001 | File::OpenFlag_DeleteOnClose;
    {
        File f(p);
        ASSERT_TRUE(f.open(flags));
        f.write("abc", 3);
        f.flush();
        EXPECT_TRUE(exists(p));
        f.close();
        // The file goes at close, while the object itself lives on and can be opened again.
        EXPECT_FALSE(exists(p));

        // Re-opening removes the earlier file first, so the same path is
        // created anew, or fails when it must exist.
        ASSERT_TRUE(f.open(flags));
        f.write("abc", 3);
        EXPECT_FALSE(f.open(p, 0));
        EXPECT_FALSE(exists(p));

        // Left open on purpose, so that the end of the block has to close and remove it.
        ASSERT_TRUE(f.open(p, flags));
        f.write("abc", 3);
    }
    EXPECT_FALSE(exists(p)) << "the destructor applies delete-on-close";

    // Re-opening on another path removes the earlier file, never the new one.
    std::string keep = dir.file("keep");
    writeFile(keep, "keep me");
    File f(p);
    ASSERT_TRUE(f.open(flags));
    // This open lacks the flag. The old stream's setting may remove the old file but must not
    // carry over to this one, which is checked after the close.
    ASSERT_TRUE(f.open(keep, 0));
    EXPECT_FALSE(exists(p));
    f.close();
    EXPECT_EQ(readFile(keep), "keep me");
}

// A subclass's close runs when open closes an earlier stream.
TEST(FileObject, ReopenUsesVirtualClose)
{
    // Counts the closes that reach the subclass.
    struct CountingFile : File {
        using File::File;
        int closes = 0;
        void close() override
        {
            // Counts only while a stream is open, so a close on an already closed object adds
            // nothing. The base version must still run, or the stream would stay open.
            if (isOpen()) ++closes;
            File::close();
        }
    };
    TempDir dir;
    CountingFile f(dir.file("a"));
    ASSERT_TRUE(f.open(0x1001));
    ASSERT_TRUE(f.open(0x1001));
    ASSERT_TRUE(f.open(dir.file("b"), 0x1001));
    // Three opens, of which the first had nothing to close.
    EXPECT_EQ(f.closes, 2);
}

// ---- path helpers ----

TEST(FilePaths, SplittingTable)
{
    struct Case {
        const char* p;
        const char* path;
        const char* baseName;
        const char* suffix;
    };
    // The last slash or backslash splits folder from name, and the suffix is what follows the last
    // dot of the name alone. So "a.b/c" has no suffix, and "x\y/z.d\w" splits at the backslash
    // into "x\y/z.d" and "w". Both "c" and "/c" give an empty folder.
    const Case cases[] = {
        {"a/b/c", "a/b", "c", ""},
        {"a/b/", "a/b", "", ""},
        {"c", "", "c", ""},
        {"/c", "", "c", ""},
        {"/", "", "", ""},
        {"", "", "", ""},
        {"c.txt", "", "c.txt", "txt"},
        {"a/c.tar.gz", "a", "c.tar.gz", "gz"},
        {"dir/.profile", "dir", ".profile", "profile"},
        {"a.b/c", "a.b", "c", ""},
        {"a.", "", "a.", ""},
        {"a\\b\\c.log", "a\\b", "c.log", "log"},
        {"a/b\\", "a/b", "", ""},
        {"x\\y/z.d\\w", "x\\y/z.d", "w", ""},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu", "libc.so.6", "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_EQ(File::path(c.p), c.path);
        EXPECT_EQ(File::baseName(c.p), c.baseName);
        EXPECT_EQ(File::suffix(c.p), c.suffix);
    }
}

// Compares the stat results with python's for a file, a link to it and a folder, then checks type,
// length and access for paths that exist and paths that do not.
TEST(FilePaths, ExamineAgainstPython)
{
    TempDir dir;
    std::string file = dir.file("file.bin");
    writeFile(file, randomBytes(12345, 2));
    ::chmod(file.c_str(), 0640);
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    const std::vector<std::string> paths = {file, link, dir.path()};
    // Whole seconds come from dividing the nanosecond integers; python's plain time fields are
    // floating point and could round.
    std::string expect = runPython(
        "import os, sys\n"
        "for p in sys.argv[1:]:\n"
        "    s = os.stat(p)\n"
        "    print(s.st_mode, s.st_ctime_ns // 10**9, s.st_atime_ns // 10**9, s.st_mtime_ns // 10**9, s.st_size)\n",
        paths);
    std::ostringstream got;
    for (const std::string& p : paths) {
        FileInfo info;
        ASSERT_TRUE(File::stat(p, info)) << p;
        EXPECT_EQ(info.path, p);
        EXPECT_EQ(File::getLength(p), info.size);
        // Written in the format of python's print, blanks and line end included, so the two texts
        // can be compared as a whole.
        got << info.mode << " " << info.ctime << " " << info.atime << " " << info.mtime << " " << info.size
            << "\n";
    }
    EXPECT_EQ(got.str(), expect);
    // 2 stands for a file, 1 for a folder and 0 for a path that cannot be examined. Links are
    // followed, so the link to the file gives 2.
    EXPECT_EQ(File::getAttributeType(file), 2);
    EXPECT_EQ(File::getAttributeType(link), 2);
    EXPECT_EQ(File::getAttributeType(dir.path()), 1);
    EXPECT_EQ(File::getAttributeType(dir.file("missing")), 0);

    // A failed stat leaves the record as it was.
    FileInfo info;
    // Filled beforehand, so that any write to the record by the failing call would show.
    info.path = "kept";
    info.size = 77;
    EXPECT_FALSE(File::stat(dir.file("missing"), info));
    EXPECT_EQ(info.path, "kept");
    EXPECT_EQ(info.size, 77u);
    // A missing file has length 0, the same as an empty one; the length alone cannot tell them
    // apart.
    EXPECT_EQ(File::getLength(dir.file("missing")), 0u);

    // A dangling link cannot be examined.
    std::string dangling = dir.file("dangling");
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(File::getAttributeType(dangling), 0);
    EXPECT_FALSE(File::access(dangling, File::AccessMode_Exist));

    EXPECT_TRUE(File::access(file));
    EXPECT_TRUE(File::access(file, File::AccessMode_Read));
    // The file has mode 0640 without any execute bit, so this is refused even when the tests run
    // as root.
    EXPECT_FALSE(File::access(file, File::AccessMode_Execute));
    EXPECT_FALSE(File::access(dir.file("missing"), File::AccessMode_Exist));
}

TEST(FilePaths, StatFSAgainstPython)
{
    TempDir dir;
    // All three figures are in bytes, as the script multiplies the block counts by the block size.
    struct Figures {
        uint64_t total = 0, available = 0, freeBytes = 0;
    };
    auto pythonFigures = [&dir]() {
        std::istringstream in(runPython(
            "import os, sys\n"
            "s = os.statvfs(sys.argv[1])\n"
            "print(s.f_bsize * s.f_blocks, s.f_bsize * s.f_bavail, s.f_bsize * s.f_bfree)\n",
            {dir.path()}));
        Figures figures;
        in >> figures.total >> figures.available >> figures.freeBytes;
        return figures;
    };
    // Other writers on this file system move the free figures while python
    // starts: ours are read between two of its readings.
    const Figures before = pythonFigures();
    // Start values other than 0 show that the call sets each of them.
    uint64_t available = 1, total = 1, freeBytes = 1;
    // The order is available, total, free. All three have the same type, so the compiler would not
    // notice a swap.
    ASSERT_TRUE(File::statFS(dir.path(), available, total, freeBytes));
    const Figures after = pythonFigures();

    EXPECT_EQ(total, before.total);
    EXPECT_GT(total, 0u);
    // The file system may hold back free blocks from ordinary users, so available can be below
    // free but not above it.
    EXPECT_LE(available, freeBytes);
    EXPECT_LE(freeBytes, total);
    // 16 MiB of tolerance for writers that come and go between the readings.
    const uint64_t slack = 16u << 20;
    auto between = [slack](uint64_t ours, uint64_t a, uint64_t b) {
        // The slack is added to our value and not taken from the lower bound: these numbers are
        // unsigned, and a bound below 16 MiB would wrap to a huge one.
        return ours + slack >= std::min(a, b) && ours <= std::max(a, b) + slack;
    };
    EXPECT_TRUE(between(available, before.available, after.available))
        << available << " not between " << before.available << " and " << after.available;
    EXPECT_TRUE(between(freeBytes, before.freeBytes, after.freeBytes))
        << freeBytes << " not between " << before.freeBytes << " and " << after.freeBytes;

    // A path that cannot be examined still gives true, with all three figures set to 0, so the
    // result has to be read from the figures.
    EXPECT_TRUE(File::statFS(dir.file("missing"), available, total, freeBytes));
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(freeBytes, 0u);
}

TEST(FilePaths, RenameRemoveAccess)
{
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    writeFile(a, "A");
    writeFile(b, "B");
    // An existing target is replaced without a question, which the content "A" proves.
    EXPECT_TRUE(File::rename(a, b));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(readFile(b), "A");
    // The source is gone by now; the failed call must leave b in place, since the removal below
    // expects it.
    EXPECT_FALSE(File::rename(a, b));

    EXPECT_FALSE(File::remove(""));
    EXPECT_TRUE(File::remove(b));
    EXPECT_FALSE(File::remove(b));
    std::string sub = dir.file("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    writeFile(sub + "/x", "x");
    EXPECT_FALSE(File::remove(sub)) << "only empty folders";
    ::unlink((sub + "/x").c_str());
    EXPECT_TRUE(File::remove(sub));
}

TEST(FilePaths, AbsPathAgainstRealpath)
{
    TempDir dir;
    // Resolved by python because the temporary folder may itself lie behind a link. The next line
    // drops the line break that print adds.
    std::string real = runPython("import os, sys\nprint(os.path.realpath(sys.argv[1]))\n", {dir.path()});
    real.pop_back();
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    writeFile(dir.file("d/f"), "");
    ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("l").c_str()), 0);

    // Dots are resolved here, the link "l" on the next line, and after that a trailing slash is
    // dropped.
    EXPECT_EQ(File::absPath(dir.file("d/../d/./f")), real + "/d/f");
    EXPECT_EQ(File::absPath(dir.file("l/f")), real + "/d/f");
    EXPECT_EQ(File::absPath(dir.path() + "/"), real);

    // Unresolvable paths fail closed: nothing that could pass a prefix test.
    EXPECT_EQ(File::absPath(dir.file("d/missing")), "");
    // "d/f" is a file, so nothing can lie below it.
    EXPECT_EQ(File::absPath(dir.file("d/f/x")), "");
    EXPECT_EQ(File::absPath(""), "");

    // Remembered so that it can be restored at the end, before dir and the folder the process
    // stands in are removed.
    std::string cwd = File::getCurrentDirectory();
    ASSERT_TRUE(File::setCurrentDirectory(dir.file("d")));
    EXPECT_EQ(File::getCurrentDirectory(), real + "/d");
    EXPECT_EQ(File::absPath("f"), real + "/d/f");
    EXPECT_EQ(File::absPath(".."), real);
    // A file is no folder, so the call fails.
    EXPECT_FALSE(File::setCurrentDirectory(dir.file("d/f")));
    ASSERT_TRUE(File::setCurrentDirectory(cwd));
}

TEST(FilePaths, TmpNames)
{
    EXPECT_EQ(File::getTmpPath(), "/tmp");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string name = File::getTmpFile(".json");
        // Five characters of folder, 36 of unique name and five of suffix make 46.
        ASSERT_EQ(name.size(), 5 + 36 + 5u);
        EXPECT_EQ(name.substr(0, 5), "/tmp/");
        EXPECT_EQ(name.substr(41), ".json");
        // The 36 characters start at index 5, so 13 and 28 are their offsets 8 and 23, the first
        // and last hyphen of the usual UUID text form.
        EXPECT_EQ(name[13], '-');
        EXPECT_EQ(name[28], '-');
        // insert reports false in second when the name was already in the set, so a repeat within
        // 1000 names fails.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(exists(name)) << "only a name is made";
    }
    EXPECT_EQ(File::getTmpFile().size(), 5 + 36u);
}

// Compares the program's name and folder with /proc/self/exe. Also run from
// a copy of this program in a folder whose path is longer than 255 bytes.
TEST(FilePaths, ExecutableNameAndFolder)
{
    char buf[PATH_MAX + 1];
    // readlink writes no closing zero byte, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    std::string exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(File::getExcutableFileFullPath(), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(File::getExcutableFileName(), exe.substr(exe.rfind('/') + 1));
}

// Copies the running test program into a deep folder and starts it there, so that the test above
// sees a long path of its own.
TEST(FilePaths, ExecutableInLongFolder)
{
    TempDir dir;
    // Each round adds 61 characters, a slash and a name of 60, until the path has at least 300.
    // The single names stay well below the usual limit of 255 bytes.
    std::string folder = dir.path();
    while (folder.size() < 300) folder += "/" + std::string(60, 'x');
    ASSERT_TRUE(File::makeDirectory(folder));
    std::string copy = folder + "/copied_test";
    // The chmod that follows makes the copy executable, so the test does not depend on the mode
    // that copy gives it.
    ASSERT_TRUE(File::copy("/proc/self/exe", copy));
    ::chmod(copy.c_str(), 0755);
    int status = -1;
    // The filter is essential: without it the copy would run this test as well and copy and start
    // itself again and again.
    std::string out = runCommand(shellQuote(copy) + " --gtest_filter=FilePaths.ExecutableNameAndFolder 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // gtest also ends with 0 when a filter matches nothing, so the summary line has to show that
    // one test really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- whole files ----

TEST(FileWhole, CopyLoadSaveSizes)
{
    TempDir dir;
    // Empty, one byte, one below, at and above 1024, and 3 MiB.
    for (size_t size : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(3 << 20)}) {
        SCOPED_TRACE(size);
        std::string data = randomBytes(size, static_cast<unsigned>(size));
        std::string src = dir.file("src"), dst = dir.file("dst"), saved = dir.file("saved");
        writeFile(src, data);
        // Longer than the smallest sources, so a copy that failed to shorten the target would
        // leave old bytes behind.
        writeFile(dst, "previous content that is longer than one byte");

        EXPECT_TRUE(File::copy(src, dst));
        int status = -1;
        // cmp compares byte by byte and answers with its exit status alone, 0 for equal files.
        runCommand("cmp -s " + shellQuote(src) + " " + shellQuote(dst), &status);
        EXPECT_EQ(status, 0);

        SharedBuffer loaded = File::load(src);
        EXPECT_EQ(loaded.size(), size);
        EXPECT_EQ(bufferText(loaded), data);

        EXPECT_TRUE(File::save(saved, SharedBuffer(data.data(), data.size())));
        runCommand("cmp -s " + shellQuote(src) + " " + shellQuote(saved), &status);
        EXPECT_EQ(status, 0);
    }
}

TEST(FileWhole, CopyFailuresAreReported)
{
    TempDir dir;
    std::string src = dir.file("src");
    writeFile(src, randomBytes(5000, 3));

    // Missing source: the destination is not touched.
    EXPECT_FALSE(File::copy(dir.file("missing"), dir.file("dst")));
    EXPECT_FALSE(exists(dir.file("dst")));
    // Destination folder missing.
    EXPECT_FALSE(File::copy(src, dir.file("no/dst")));
    // A read error is not the end of the file.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    // On Linux a folder can be opened for reading and fails at the first read. Taking that for an
    // empty file would report success.
    EXPECT_FALSE(File::copy(dir.file("folder"), dir.file("dst")));
    // A full device fails the write or the close.
    EXPECT_FALSE(File::copy(src, "/dev/full"));
    // Copying a file onto itself would empty it.
    EXPECT_FALSE(File::copy(src, src));
    // The alias has another name but is the same file, so comparing the two paths as text would
    // not be enough.
    ASSERT_EQ(::symlink(src.c_str(), dir.file("alias").c_str()), 0);
    EXPECT_FALSE(File::copy(src, dir.file("alias")));
    // Both refused copies must have left the source at its full length.
    EXPECT_EQ(File::getLength(src), 5000u);
}

TEST(FileWhole, SaveFailuresAreReported)
{
    TempDir dir;
    // This device can be opened, but writes to it fail for lack of space. With so few bytes the
    // error may appear only when the buffer is flushed at close.
    EXPECT_FALSE(File::save("/dev/full", SharedBuffer("some bytes")));
    EXPECT_FALSE(File::save(dir.file("no/file"), SharedBuffer("x")));
    EXPECT_FALSE(File::save(dir.path(), SharedBuffer("x")));

    std::string p = dir.file("f");
    writeFile(p, "old content");
    // Saving an empty buffer is a success that empties the file; it neither removes the file nor
    // keeps the old content.
    EXPECT_TRUE(File::save(p, SharedBuffer()));
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(File::getLength(p), 0u);
}

TEST(FileWhole, LoadEdgeCases)
{
    TempDir dir;
    // A missing file, an empty file and a folder all give an empty buffer, so a caller cannot tell
    // them apart from the result.
    EXPECT_TRUE(File::load(dir.file("missing")).empty());
    writeFile(dir.file("empty"), "");
    EXPECT_TRUE(File::load(dir.file("empty")).empty());
    EXPECT_TRUE(File::load(dir.path()).empty());
    // Sized by stat: files that report size 0 load empty.
    EXPECT_TRUE(File::load("/proc/self/status").empty());
    // The loaded buffer holds its own copy.
    writeFile(dir.file("f"), "abc");
    SharedBuffer b = File::load(dir.file("f"));
    writeFile(dir.file("f"), "xyz");
    EXPECT_EQ(bufferText(b), "abc");
}

// ---- folder trees ----

TEST(FileTree, MakeDirectory)
{
    TempDir dir;
    // The mask can be read only by setting a new one, so the old value is put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);

    EXPECT_FALSE(File::makeDirectory(""));
    EXPECT_TRUE(File::makeDirectory(dir.file("a/b/c")));
    EXPECT_EQ(File::getAttributeType(dir.file("a/b/c")), 1);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
    // Folders made on the way get mode 0777 less the mask, for example 0755 with a mask of 022.
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);

    // Backslashes are separators; doubled separators and a trailing one
    // change nothing; an existing path is fine.
    EXPECT_TRUE(File::makeDirectory(dir.path() + "\\x\\\\y\\z\\"));
    EXPECT_EQ(File::getAttributeType(dir.file("x/y/z")), 1);
    EXPECT_TRUE(File::makeDirectory(dir.file("a/b/c")));
    EXPECT_TRUE(File::makeDirectory(dir.path()));

    // A file in the way.
    writeFile(dir.file("file"), "");
    // The path runs through a file, so no folder can be made below it.
    EXPECT_FALSE(File::makeDirectory(dir.file("file/sub")));

    // Relative paths start from the current folder.
    std::string cwd = File::getCurrentDirectory();
    ASSERT_TRUE(File::setCurrentDirectory(dir.path()));
    EXPECT_TRUE(File::makeDirectory("rel/one"));
    // Restored before the check, which uses a full path and so does not depend on the current
    // folder.
    ASSERT_TRUE(File::setCurrentDirectory(cwd));
    EXPECT_EQ(File::getAttributeType(dir.file("rel/one")), 1);
}

TEST(FileTree, RemoveDirectory)
{
    TempDir dir;
    // Lies outside the tree and is reached from it by links. Removing the tree must delete those
    // links and nothing behind them.
    TempDir outside;
    writeFile(outside.file("precious"), "keep");

    ASSERT_TRUE(File::makeDirectory(dir.file("t/a/b")));
    writeFile(dir.file("t/f1"), "1");
    writeFile(dir.file("t/a/.hidden"), "2");
    writeFile(dir.file("t/a/b/f3"), "3");
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("t/a/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("precious").c_str(), dir.file("t/linkfile").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", dir.file("t/dangling").c_str()), 0);

    EXPECT_TRUE(File::removeDirectory(dir.file("t")));
    EXPECT_FALSE(exists(dir.file("t")));
    EXPECT_EQ(readFile(outside.file("precious")), "keep");

    // A tree that is already gone counts as removed, whereas an empty path is an error.
    EXPECT_TRUE(File::removeDirectory(dir.file("missing")));
    EXPECT_FALSE(File::removeDirectory(""));

    writeFile(dir.file("plain"), "x");
    // Only folder trees are accepted; a plain file is refused and must still be there.
    EXPECT_FALSE(File::removeDirectory(dir.file("plain")));
    EXPECT_TRUE(exists(dir.file("plain")));

    // A link given as the tree is removed as a link.
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("top").c_str()), 0);
    EXPECT_TRUE(File::removeDirectory(dir.file("top")));
    EXPECT_FALSE(exists(dir.file("top")));
    EXPECT_EQ(readFile(outside.file("precious")), "keep");
}

// Compares the copied tree with its source by diff, then checks that a bad source or a single bad
// entry makes the whole call fail.
TEST(FileTree, CopyDir)
{
    TempDir dir;
    ASSERT_TRUE(File::makeDirectory(dir.file("src/a/b")));
    ASSERT_TRUE(File::makeDirectory(dir.file("src/empty")));
    writeFile(dir.file("src/f1"), randomBytes(3000, 4));
    writeFile(dir.file("src/.hidden"), "h");
    writeFile(dir.file("src/a/b/deep"), randomBytes(10, 5));

    // Neither "out" nor "out/copy" exists yet, so the call has to create both.
    EXPECT_TRUE(File::copyDir(dir.file("src"), dir.file("out/copy")));
    int status = -1;
    // diff -r reports entries found on one side only, so a lost hidden file or empty folder shows
    // up as well as changed content.
    std::string diff = runCommand("diff -r " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("out/copy")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << diff;

    // A source that cannot be listed is a failure.
    EXPECT_FALSE(File::copyDir(dir.file("missing"), dir.file("out2")));
    writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(File::copyDir(dir.file("plain"), dir.file("out3")));

    // A copy that fails inside the tree is a failure.
    ASSERT_EQ(::symlink("/nowhere", dir.file("src/a/dangling").c_str()), 0);
    // One link without a target, deep in the tree, cannot be copied, and that has to reach the
    // result of the top call.
    EXPECT_FALSE(File::copyDir(dir.file("src"), dir.file("out4")));
}

TEST(FileTree, Chmod777LeavesLinkTargets)
{
    TempDir dir;
    TempDir outside;
    // The target and its folder get the narrow modes 0600 and 0700, so any change made through a
    // link would show.
    writeFile(outside.file("target"), "t");
    ::chmod(outside.file("target").c_str(), 0600);
    ::chmod(outside.path().c_str(), 0700);

    ASSERT_TRUE(File::makeDirectory(dir.file("t/sub")));
    writeFile(dir.file("t/f"), "f");
    writeFile(dir.file("t/sub/g"), "g");
    ::chmod(dir.file("t/f").c_str(), 0600);
    ::chmod(dir.file("t/sub").c_str(), 0700);
    ASSERT_EQ(::symlink(outside.file("target").c_str(), dir.file("t/linkfile").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("t/linkdir").c_str()), 0);

    // Links inside the tree are no failure, although their targets are left alone.
    EXPECT_TRUE(File::chmod_777(dir.file("t")));
    // The given folder itself, files and folders below it are all changed.
    for (const char* p : {"t", "t/f", "t/sub", "t/sub/g"}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.file(p).c_str(), &st), 0);
        // The mask drops the file type bits but keeps the special bits above 0777, so those must
        // be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << p;
    }
    struct stat st;
    ASSERT_EQ(::stat(outside.file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link given as the path is not followed either.
    EXPECT_TRUE(File::chmod_777(dir.file("t/linkfile")));
    ASSERT_EQ(::stat(outside.file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A missing path counts as success, as it does for removeDirectory.
    EXPECT_TRUE(File::chmod_777(dir.file("missing")));
}
