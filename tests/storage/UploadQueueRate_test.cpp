// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// How many queue ticks uploads take over the in-memory store: a finished
// upload lets the next one start at once, still one upload at a time and in
// order; recordings waiting for their rename hold the files behind them no
// longer than one wait; a file closed or renamed while the queue is idle
// starts without a tick; and a finished item no longer holds its cache file.
#include "PluginPaths.h"
#include "S3UploadManager.h"
#include "s3/S3FakeClient.h"

#include "Eventually.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using TestSupport::ScopedWorkDir;
using TestSupport::eventually;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const char kBucket[] = "archive";
const uint64_t kStart = 1000000;

std::atomic<uint64_t> gNow{kStart};
uint64_t fakeNow() { return gNow.load(); }

class UploadQueueRate : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluginPathsTest::setMountRoot(work.path() + "/no-mnt");
        gNow = kStart;
        S3UploadManager::setClockForTest(fakeNow);
        // Stepped tick by tick: only ticks and completions start uploads.
        S3UploadManager::setStartAtCloseForTest(false);
        fake = std::make_shared<S3FakeClient>(4);
        fake->createBucket(kBucket);
        queue = std::make_shared<S3UploadManager>(fake, kBucket);
    }
    void TearDown() override
    {
        fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs));
        queue.reset();
        S3UploadManager::setClockForTest(nullptr);
        S3UploadManager::setStartAtCloseForTest(true);
        PluginPathsTest::setMountRoot(std::string());
    }

    void close(const std::string& cloudPath, const std::string& data)
    {
        const std::string localPath = S3UploadManager::cachePathOf(cloudPath);
        writeFile(localPath, data);
        queue->append(kBucket, localPath, cloudPath);
    }

    // One tick of the factory's timer: a second of the queue clock, then
    // the answers of the store arrive before the next one.
    void tick()
    {
        gNow += 1000;
        queue->onPoolTimerProc();
        ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    }

    // Ticks until the queue is empty; the ticks taken, counted on the clock.
    uint64_t ticksToDrain()
    {
        const uint64_t from = gNow;
        for (int i = 0; i < 100 && queue->queueSize() > 0; ++i) tick();
        EXPECT_EQ(queue->queueSize(), 0u);
        return (gNow - from) / 1000;
    }

    ScopedWorkDir work;
    std::shared_ptr<S3FakeClient> fake;
    std::shared_ptr<S3UploadManager> queue;
};

}  // namespace

TEST_F(UploadQueueRate, FinishedUploadLetsTheNextStartAtOnce)
{
    const int n = 6;
    struct Row {
        bool sameTick;
        uint64_t ticks;
    };
    // Without: a tick starts an upload, the next pops it, so 2 per file.
    // With: each completion starts the next file; one tick drains them all.
    const Row rows[] = {{false, 2 * n}, {true, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sameTick ? "at once" : "next tick");
        fake->clearRequests();
        queue->setSameTickStart(row.sameTick);
        const std::string prefix = row.sameTick ? "/same/" : "/next/";
        for (int i = 0; i < n; ++i) close(prefix + "f" + std::to_string(i) + ".txt", "data " + std::to_string(i));

        EXPECT_EQ(ticksToDrain(), row.ticks);

        // In order, and each upload completed before the next one began.
        std::vector<std::string> order;
        int open = 0;
        for (const S3FakeClient::Request& request : fake->requests()) {
            if (request.op == S3Op::CreateMultipartUpload) {
                EXPECT_EQ(open, 0) << request.key << " started while another upload was open";
                ++open;
                order.push_back(request.key);
            } else if (request.op == S3Op::CompleteMultipartUpload) {
                --open;
            }
        }
        ASSERT_EQ(order.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(order[i], prefix.substr(1) + "f" + std::to_string(i) + ".txt");
            EXPECT_EQ(fake->objectData(kBucket, order[i]), "data " + std::to_string(i));
        }
        EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)), "[]");
    }
}

// Recordings the server never renames, queued in front of ready files: the
// ready files wait at most one rename wait (3 ticks), however many
// recordings stand before them; recordings renamed meanwhile upload in
// their place in the queue; the others leave, given up, entries kept.
TEST_F(UploadQueueRate, WaitingRecordingsHoldTheQueueNoLongerThanOneWait)
{
    struct Row {
        int unrenamed;
        bool renameLast;
    };
    const Row rows[] = {{1, false}, {8, false}, {8, true}};
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.unrenamed) + (row.renameLast ? " one renamed" : ""));
        fake->clearRequests();
        const std::string dir = "/r" + std::to_string(round++) + "/";
        std::vector<std::string> recordings;
        for (int i = 0; i < row.unrenamed; ++i) {
            recordings.push_back(dir + std::to_string(1700000000000LL + i) + ".mkv");
            close(recordings.back(), "rec " + std::to_string(i));
            // One tick between closes: the later ones have waits left when
            // the earlier ones run out.
            if (i < row.unrenamed - 1) tick();
        }
        close(dir + "ready1.txt", "ready 1");
        close(dir + "ready2.txt", "ready 2");
        if (row.renameLast) ASSERT_TRUE(queue->rename(recordings.back(), dir + "renamed_60000.mkv"));

        int ticks = 0;
        while (ticks < 20 && !fake->hasObject(kBucket, dir.substr(1) + "ready2.txt")) {
            tick();
            ++ticks;
        }
        EXPECT_LE(ticks, 3);
        EXPECT_TRUE(fake->hasObject(kBucket, dir.substr(1) + "ready1.txt"));
        EXPECT_EQ(queue->queueSize(), 0u);

        std::vector<std::string> order;
        for (const S3FakeClient::Request& request : fake->requests()) {
            if (request.op == S3Op::CreateMultipartUpload) order.push_back(request.key);
        }
        std::vector<std::string> expected;
        if (row.renameLast) expected.push_back(dir.substr(1) + "renamed_60000.mkv");
        expected.push_back(dir.substr(1) + "ready1.txt");
        expected.push_back(dir.substr(1) + "ready2.txt");
        EXPECT_EQ(order, expected);

        // Given up for this process, listed for the next one.
        const std::string list = readFile(S3UploadManager::uploadListPath(kBucket));
        for (size_t i = 0; i < recordings.size(); ++i) {
            const bool renamed = row.renameLast && i + 1 == recordings.size();
            const std::string localPath = S3UploadManager::cachePathOf(recordings[i]);
            EXPECT_EQ(queue->gaveUp(localPath), !renamed) << recordings[i];
            EXPECT_EQ(list.find(localPath) != std::string::npos, !renamed) << recordings[i];
        }
    }
}

