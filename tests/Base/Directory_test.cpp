/*
 * Checks folder listing, entry details and recursive size against independent answers from ls and
 * Python. Most tests fill a temporary folder through populate and read it back through listAll,
 * which also checks that no name appears twice and that a finished listing stays finished. A
 * replacement readdir, switched by a global flag, hides entry types so that the fallback for file
 * systems without them can be tested. The flag acts on the whole process, so it must be off again
 * before other listings that expect types.
 */
#include "Base/Directory.h"
#include "Base/File.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Public::Base::Directory;
using Public::Base::directoryFileSize;
using Public::Base::Dirent;
using Public::Base::File;
using TestSupport::runCommand;
using TestSupport::runPython;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

// Stands in for the C library's readdir so that a test can list as on a
// file system that does not report entry types.
static bool gHideEntryTypes = false;

extern "C" struct dirent* readdir(DIR* dir)
{
    using ReaddirFn = struct dirent* (*)(DIR*);
    // RTLD_NEXT finds the next readdir after this one, the C library's own; a plain call by name
    // would come back here. The static keeps the address after the first lookup.
    static ReaddirFn real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir"));
    struct dirent* entry = real(dir);
    // Changes the entry in place before the caller sees it. The null that marks the end or an
    // error is passed on untouched.
    if (entry != nullptr && gHideEntryTypes) entry->d_type = DT_UNKNOWN;
    return entry;
}

namespace {

// The map sorts entries by name, which makes the result independent of the order in which the file
// system returns them.
std::map<std::string, Dirent> listAll(const std::string& path)
{
    std::map<std::string, Dirent> entries;
    Directory dir(path);
    Dirent entry;
    while (dir.read(entry)) {
        // emplace refuses a name already present and returns false in second, which exposes an
        // entry delivered twice.
        EXPECT_TRUE(entries.emplace(entry.name, entry).second) << "listed twice: " << entry.name;
    }
    EXPECT_FALSE(dir.read(entry)) << "the listing stays exhausted";
    return entries;
}

// -A includes hidden names but leaves out "." and "..", the same set the listing should give.
// Output is split by line, so names must not contain a newline.
std::set<std::string> lsA(const std::string& path)
{
    std::set<std::string> names;
    std::istringstream in(runCommand("ls -A " + shellQuote(path)));
    std::string line;
    while (std::getline(in, line)) names.insert(line);
    return names;
}

// A tree with every kind of entry a folder can hold.
void populate(const TempDir& dir)
{
    writeFile(dir.file("plain.txt"), "hello");
    writeFile(dir.file(".profile"), "1234567");
    writeFile(dir.file("archive.tar.gz"), std::string(3000, 'z'));
    writeFile(dir.file("noext"), "");
    writeFile(dir.file("with space.log"), "ab");
    // Creates sub and deeper in one call. A failed ASSERT here returns from populate alone, and
    // the calling test carries on with a partial tree.
    ASSERT_TRUE(File::makeDirectory(dir.file("sub/deeper")));
    writeFile(dir.file("sub/inner.bin"), std::string(100, 'i'));
    writeFile(dir.file("sub/deeper/leaf"), std::string(10, 'l'));
    ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("linkdir").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("plain.txt").c_str(), dir.file("linkfile").c_str()), 0);
    // The target does not exist, so following this link fails, and its size and time are expected
    // to be 0.
    ASSERT_EQ(::symlink("/nowhere/at/all", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = dir.file("sock");
    // A socket address holds a short path only. Stopping here avoids binding to a truncated name
    // when the temporary path is long.
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    // bind creates the socket entry in the folder, and the entry stays after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

}  // namespace

TEST(Directory, ListingEqualsLsA)
{
    TempDir dir;
    populate(dir);
    std::set<std::string> names;
    for (const auto& kv : listAll(dir.path())) names.insert(kv.first);
    EXPECT_EQ(names, lsA(dir.path()));
    EXPECT_EQ(names.count("."), 0u);
    EXPECT_EQ(names.count(".."), 0u);

    // A large system folder too.
    names.clear();
    for (const auto& kv : listAll("/usr/include")) names.insert(kv.first);
    EXPECT_EQ(names, lsA("/usr/include"));
}

// Every field against os.lstat/os.stat of the same entries; isFile is 0 only
// for a real folder (links to folders, fifos and sockets are 1).
TEST(Directory, FieldsEqualStat)
{
    TempDir dir;
    populate(dir);
    // os.stat follows links, so a link shows the size and time of its target, while is_dir with
    // follow_symlinks=False still reports a link to a folder as not a folder. Times are cut to
    // whole seconds.
    std::string expect = runPython(
        "import os, sys\n"
        "d = sys.argv[1]\n"
        "for e in sorted(os.scandir(d), key=lambda e: e.name):\n"
        "    try:\n"
        "        s = os.stat(e.path)\n"
        "        size, ctime = s.st_size, s.st_ctime_ns // 10**9\n"
        "    except OSError:\n"
        "        size, ctime = 0, 0\n"
        "    is_file = 0 if e.is_dir(follow_symlinks=False) else 1\n"
        "    print(repr(e.name), is_file, size, ctime)\n",
        {dir.path()});

    std::ostringstream got;
    for (const auto& kv : listAll(dir.path())) {
        const Dirent& e = kv.second;
        // Must match the script's print format exactly, including the quotes that repr adds. Both
        // sides are sorted by name, so the texts can be compared whole.
        got << "'" << e.name << "' " << e.isFile << " " << e.size << " " << e.ctime << "\n";
        EXPECT_EQ(e.dirPath, dir.path());
        EXPECT_EQ(e.fullPath, dir.path() + "/" + e.name);
    }
    EXPECT_EQ(got.str(), expect);
}

TEST(Directory, SuffixRulesAndReuse)
{
    TempDir dir;
    writeFile(dir.file("a.tar.gz"), "");
    writeFile(dir.file("plain"), "");
    writeFile(dir.file(".profile"), "");
    writeFile(dir.file("end."), "");
    std::map<std::string, std::string> suffixes;
    Directory listing(dir.path());
    Dirent entry;  // one record reused for the whole listing
    while (listing.read(entry)) suffixes[entry.name] = entry.suffix;
    // The suffix is what follows the last dot, so "a.tar.gz" gives "gz", a leading dot counts, and
    // a trailing dot gives nothing. As the record is reused, a suffix left over from an earlier
    // entry would show up on "plain".
    EXPECT_EQ(suffixes, (std::map<std::string, std::string>{
                            {"a.tar.gz", "gz"}, {"plain", ""}, {".profile", "profile"}, {"end.", ""}}));
}

TEST(Directory, TrailingSlashDoublesSeparator)
{
    TempDir dir;
    writeFile(dir.file("a.log"), "x");
    Directory listing(dir.path() + "/");
    Dirent entry;
    ASSERT_TRUE(listing.read(entry));
    EXPECT_EQ(entry.dirPath, dir.path() + "/");
    // The separator is added without looking at the end of the path. The system treats repeated
    // slashes as one, so the size is still found.
    EXPECT_EQ(entry.fullPath, dir.path() + "//a.log");
    EXPECT_EQ(entry.size, 1u);
}

TEST(Directory, MissingEmptyAndFilePaths)
{
    TempDir dir;
    Dirent entry;
    // A marker to show that a failed read leaves the caller's record alone; it is checked after
    // the missing, empty and non-folder cases.
    entry.name = "untouched";

    Directory missing(dir.file("missing"));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.read(entry));
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_EQ(directoryFileSize(dir.file("missing")), 0u);

    ASSERT_TRUE(File::makeDirectory(dir.file("empty")));
    Directory empty(dir.file("empty"));
    EXPECT_TRUE(empty.isOpen());
    EXPECT_FALSE(empty.read(entry));
    EXPECT_EQ(empty.size(), 0u);

    writeFile(dir.file("file"), "abc");
    Directory notFolder(dir.file("file"));
    EXPECT_FALSE(notFolder.read(entry));
    EXPECT_EQ(directoryFileSize(dir.file("file")), 0u);
    EXPECT_EQ(entry.name, "untouched");

    Directory emptyPath("");
    EXPECT_FALSE(emptyPath.read(entry));
}

