// ctest-timeout: 120
// Cache folders of several processes started from one executable folder.
#include "ForkedChild.h"
#include "TestSupport.h"

#include "Base/File.h"
#include "Socket/ServerCacheFilePath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using Public::Base::File;
using Public::Network::ServerCacheFilePath;

namespace {

std::string selfPath()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The first folder below /tmp on the way to path; "" when there is none.
std::string folderBelowTmp(const std::string& path)
{
    const std::string tmp = "/tmp/";
    const size_t end = path.find('/', tmp.size());
    return path.compare(0, tmp.size(), tmp) == 0 && end != std::string::npos ? path.substr(0, end) : "";
}

std::string childCommand(const std::string& exe, const std::string& test)
{
    return TestSupport::shellQuote(exe) + " --gtest_also_run_disabled_tests --gtest_filter=CacheFolderChild." + test +
           " 2>/dev/null | grep '^cachefile ' | cut -c11-";
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int modeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (int)(info.st_mode & 0777) : -1;
}

// A child process of this program holding one cache file until released.
struct Holder {
    explicit Holder(const std::string& exe)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=CacheFolderChild.DISABLED_HoldCacheFile", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild = in[1];
        from = ::fdopen(out[0], "r");
        char line[4096];
        while (from != nullptr && ::fgets(line, sizeof(line), from) != nullptr) {
            std::string text(line);
            if (text.rfind("cachefile ", 0) == 0) {
                path = text.substr(10, text.size() - 11);
                break;
            }
        }
    }
    ~Holder() { release(); }
    void release()
    {
        if (toChild >= 0) ::close(toChild);
        toChild = -1;
        // Read to its end: the child must not die writing its last lines.
        char line[4096];
        while (from != nullptr && ::fgets(line, sizeof(line), from) != nullptr) {
        }
        if (from != nullptr) ::fclose(from);
        from = nullptr;
        if (pid > 0) TestSupport::waitChild(pid);
        pid = -1;
    }
    pid_t pid = -1;
    int toChild = -1;
    FILE* from = nullptr;
    std::string path;
};

}  // namespace

// Run by the tests below as a process of its own: prints a new cache file's
// path, then holds it until its standard input closes.
// The path goes out as one write on a line of its own: the console log
// writes its lines from a thread of its own.
void printCacheFile(const std::string& path) { std::cout << ("\ncachefile " + path + "\n") << std::flush; }

TEST(CacheFolderChild, DISABLED_HoldCacheFile)
{
    printCacheFile(ServerCacheFilePath::instance()->cachefilename());
    std::string line;
    std::getline(std::cin, line);
}

TEST(CacheFolderChild, DISABLED_MakeCacheFile)
{
    printCacheFile(ServerCacheFilePath::instance()->cachefilename());
}

TEST(CacheFolder, ProcessesKeepEachOthersFilesAndRemoveTheDeadOnes)
{
    const std::string exe = selfPath();
    const std::string base = File::getExcutableFileFullPath() + "/.httpcache";
    ASSERT_TRUE(File::makeDirectory(base));

    // A folder left by a process that ended without cleaning up.
    pid_t dead = TestSupport::forkChild([] { return 0; });
    ASSERT_TRUE(TestSupport::waitChild(dead).ok());
    const std::string deadFolder = base + "/" + std::to_string(dead);
    ASSERT_TRUE(File::makeDirectory(deadFolder));
    TestSupport::writeFile(deadFolder + "/1_000000.md", "left over");

    // One process holds its cache file while another starts and ends.
    Holder holder(exe);
    const std::string held = holder.path;
    ASSERT_FALSE(held.empty()) << "the holding process made no cache file";
    EXPECT_EQ(0700, modeOf(File::path(held)));
    EXPECT_EQ(0600, modeOf(held));

    const std::string made = firstLine(TestSupport::runCommand(childCommand(exe, "DISABLED_MakeCacheFile")));
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(base, File::path(File::path(made)));
    EXPECT_NE(File::path(held), File::path(made));
    EXPECT_FALSE(exists(File::path(made))) << "a process removes its own folder at exit";
    EXPECT_TRUE(exists(held)) << "another live process's file stays";
    EXPECT_FALSE(exists(deadFolder)) << "a dead process's folder goes";

    holder.release();
    EXPECT_FALSE(exists(File::path(held)));
}

