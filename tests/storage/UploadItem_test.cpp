// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// One multipart upload of a cache file, over the in-memory S3 store: part
// sizes, retries, aborts, answers out of order and the single completion.
#include "PluginPaths.h"
#include "S3UploadItem.h"
#include "S3UploadManager.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "WorkDir.h"
#include "XorshiftBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const uint32_t kPart = S3UploadItem::PartSize;
const char* const kBucket = "archive";

// Bytes that differ from part to part and inside a part.
std::string content(size_t size, unsigned seed = 1) { return TestSupport::xorshiftSequence(size, 2463534242u ^ seed); }

std::vector<S3FakeClient::Request> requestsOf(const S3FakeClient& fake, S3Op op)
{
    std::vector<S3FakeClient::Request> found;
    for (const S3FakeClient::Request& request : fake.requests()) {
        if (request.op == op) found.push_back(request);
    }
    return found;
}

class UploadItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluginPathsTest::setMountRoot(work.path() + "/no-mnt");
        fake = std::make_shared<S3FakeClient>(4);
        fake->createBucket(kBucket);
    }
    void TearDown() override
    {
        if (fake) fake->releaseAllHeld();
        if (fake) fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs));
        PluginPathsTest::setMountRoot(std::string());
    }

    // A cache file of the archive path, listed in the upload list.
    std::shared_ptr<S3UploadItem> queued(const std::string& cloudPath, const std::string& data,
                                         bool awaitRename = true)
    {
        const std::string localPath = S3UploadManager::cachePathOf(cloudPath);
        writeFile(localPath, data);
        S3UploadManager(fake, kBucket).updateLocalUploadList(kBucket, localPath, cloudPath);
        return std::make_shared<S3UploadItem>(fake, kBucket, localPath, cloudPath, awaitRename);
    }

    std::string listText() { return readFile(S3UploadManager::uploadListPath(kBucket)); }

    bool idle() { return fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)); }

    // Requests of op since the log was last cleared.
    int calls(S3Op op) { return static_cast<int>(requestsOf(*fake, op).size()); }

    ScopedWorkDir work;
    std::shared_ptr<S3FakeClient> fake;
};

}  // namespace

TEST_F(UploadItemTest, RenameWaitOnlyForRecordingsWithoutFinalName)
{
    struct Case {
        const char* cloudPath;
        bool awaitRename;
        int waits;
    };
    const Case cases[] = {
        {"/a/1.mkv", true, 3},       {"/a/1_60000.mkv", true, 0}, {"/a/1.txt", true, 0},
        {"/a_b/1.mkv", true, 3},     {"/a/1.mkv.part", true, 3},  {"/a/1.mkv", false, 0},
        {"/hi/cam1/info.txt", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cloudPath);
        S3UploadItem item(fake, kBucket, S3UploadManager::cachePathOf(c.cloudPath), c.cloudPath, c.awaitRename);
        for (int i = 0; i < c.waits; ++i) {
            EXPECT_FALSE(item.renameWaitTimeout());
            EXPECT_TRUE(item.needRename());
        }
        EXPECT_EQ(item.renameWaitTimeout(), c.waits > 0);
        EXPECT_FALSE(item.needRename());
        EXPECT_FALSE(item.needRename());
    }

    // A rename ends the wait at once.
    S3UploadItem renamed(fake, kBucket, "x", "/a/1.mkv");
    EXPECT_TRUE(renamed.needRename());
    renamed.rename(S3UploadManager::cachePathOf("/a/1_60000.mkv"), "/a/1_60000.mkv");
    EXPECT_FALSE(renamed.needRename());
    EXPECT_FALSE(renamed.renameWaitTimeout());
    EXPECT_EQ(renamed.cloudPath(), "/a/1_60000.mkv");
}