// Sizes against a python walk with the same rule: links are counted with
// the size of what they point to and never descended into.
TEST(Directory, TreeSizeEqualsWalk)
{
    TempDir dir;
    populate(dir);
    // A link loop must not make the walk loop.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("sub/deeper/up").c_str()), 0);

    // The expected totals come from a walk and not from fixed numbers, because the "up" link adds
    // the size of a folder itself, which depends on the file system.
    std::string expect = runPython(
        "import os, sys\n"
        "def size(d):\n"
        "    total = 0\n"
        "    for e in os.scandir(d):\n"
        "        if e.is_dir(follow_symlinks=False):\n"
        "            total += size(e.path)\n"
        "        else:\n"
        "            try:\n"
        "                total += os.stat(e.path).st_size\n"
        "            except OSError:\n"
        "                pass\n"
        "    return total\n"
        "print(size(sys.argv[1]), size(sys.argv[1] + '/sub'))\n",
        {dir.path()});
    std::ostringstream got;
    got << directoryFileSize(dir.path()) << " " << Directory(dir.file("sub")).size() << "\n";
    EXPECT_EQ(got.str(), expect);
}

// Without entry types from the file system, folders are still folders: a
// tree copy must not turn them into empty files.
TEST(Directory, UnreportedTypesAreExamined)
{
    TempDir dir;
    populate(dir);
    // Taken while types are still reported, as the baseline for the second listing.
    std::map<std::string, Dirent> reported = listAll(dir.path());

    gHideEntryTypes = true;
    std::map<std::string, Dirent> examined = listAll(dir.path());
    // Must hold before the loop, since operator[] would quietly insert a default record for a
    // missing name.
    ASSERT_EQ(examined.size(), reported.size());
    for (const auto& kv : reported) {
        EXPECT_EQ(examined[kv.first].isFile, kv.second.isFile) << kv.first;
    }
    EXPECT_EQ(examined["sub"].isFile, 0);
    EXPECT_EQ(examined["linkdir"].isFile, 1);

    TempDir out;
    ::unlink(dir.file("fifo").c_str());
    ::unlink(dir.file("sock").c_str());
    ::unlink(dir.file("dangling").c_str());
    ::unlink(dir.file("linkdir").c_str());
    // The copy runs with types still hidden. Its result is stored so that the flag can be cleared
    // before the checks that follow.
    bool copied = File::copyDir(dir.path(), out.file("copy"));
    gHideEntryTypes = false;
    EXPECT_TRUE(copied);
    EXPECT_EQ(File::getAttributeType(out.file("copy/sub/deeper")), 1);
    EXPECT_EQ(TestSupport::readFile(out.file("copy/sub/deeper/leaf")), std::string(10, 'l'));
}