// When nothing can be made next to the executable, the temporary folder
// serves.
TEST(CacheFolder, FallsBackToTheTemporaryFolder)
{
    TestSupport::TempDir dir;
    const std::string copy = dir.file("copy_test");
    ASSERT_TRUE(File::copy(selfPath(), copy));
    ASSERT_EQ(0, ::chmod(copy.c_str(), 0755));
    TestSupport::writeFile(dir.file(".httpcache"), "a file where the folder would go");

    const std::string made = firstLine(TestSupport::runCommand(childCommand(copy, "DISABLED_MakeCacheFile")));
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(File::getTmpPath() + "/.httpcache-" + std::to_string(::geteuid()), File::path(File::path(made)));
}

// The temporary folder's ".httpcache-<uid>" is used only when it is this
// user's and nobody else may write to it: whoever else can write there could
// swap the process's folder for a link and have bodies written over files of
// their choosing. Run with a fresh /tmp in a mount namespace of its own, so
// no other program's folder is touched.
TEST(CacheFolder, TemporaryFolderOfAnotherUserOrOpenToOthersIsNotUsed)
{
    const std::string exe = selfPath();
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const uid_t other = nobody->pw_uid;
    const uid_t self = ::geteuid();
    const int NoNamespace = 77;
    TestSupport::ChildEnd end = TestSupport::runInChild(
        [&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return NoNamespace;
            }
            // A build under /tmp would be hidden by the fresh mount, with the
            // libraries the program loads from it: its folder is bound back
            // at the same path.
            const std::string build = folderBelowTmp(exe);
            const int kept = build.empty() ? -1 : ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return NoNamespace;
            if (!build.empty()) {
                const std::string source = "/proc/self/fd/" + std::to_string(kept);
                EXPECT_EQ(0, ::mkdir(build.c_str(), 0755));
                EXPECT_EQ(0, ::mount(source.c_str(), build.c_str(), nullptr, MS_BIND | MS_REC, nullptr)) << build;
                if (::testing::Test::HasFailure()) return 1;
                ::close(kept);
            }
            // A copy of this program with a file where ".httpcache" would go.
            const std::string copy = "/tmp/bin/copy_test";
            EXPECT_EQ(0, ::mkdir("/tmp/bin", 0755));
            EXPECT_TRUE(File::copy(exe, copy));
            EXPECT_EQ(0, ::chmod(copy.c_str(), 0755));
            TestSupport::writeFile("/tmp/bin/.httpcache", "a file where the folder would go");
            const std::string base = File::getTmpPath() + "/.httpcache-" + std::to_string(self);

            struct Case {
                uid_t owner;
                mode_t mode;
                bool used;
            } cases[] = {
                {other, 0777, false}, {other, 0700, false}, {self, 0777, false},
                {self, 0770, false},  {self, 0755, true},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE("owner " + std::to_string(c.owner) + " mode " + std::to_string(c.mode));
                File::removeDirectory(base);
                EXPECT_EQ(0, ::mkdir(base.c_str(), 0700));
                EXPECT_EQ(0, ::chown(base.c_str(), c.owner, (gid_t)-1));
                EXPECT_EQ(0, ::chmod(base.c_str(), c.mode));
                const std::string made = firstLine(TestSupport::runCommand(childCommand(copy, "DISABLED_MakeCacheFile")));
                if (c.used) {
                    EXPECT_EQ(base, File::path(File::path(made)));
                } else {
                    EXPECT_EQ("", made);
                    EXPECT_EQ("", TestSupport::runCommand("ls -A " + base)) << "nothing made in the folder";
                }
            }

            // Made by the process itself: 0700.
            File::removeDirectory(base);
            const std::string made = firstLine(TestSupport::runCommand(childCommand(copy, "DISABLED_MakeCacheFile")));
            EXPECT_EQ(base, File::path(File::path(made)));
            EXPECT_EQ(0700, modeOf(base));
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        std::chrono::seconds(60));
    if (end.exited && end.status == NoNamespace) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(end.ok()) << end.describe();
}