TEST_F(UploadItemTest, PartsOfEightMiBAndTheLastPartHoldsTheRest)
{
    struct Case {
        size_t size;
        std::vector<uint64_t> parts;
    };
    const Case cases[] = {
        {1, {1}},
        {kPart, {kPart}},
        {kPart + 1, {kPart, 1}},
        {2 * kPart + 12345, {kPart, kPart, 12345}},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fake->clearRequests();
        const std::string cloudPath = "/hi/cam1/f" + std::to_string(++seed) + ".bin";
        const std::string data = content(c.size, seed);
        std::shared_ptr<S3UploadItem> item = queued(cloudPath, data);

        item->start();
        ASSERT_TRUE(idle());

        EXPECT_TRUE(item->finished());
        EXPECT_FALSE(item->downloading());
        EXPECT_FALSE(item->error());
        EXPECT_EQ(fake->objectData(kBucket, cloudPath.substr(1)), data);

        std::vector<uint64_t> sizes(c.parts.size(), 0);
        for (const S3FakeClient::Request& part : requestsOf(*fake, S3Op::UploadPart)) {
            ASSERT_GE(part.partNumber, 1u);
            ASSERT_LE(part.partNumber, sizes.size());
            sizes[part.partNumber - 1] = part.bodySize;
        }
        EXPECT_EQ(sizes, c.parts);
        const std::vector<S3FakeClient::Request> completions = requestsOf(*fake, S3Op::CompleteMultipartUpload);
        ASSERT_EQ(completions.size(), 1u);
        ASSERT_EQ(completions[0].parts.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(completions[0].parts[i].partNumber, i + 1);
        // The finished upload leaves the list; the cache copy stays.
        EXPECT_EQ(listText(), "[]");
        EXPECT_TRUE(File::access(S3UploadManager::cachePathOf(cloudPath)));
    }
    EXPECT_EQ(fake->openUploads(), 0u);
}

TEST_F(UploadItemTest, MissingOrEmptyFileIsNeverSent)
{
    LogCapture log;
    std::shared_ptr<S3UploadItem> empty = queued("/a/empty.txt", "");
    std::shared_ptr<S3UploadItem> missing = queued("/a/gone.txt", "x");
    File::remove(missing->localPath());

    empty->start();
    missing->start();

    for (const std::shared_ptr<S3UploadItem>& item : {empty, missing}) {
        EXPECT_TRUE(item->finished());
        EXPECT_FALSE(item->downloading());
        EXPECT_FALSE(item->error());
    }
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(listText(), "[]");
    EXPECT_EQ(log.count("S3UploadItem::start: " + empty->localPath() + " is none"), 1);
    EXPECT_EQ(log.count("S3UploadItem::start: " + missing->localPath() + " not exist"), 1);
}

TEST_F(UploadItemTest, PartFailingThreeTimesIsRetriedWithItsFullBytes)
{
    LogCapture log;
    const std::string data = content(kPart + 777, 7);
    std::shared_ptr<S3UploadItem> item = queued("/a/retry.bin", data);

    // The second part fails three times, then goes through.
    S3FakeClient::Fault fault;
    fault.op = S3Op::UploadPart;
    fault.onCall = 2;
    fault.times = 3;
    fake->addFault(fault);

    item->start();
    ASSERT_TRUE(idle());

    EXPECT_TRUE(item->finished());
    EXPECT_FALSE(item->error());
    EXPECT_EQ(fake->objectData(kBucket, "a/retry.bin"), data);
    const std::vector<S3FakeClient::Request> parts = requestsOf(*fake, S3Op::UploadPart);
    ASSERT_EQ(parts.size(), 5u);
    int failedSends = 0;
    for (const S3FakeClient::Request& part : parts) {
        EXPECT_EQ(part.bodySize, part.partNumber == 1 ? kPart : 777u);
        if (part.failedByFault) ++failedSends;
    }
    EXPECT_EQ(failedSends, 3);
    EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 0);
    EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 1);
    EXPECT_EQ(listText(), "[]");
    int retryLines = 0;
    for (const std::string& line : log.flush()) {
        if (line.rfind("Upload Part Failed, Retry: ", 0) == 0) {
            ++retryLines;
            EXPECT_NE(line.find(" : 2 : _a_retry.bin : "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(retryLines, 3);
}

TEST_F(UploadItemTest, PartFailingAFourthTimeAbortsTheUpload)
{
    LogCapture log;
    std::shared_ptr<S3UploadItem> item = queued("/a/bad.bin", content(1000));
    fake->failNext(S3Op::UploadPart, 500, "InternalError", 4);

    item->start();
    ASSERT_TRUE(idle());

    EXPECT_TRUE(item->error());
    EXPECT_TRUE(item->downloading());  // the queue replaces it
    EXPECT_FALSE(item->finished());
    EXPECT_EQ(calls(S3Op::UploadPart), 4);
    EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 1);
    EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 0);
    EXPECT_EQ(fake->openUploads(), 0u);
    EXPECT_FALSE(fake->hasObject(kBucket, "a/bad.bin"));
    // A failed upload keeps its entry.
    EXPECT_NE(listText().find("\"localPath\":\"" + item->localPath() + "\""), std::string::npos);
    EXPECT_EQ(log.count("Upload Part Failed: _a_bad.bin"), 1);
    EXPECT_EQ(log.count("Upload Error, Abort: _a_bad.bin"), 1);
}

TEST_F(UploadItemTest, FailuresOfCreateAndCompleteEndInTheErrorState)
{
    {
        std::shared_ptr<S3UploadItem> item = queued("/a/create.bin", content(10));
        fake->failNext(S3Op::CreateMultipartUpload, 503, "SlowDown");
        item->start();
        EXPECT_TRUE(item->error());
        EXPECT_TRUE(item->downloading());
        EXPECT_EQ(calls(S3Op::UploadPart), 0);
        // No upload id: nothing to abort.
        EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 0);
    }
    {
        fake->clearRequests();
        std::shared_ptr<S3UploadItem> item = queued("/a/complete.bin", content(10));
        fake->failNext(S3Op::CompleteMultipartUpload, 500, "InternalError");
        item->start();
        ASSERT_TRUE(idle());
        EXPECT_TRUE(item->error());
        EXPECT_FALSE(item->finished());
        EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 1);
        EXPECT_EQ(fake->openUploads(), 0u);
        EXPECT_FALSE(fake->hasObject(kBucket, "a/complete.bin"));
    }
}

