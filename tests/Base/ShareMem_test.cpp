#include "Base/PrintLog.h"
#include "Base/ShareMem.h"

#include "LogEntries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// A name of this process's own, removed again when the test ends.
class ShmName {
public:
    ShmName()
    {
        static int counter = 0;
        name_ = "/qk_shm_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }
    ~ShmName() { ::shm_unlink(name_.c_str()); }
    const std::string& str() const { return name_; }
    bool exists() const
    {
        int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    // Length of the object as the system sees it; -1 when it is missing.
    off_t length() const
    {
        int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
        if (fd < 0) return -1;
        struct stat info;
        off_t result = ::fstat(fd, &info) == 0 ? info.st_size : -1;
        ::close(fd);
        return result;
    }

private:
    std::string name_;
};

// Runs body in a child process; the child leaves with _exit, so nothing of
// the parent's (objects, the name) is torn down by it. Returns the raw
// wait status.
int inChild(const std::function<int()>& body)
{
    pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return status;
}

bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(ShareMem, FailuresAreLoggedAndGiveNoMapping)
{
    TestSupport::LogEntries log;
    ShmName missing;

    EXPECT_EQ(ShareMem::open(missing.str(), 4096), nullptr);
    const LogPrintInfo entry = *log.entry("ShareMem Open Could not open file mapping:No such file or directory:(" +
                                          missing.str() + ", 4096)");
    EXPECT_EQ(entry.level, LOG_Level_ERROR);
    EXPECT_EQ(entry.fileName, "ShareMem");
    EXPECT_EQ(entry.funcName, "Internal");

    ShareMem none(missing.str(), 4096, false);
    EXPECT_EQ(none.getbuffer(), nullptr);
    EXPECT_EQ(none.getSize(), 0u);
    EXPECT_EQ(none.getname(), "");
    EXPECT_TRUE(none.sync(0, 100));

    EXPECT_EQ(ShareMem::create("/qk/bad", 4096), nullptr);
    log.waitFor("ShareMem Create Could not open file mapping:Invalid argument:/qk/bad ");

    // A zero length cannot be mapped; the object made on the way stays.
    ShmName empty;
    EXPECT_EQ(ShareMem::create(empty.str(), 0), nullptr);
    log.waitFor("ShareMem Create Could set mmap(" + empty.str() + ", 0)");
    EXPECT_TRUE(empty.exists());
}

TEST(ShareMem, MakerAndOpenerShareBytes)
{
    ShmName name;
    std::shared_ptr<ShareMem> maker = ShareMem::create(name.str(), 8192);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->getSize(), 8192u);
    EXPECT_EQ(maker->getname(), name.str());
    EXPECT_TRUE(maker->sync(0, 8192));
    char* bytes = static_cast<char*>(maker->getbuffer());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(name.length(), 8192);
    std::strcpy(bytes, "from the parent");

    // Another object in this process.
    std::shared_ptr<ShareMem> local = ShareMem::open(name.str(), 8192);
    ASSERT_NE(local, nullptr);
    EXPECT_NE(local->getbuffer(), maker->getbuffer());
    EXPECT_STREQ(static_cast<char*>(local->getbuffer()), "from the parent");
    std::strcpy(static_cast<char*>(local->getbuffer()) + 4000, "local");
    EXPECT_STREQ(bytes + 4000, "local");

    // Another process.
    int status = inChild([&] {
        std::shared_ptr<ShareMem> opener = ShareMem::open(name.str(), 8192);
        if (opener == nullptr) return 2;
        char* seen = static_cast<char*>(opener->getbuffer());
        if (std::strcmp(seen, "from the parent") != 0) return 3;
        std::strcpy(seen + 8000, "from the child");
        return 0;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_STREQ(bytes + 8000, "from the child");
}

TEST(ShareMem, MakingAnExistingNameEmptiesIt)
{
    ShmName name;
    std::shared_ptr<ShareMem> first = ShareMem::create(name.str(), 4096);
    ASSERT_NE(first, nullptr);
    char* bytes = static_cast<char*>(first->getbuffer());
    std::memset(bytes, 0x7F, 4096);

    int status = inChild([&] { return ShareMem::create(name.str(), 4096) != nullptr ? 0 : 1; });
    // The child's object removed the name on its way out, but the bytes
    // this process sees were emptied first.
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    std::vector<char> zeros(4096, 0);
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), zeros.size()), 0);
}