// A file whose upload is still running keeps the next one waiting, with
// the same-tick start too.
TEST_F(UploadQueueRate, UnfinishedFrontItemStillHoldsTheQueue)
{
    fake->holdAsync(true);
    close("/a.txt", "first");
    close("/b.txt", "second");
    gNow += 5001;
    queue->onPoolTimerProc();
    for (int i = 0; i < 3; ++i) {
        gNow += 1000;
        queue->onPoolTimerProc();
    }
    EXPECT_EQ(fake->callCount(S3Op::CreateMultipartUpload), 1);
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    tick();
    EXPECT_EQ(fake->callCount(S3Op::CreateMultipartUpload), 2);
    tick();
    EXPECT_EQ(queue->queueSize(), 0u);
}

// A finished upload still at the front: its file is free for the cache
// sweep, and asking with drop gives nothing up (the object exists).
TEST_F(UploadQueueRate, FinishedItemIsNotInUse)
{
    queue->setSameTickStart(false);
    close("/done.txt", "uploaded");
    close("/waits.txt", "waiting");
    tick();
    ASSERT_TRUE(fake->hasObject(kBucket, "done.txt"));
    ASSERT_EQ(queue->queueSize(), 2u);

    bool drop = true;
    std::string cloudPath;
    EXPECT_FALSE(queue->checkFileUsing(S3UploadManager::cachePathOf("/done.txt"), drop, cloudPath));
    EXPECT_FALSE(drop);
    EXPECT_EQ(queue->queueSize(), 2u);

    // The one behind it is held without drop, given up with it.
    drop = false;
    EXPECT_TRUE(queue->checkFileUsing(S3UploadManager::cachePathOf("/waits.txt"), drop, cloudPath));
    drop = true;
    EXPECT_FALSE(queue->checkFileUsing(S3UploadManager::cachePathOf("/waits.txt"), drop, cloudPath));
    EXPECT_TRUE(drop);
    EXPECT_EQ(cloudPath, "/waits.txt");
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)), "[]");
}

// Starts at close and at rename, with the clock standing still and no tick
// called: a ready file on an idle queue goes at once; one behind an upload
// or a waiting recording keeps its place; a recording goes at its rename.
TEST_F(UploadQueueRate, IdleQueueStartsAFileAtItsCloseOrRename)
{
    S3UploadManager::setStartAtCloseForTest(true);
    queue = std::make_shared<S3UploadManager>(fake, kBucket);
    auto uploaded = [&](const std::string& key) {
        return eventually([&] { return fake->hasObject(kBucket, key); });
    };
    auto createdKeys = [&] {
        std::vector<std::string> keys;
        for (const S3FakeClient::Request& request : fake->requests()) {
            if (request.op == S3Op::CreateMultipartUpload) keys.push_back(request.key);
        }
        return keys;
    };

    // Alone: no tick needed.
    close("/lone.txt", "lone");
    ASSERT_TRUE(uploaded("lone.txt"));

    // Behind an upload whose part is held: it waits, then follows it.
    fake->holdAsync(true);
    close("/first.txt", "first");
    ASSERT_TRUE(eventually([&] { return fake->heldCount() == 1; }));
    close("/second.txt", "second");
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    EXPECT_EQ(createdKeys(), (std::vector<std::string>{"lone.txt", "first.txt"}));
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(uploaded("second.txt"));
    EXPECT_EQ(createdKeys(), (std::vector<std::string>{"lone.txt", "first.txt", "second.txt"}));

    // Behind a recording waiting for its rename: held until the rename, then
    // both go, the recording first.
    close("/cam/1700000000000.mkv", "recording");
    close("/after.txt", "after");
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    EXPECT_FALSE(fake->hasObject(kBucket, "after.txt"));
    ASSERT_TRUE(queue->rename("/cam/1700000000000.mkv", "/cam/1700000000000_60000.mkv"));
    ASSERT_TRUE(uploaded("after.txt"));
    EXPECT_EQ(fake->objectData(kBucket, "cam/1700000000000_60000.mkv"), "recording");
    EXPECT_EQ(createdKeys(), (std::vector<std::string>{"lone.txt", "first.txt", "second.txt",
                                                       "cam/1700000000000_60000.mkv", "after.txt"}));
    EXPECT_EQ(gNow.load(), kStart);
    ASSERT_TRUE(eventually([&] { return readFile(S3UploadManager::uploadListPath(kBucket)) == "[]"; }));
}