// Parts answered in the order 2, 1, 3, and the first two answered before
// the sending loop is done: one completion, parts ascending.
TEST_F(UploadItemTest, AnswersOutOfOrderCompleteOnceInPartOrder)
{
    const std::string data = content(2 * kPart + 99, 3);
    std::shared_ptr<S3UploadItem> item = queued("/a/order.bin", data);
    fake->holdAsync(true);

    std::thread sender([&] { item->start(); });
    auto waitHeld = [&](size_t n) {
        TestSupport::eventually([&] { return fake->heldCount() >= n; }, TestSupport::kHangMs, 10);
        return fake->heldCount();
    };
    // Two parts in flight; the third waits for a free slot.
    ASSERT_EQ(waitHeld(2), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake->heldCount(), 2u);
    EXPECT_EQ(calls(S3Op::UploadPart), 2);

    ASSERT_TRUE(fake->releaseHeld(1));  // part 2
    ASSERT_EQ(waitHeld(2), 2u);         // part 1 and, now, part 3
    ASSERT_TRUE(fake->releaseHeld(1));  // part 3
    ASSERT_TRUE(fake->releaseHeld(0));  // part 1
    sender.join();
    // The completion, held too.
    ASSERT_EQ(waitHeld(1), 1u);
    EXPECT_FALSE(item->finished());
    ASSERT_TRUE(fake->releaseHeld(0));
    fake->holdAsync(false);
    ASSERT_TRUE(idle());

    EXPECT_TRUE(item->finished());
    const std::vector<S3FakeClient::Request> completions = requestsOf(*fake, S3Op::CompleteMultipartUpload);
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_EQ(completions[0].parts.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(completions[0].parts[i].partNumber, i + 1);
    EXPECT_EQ(fake->objectData(kBucket, "a/order.bin"), data);
}

// The last answer racing the end of the sending loop: whichever comes last
// sends the completion, and only one of them does.
TEST_F(UploadItemTest, RacingLastAnswerAndEndOfLoopCompleteExactlyOnce)
{
    fake->setMinPartSize(0);
    const std::string data = content(kPart + 3, 9);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        fake->clearRequests();
        const std::string cloudPath = "/race/" + std::to_string(round) + ".bin";
        std::shared_ptr<S3UploadItem> item = queued(cloudPath, data);
        if (round % 3 == 1) fake->setDelay(S3Op::UploadPart, std::chrono::milliseconds(round % 2 ? 1 : 0));
        item->start();
        ASSERT_TRUE(idle());
        EXPECT_TRUE(item->finished());
        EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 1);
        EXPECT_EQ(fake->objectData(kBucket, cloudPath.substr(1)), data);
        fake->setDelay(S3Op::UploadPart, std::chrono::milliseconds(0));
    }
}

// Answers that come after the queue let the item go are ignored.
TEST_F(UploadItemTest, AnswersAfterTheItemIsGoneAreIgnored)
{
    std::shared_ptr<S3UploadItem> item = queued("/a/late.bin", content(100));
    fake->holdAsync(true);
    item->start();
    ASSERT_EQ(fake->heldCount(), 1u);
    item.reset();
    fake->releaseAllHeld();
    fake->holdAsync(false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 0);
    EXPECT_FALSE(fake->hasObject(kBucket, "a/late.bin"));
}

TEST_F(UploadItemTest, RetryKeyNamesBucketKeyUploadAndPart)
{
    S3UploadItem::PartRequest request;
    request.bucket = "archive";
    request.key = "/hi/a.mkv";
    request.uploadId = "u-1";
    request.partNumber = 12;
    EXPECT_EQ(S3UploadItem::getKeyByRequest(request), "archive_/hi/a.mkv_u-1_12");
}

// Two part answers arriving at once on two client threads, in either order:
// exactly one of them sends the completion.
TEST_F(UploadItemTest, PartAnswersRacingEachOtherCompleteExactlyOnce)
{
    fake->setMinPartSize(0);
    const std::string data = content(kPart + 5000, 11);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        fake->clearRequests();
        const std::string cloudPath = "/racing/" + std::to_string(round) + ".bin";
        std::shared_ptr<S3UploadItem> item = queued(cloudPath, data);
        fake->holdAsync(true);
        item->start();  // both parts sent and held; the loop is done
        ASSERT_EQ(fake->heldCount(), 2u);
        // Both released together; a later round lets part 2 go first.
        if (round % 2) {
            ASSERT_TRUE(fake->releaseHeld(1));
            ASSERT_TRUE(fake->releaseHeld(0));
        } else {
            fake->releaseAllHeld();
        }
        // The completion, held too, then let go.
        TestSupport::eventually([&] { return fake->heldCount() != 0 || item->error(); }, TestSupport::kHangMs, 1);
        fake->holdAsync(false);
        fake->releaseAllHeld();
        ASSERT_TRUE(idle());
        EXPECT_TRUE(item->finished());
        EXPECT_FALSE(item->error());
        EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 1);
        EXPECT_EQ(fake->objectData(kBucket, cloudPath.substr(1)), data);
    }
    EXPECT_EQ(listText(), "[]");
}