TEST(ShareMem, DestroyingAnyHolderRemovesTheName)
{
    ShmName name;
    std::shared_ptr<ShareMem> maker = ShareMem::create(name.str(), 4096);
    ASSERT_NE(maker, nullptr);
    std::shared_ptr<ShareMem> opener = ShareMem::open(name.str(), 4096);
    ASSERT_NE(opener, nullptr);

    maker.reset();
    EXPECT_FALSE(name.exists());
    EXPECT_EQ(ShareMem::open(name.str(), 4096), nullptr);
    // The remaining mapping keeps working.
    char* bytes = static_cast<char*>(opener->getbuffer());
    std::strcpy(bytes, "still here");
    EXPECT_STREQ(bytes, "still here");

    // An opener in another process removes it as well.
    ShmName second;
    std::shared_ptr<ShareMem> kept = ShareMem::create(second.str(), 4096);
    ASSERT_NE(kept, nullptr);
    int status = inChild([&] { return ShareMem::open(second.str(), 4096) != nullptr ? 0 : 1; });
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_FALSE(second.exists());
}

TEST(ShareMem, ASmallerOpenerDoesNotShrinkTheObject)
{
    const size_t big = 64 * 1024;
    ShmName name;
    std::shared_ptr<ShareMem> maker = ShareMem::create(name.str(), big);
    ASSERT_NE(maker, nullptr);
    volatile char* bytes = static_cast<char*>(maker->getbuffer());
    bytes[big - 1] = 0x5A;

    // An opener that asks for less, in another process, keeping the name.
    int status = inChild([&] {
        ShareMem* opener = new ShareMem(name.str(), 4096, false);
        return opener->getbuffer() != nullptr && opener->getSize() == 4096 ? 0 : 1;
    });
    ASSERT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(name.length(), static_cast<off_t>(big));

    // The last page of the maker's mapping is still backed. It is touched
    // in a process of its own first, since past the end of a shrunk object
    // it faults with SIGBUS (which AddressSanitizer turns into its own exit).
    status = inChild([&] { return bytes[big - 1] == 0x5A ? 0 : 1; });
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "SIGBUS";
    ASSERT_TRUE(exitedWith(status, 0)) << "the page past the opener's size faulted: " << status;
    EXPECT_EQ(bytes[big - 1], 0x5A);
}

TEST(ShareMem, ALargerOpenerGrowsTheObject)
{
    ShmName name;
    std::shared_ptr<ShareMem> maker = ShareMem::create(name.str(), 4096);
    ASSERT_NE(maker, nullptr);

    int status = inChild([&] {
        ShareMem* opener = new ShareMem(name.str(), 128 * 1024, false);
        char* bytes = static_cast<char*>(opener->getbuffer());
        if (bytes == nullptr) return 1;
        std::strcpy(bytes + 100000, "grown");
        return 0;
    });
    ASSERT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(name.length(), 128 * 1024);

    std::shared_ptr<ShareMem> wide = ShareMem::open(name.str(), 128 * 1024);
    ASSERT_NE(wide, nullptr);
    EXPECT_STREQ(static_cast<char*>(wide->getbuffer()) + 100000, "grown");
}

TEST(ShareMem, OpenerPlacesTheMappingWhereAsked)
{
    ShmName name;
    std::shared_ptr<ShareMem> maker = ShareMem::create(name.str(), 4096);
    ASSERT_NE(maker, nullptr);

    // A range that was free a moment ago.
    void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    ::munmap(hole, 4096);

    std::shared_ptr<ShareMem> opener = ShareMem::open(name.str(), 4096, hole);
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(opener->getbuffer(), hole);
}

}  // namespace
