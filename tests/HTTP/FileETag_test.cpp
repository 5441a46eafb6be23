// ctest-labels: threaded
// ctest-timeout: 120
// The ETag of a served file: its MD5 as md5sum prints it, read once for a
// file that stays as it is and again after any change.
#include "TestSupport.h"

#include "HTTP/FileETagCache.h"
#include "Socket/HTTPHeader.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Public::Network::FileETagCache;
using Public::Network::HTTPCacheType_Mem;
using Public::Network::HTTPHeader;
using Public::Network::WriteContent;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

const int64_t Second = 1000000000;

std::atomic<int64_t> clockAhead{0};
std::atomic<int64_t> frozenTime{0};

int64_t realTime()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * Second + now.tv_nsec;
}

// The real time moved forward by clockAhead: files look as old as wanted.
int64_t movedClock() { return realTime() + clockAhead.load(); }

int64_t frozenClock() { return frozenTime.load(); }

std::string served(const std::string& path)
{
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, nullptr, HTTPCacheType_Mem);
    if (!body.writeFromFile(path, false)) return "refused";
    return header->header("ETag").toString();
}

std::string md5sum(const std::string& path)
{
    return runCommand("md5sum " + shellQuote(path) + " | cut -c1-32 | tr -d '\\n'");
}

// Both times of the file set to a fixed second (the status-change time
// stays the real one).
void setModified(const std::string& path, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

class FileETag : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileETagCache::instance().clear();
        clockAhead = 0;
    }
    void TearDown() override
    {
        FileETagCache::instance().setWallClock(nullptr);
        FileETagCache::instance().clear();
    }
    // Files written now look settled.
    void moveClockAhead()
    {
        clockAhead = 2 * FileETagCache::SettleSeconds * Second;
        FileETagCache::instance().setWallClock(movedClock);
    }

    uint64_t digests() const { return FileETagCache::instance().digestsTaken(); }

    TestSupport::TempDir dir;
};

}  // namespace

// A file that has not changed for a while is read once, however often it
// is served.
TEST_F(FileETag, SettledFileReadOnce)
{
    const std::string path = dir.file("clip.bin");
    TestSupport::writeFile(path, TestSupport::randomBytes(300000, 5));
    moveClockAhead();
    const uint64_t before = digests();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(md5sum(path), served(path)) << i;
    EXPECT_EQ(before + 1, digests());
}

// A file changed moments ago may change again within the same timestamp
// tick, leaving its times as they were: it is read every time.
TEST_F(FileETag, FreshFileReadEveryTime)
{
    const std::string path = dir.file("fresh.bin");
    // However slowly the test runs, no file written in it looks settled.
    frozenTime = realTime();
    FileETagCache::instance().setWallClock(frozenClock);
    const uint64_t before = digests();
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        // Same size, other bytes, quicker than a timestamp tick apart.
        TestSupport::writeFile(path, TestSupport::randomBytes(4096, seed));
        EXPECT_EQ(md5sum(path), served(path)) << seed;
        EXPECT_EQ(md5sum(path), served(path)) << seed;
    }
    EXPECT_EQ(before + 8, digests());
}

// Every change after the digest was kept gives the new content's digest.
TEST_F(FileETag, ChangesAfterTheDigestWasKept)
{
    const std::string path = dir.file("kept.bin");
    const std::string other = dir.file("other.bin");
    const time_t past = 1600000000;
    struct Change {
        const char* what;
        std::function<void()> apply;
    } changes[] = {
        {"appended", [&] { runCommand("printf x >> " + shellQuote(path)); }},
        {"same size rewritten", [&] { TestSupport::writeFile(path, TestSupport::randomBytes(65536, 77)); }},
        {"replaced by a file of the same size and times",
         [&] {
             TestSupport::writeFile(other, TestSupport::randomBytes(65536, 78));
             setModified(other, past);
             ASSERT_EQ(0, ::rename(other.c_str(), path.c_str()));
         }},
        {"truncated", [&] { ASSERT_EQ(0, ::truncate(path.c_str(), 100)); }},
        {"times only", [&] { setModified(path, past + 1); }},
    };
    moveClockAhead();
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        TestSupport::writeFile(path, TestSupport::randomBytes(65536, 76));
        setModified(path, past);
        const std::string first = served(path);
        EXPECT_EQ(md5sum(path), first);
        const uint64_t kept = digests();
        EXPECT_EQ(first, served(path));
        EXPECT_EQ(kept, digests()) << "served again without reading";

        change.apply();
        EXPECT_EQ(md5sum(path), served(path));
        EXPECT_EQ(kept + 1, digests());
    }
}

// Missing files and folders get an empty digest; a file made at the path
// later gets its own.
TEST_F(FileETag, UnreadablePaths)
{
    moveClockAhead();
    EXPECT_EQ("", FileETagCache::instance().etag(dir.file("missing")));
    EXPECT_EQ("", FileETagCache::instance().etag(dir.path()));
    const std::string path = dir.file("later");
    TestSupport::writeFile(path, "now here");
    EXPECT_EQ(md5sum(path), FileETagCache::instance().etag(path));
}

// The cache holds a bounded number of files, the least recently served
// going first.
TEST_F(FileETag, BoundedLeastRecentlyServedFirst)
{
    moveClockAhead();
    std::vector<std::string> paths;
    for (unsigned int i = 0; i <= FileETagCache::Capacity; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        TestSupport::writeFile(paths.back(), std::to_string(i));
    }
    for (unsigned int i = 0; i < FileETagCache::Capacity; ++i) served(paths[i]);
    served(paths[0]);
    uint64_t before = digests();
    served(paths[FileETagCache::Capacity]);
    served(paths[0]);
    EXPECT_EQ(before + 1, digests()) << "the first file, served again, stayed";
    before = digests();
    served(paths[1]);
    EXPECT_EQ(before + 1, digests()) << "the second file went";
}

// Threads serving the same files at once while the cache is emptied now
// and then.
TEST_F(FileETag, ServedFromManyThreads)
{
    moveClockAhead();
    const int Threads = 8;
    std::vector<std::string> paths, sums;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir.file("t" + std::to_string(i)));
        TestSupport::writeFile(paths.back(), TestSupport::randomBytes(100000, 100 + i));
        sums.push_back(md5sum(paths.back()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const size_t which = (size_t)(t + round) % paths.size();
                if (served(paths[which]) != sums[which]) wrong++;
                if (round % 10 == 0) FileETagCache::instance().clear();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}
