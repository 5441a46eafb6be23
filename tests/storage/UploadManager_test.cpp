// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// ctest-fixtures: s3server
// The upload queue of a bucket and its upload list: order, rename wait,
// renames, retries, removal during an upload, the list file and its read-back
// after a restart; over the in-memory store, and once against the local S3
// server.
#include "PluginPaths.h"
#include "S3Storage.h"
#include "StoragePluginInterface.h"
#include "S3UploadItem.h"
#include "S3UploadManager.h"
#include "UploadList.h"
#include "s3/S3CurlClient.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "S3TestServer.h"
#include "TestSupport.h"
#include "WorkDir.h"
#include "XorshiftBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::runPython;
using TestSupport::writeFile;

namespace {

const uint32_t kPart = S3UploadItem::PartSize;
const char* const kBucket = "archive";

std::atomic<uint64_t> gNow{1000000};
uint64_t fakeNow() { return gNow.load(); }

std::string content(size_t size, unsigned seed = 1) { return TestSupport::xorshiftBytes(size, seed); }

struct Entry {
    std::string localPath;
    std::string cloudPath;
};

// The list as Python's json module writes it compact with sorted keys.
std::string pythonList(const std::vector<Entry>& entries)
{
    std::vector<std::string> args;
    for (const Entry& entry : entries) {
        args.push_back(entry.localPath);
        args.push_back(entry.cloudPath);
    }
    return runPython("import json, sys\n"
                     "a = sys.argv[1:]\n"
                     "l = [{'bucket': 'archive', 'localPath': a[i], 'cloudPath': a[i + 1]} for i in range(0, len(a), 2)]\n"
                     "sys.stdout.write(json.dumps(l, sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n",
                     args);
}

Entry entryOf(const std::string& cloudPath) { return Entry{S3UploadManager::cachePathOf(cloudPath), cloudPath}; }

class UploadManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluginPathsTest::setMountRoot(work.path() + "/no-mnt");
        gNow = 1000000;
        S3UploadManager::setClockForTest(fakeNow);
        // Stepped tick by tick: only ticks and completions start uploads.
        S3UploadManager::setStartAtCloseForTest(false);
        fake = std::make_shared<S3FakeClient>(4);
        fake->createBucket(kBucket);
        queue = std::make_shared<S3UploadManager>(fake, kBucket);
    }
    void TearDown() override
    {
        fake->holdAsync(false);
        fake->releaseAllHeld();
        fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs));
        queue.reset();
        S3UploadManager::setClockForTest(nullptr);
        S3UploadManager::setStartAtCloseForTest(true);
        PluginPathsTest::setMountRoot(std::string());
    }

    // A device released after writing data to the archive path.
    std::string close(const std::string& cloudPath, const std::string& data)
    {
        const std::string localPath = S3UploadManager::cachePathOf(cloudPath);
        writeFile(localPath, data);
        queue->append(kBucket, localPath, cloudPath);
        return localPath;
    }

    bool idle() { return fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)); }

    // Waits until the fake holds n calls or more.
    bool heldAtLeast(size_t n)
    {
        return TestSupport::eventually([&] { return fake->heldCount() >= n; }, TestSupport::kHangMs, 10);
    }

    void tick()
    {
        queue->onPoolTimerProc();
        ASSERT_TRUE(idle());
    }

    // Ticks until the queue is empty (at most n ticks).
    void drain(int n = 50)
    {
        for (int i = 0; i < n && queue->queueSize() > 0; ++i) tick();
        EXPECT_EQ(queue->queueSize(), 0u);
    }

    std::string listText() { return readFile(S3UploadManager::uploadListPath(kBucket)); }

    std::vector<S3FakeClient::Request> requestsOf(S3Op op)
    {
        std::vector<S3FakeClient::Request> found;
        for (const S3FakeClient::Request& request : fake->requests()) {
            if (request.op == op) found.push_back(request);
        }
        return found;
    }
    int calls(S3Op op) { return static_cast<int>(requestsOf(op).size()); }

    ScopedWorkDir work;
    std::shared_ptr<S3FakeClient> fake;
    std::shared_ptr<S3UploadManager> queue;
};

}  // namespace

TEST_F(UploadManagerTest, ListIsCompactSortedJsonAndEmptiesAsUploadsFinish)
{
    close("/hi/cam1/info.txt", content(5000, 1));
    EXPECT_EQ(listText(), "[{\"bucket\":\"archive\",\"cloudPath\":\"/hi/cam1/info.txt\","
                          "\"localPath\":\"qkplugin_cache/_hi_cam1_info.txt\"}]");

    close("/hi/cam2/a b&\"c\\.txt", content(10, 2));
    // The same file closed twice before it uploads: queued twice, listed once.
    close("/hi/cam1/info.txt", content(5000, 1));
    EXPECT_EQ(queue->queueSize(), 3u);
    EXPECT_EQ(listText(), pythonList({entryOf("/hi/cam1/info.txt"), entryOf("/hi/cam2/a b&\"c\\.txt")}));
    EXPECT_FALSE(File::access(S3UploadManager::uploadListPath(kBucket) + ".tmp"));

    // One upload at a time, in order; each completion starts the next, so
    // one tick sends them all.
    tick();
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(listText(), "[]");
    EXPECT_EQ(fake->objectData(kBucket, "hi/cam1/info.txt"), content(5000, 1));
    EXPECT_EQ(fake->objectData(kBucket, "hi/cam2/a b&\"c\\.txt"), content(10, 2));
    const std::vector<S3FakeClient::Request> creates = requestsOf(S3Op::CreateMultipartUpload);
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0].key, "hi/cam1/info.txt");
    EXPECT_EQ(creates[1].key, "hi/cam2/a b&\"c\\.txt");
    EXPECT_EQ(creates[2].key, "hi/cam1/info.txt");
}

TEST_F(UploadManagerTest, NewQueueReadsTheListBackOnceAfterFiveSeconds)
{
    close("/a/1.txt", content(3000, 1));
    close("/a/2.txt", content(4000, 2));
    // The process stops before any tick, one upload cut short; and some
    // other key has an upload open that is none of this queue's business.
    queue.reset();
    ASSERT_EQ(fake->requests().size(), 0u);
    ASSERT_TRUE(fake->createMultipartUpload(kBucket, "a/1.txt").ok);
    ASSERT_TRUE(fake->createMultipartUpload(kBucket, "a/1.txt.other").ok);
    fake->clearRequests();

    queue = std::make_shared<S3UploadManager>(fake, kBucket);
    gNow += 5000;
    tick();
    EXPECT_FALSE(queue->listLoaded());
    EXPECT_EQ(queue->queueSize(), 0u);

    // Released again in the first seconds: queued by its device, and not a
    // second time from the list.
    close("/a/2.txt", content(4000, 2));
    gNow += 1;
    tick();
    EXPECT_TRUE(queue->listLoaded());
    drain();
    EXPECT_EQ(listText(), "[]");
    EXPECT_EQ(fake->objectData(kBucket, "a/1.txt"), content(3000, 1));
    EXPECT_EQ(fake->objectData(kBucket, "a/2.txt"), content(4000, 2));
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 2);
    EXPECT_EQ(fake->openUploads(), 1u);
    ASSERT_EQ(calls(S3Op::AbortMultipartUpload), 1);
    EXPECT_EQ(requestsOf(S3Op::AbortMultipartUpload)[0].key, "a/1.txt");

    // Never read again.
    writeFile(S3UploadManager::uploadListPath(kBucket), pythonList({entryOf("/a/1.txt")}));
    gNow += 100000;
    tick();
    EXPECT_EQ(queue->queueSize(), 0u);
}

// The list is read back while a device's release is still saving its entry
// (a slow disk): the entry is listed, the file not queued yet. The release
// queues it and the read-back leaves it alone, so it uploads once.
TEST_F(UploadManagerTest, ReadBackDuringAReleaseLeavesTheFileToTheRelease)
{
    File::makeDirectory(GetCacheDir());
    // A FIFO in place of the list's temporary file holds the save until the
    // test opens it.
    const std::string temporary = S3UploadManager::uploadListPath(kBucket) + ".tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    const std::string localPath = S3UploadManager::cachePathOf("/cam/info.txt");
    writeFile(localPath, content(3000, 7));
    std::thread release([&] { queue->append(kBucket, localPath, "/cam/info.txt"); });
    const bool listed = TestSupport::eventually([&] { return UploadList::listed(localPath); });

    queue->initUploadList();

    // The save goes on (and fails: a FIFO cannot be synced; the entry goes
    // out with the list's next save).
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    while (fd >= 0 && ::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    if (fd >= 0) ::close(fd);
    release.join();
    ASSERT_TRUE(listed);

    EXPECT_EQ(queue->queueSize(), 1u);
    drain();
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 1);
    EXPECT_EQ(fake->objectData(kBucket, "cam/info.txt"), content(3000, 7));
    EXPECT_EQ(listText(), "[]");
}

// The list is read back while the upload in front completes: the read-back
// has its entry, and by the time it gets there (after a long list) the
// upload has left the list and the queue. It must not be queued again.
// Which comes first varies from run to run; a few rounds.
TEST_F(UploadManagerTest, ReadBackDuringAFinishingUploadDoesNotQueueItAgain)
{
    const int kWaiting = 300;
    const std::string listPath = S3UploadManager::uploadListPath(kBucket);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        queue = std::make_shared<S3UploadManager>(fake, kBucket);
        fake->clearRequests();
        const std::string data = content(3000, 10 + round);
        const std::string localPath = close("/new/info.txt", data);
        fake->holdAsync(true);
        queue->startNext();
        ASSERT_EQ(fake->heldCount(), 1u);  // its part

        // Recordings of an earlier process, listed before it and queued
        // behind it: each waits for its rename.
        std::string list = "[";
        for (int i = 0; i < kWaiting; ++i) {
            const std::string cloudPath = "/old/" + std::to_string(i) + ".mkv";
            writeFile(S3UploadManager::cachePathOf(cloudPath), "x");
            list += "{\"bucket\":\"archive\",\"cloudPath\":\"" + cloudPath + "\",\"localPath\":\"" +
                    S3UploadManager::cachePathOf(cloudPath) + "\"},";
        }
        writeFile(listPath, list + "{\"bucket\":\"archive\",\"cloudPath\":\"/new/info.txt\",\"localPath\":\"" +
                                localPath + "\"}]");
        queue->initUploadList();
        ASSERT_EQ(queue->queueSize(), static_cast<size_t>(kWaiting + 1));

        std::thread readBack([&] { queue->initUploadList(); });
        fake->holdAsync(false);
        fake->releaseAllHeld();
        readBack.join();
        ASSERT_TRUE(idle());

        // Three ticks give the recordings up; anything queued again would
        // start on the fourth.
        drain(10);
        EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 1);
        EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 1);
        EXPECT_EQ(fake->objectData(kBucket, "new/info.txt"), data);
    }
}

TEST_F(UploadManagerTest, ListEntriesNotNamingTheirOwnCacheCopyAreRefused)
{
    writeFile(S3UploadManager::cachePathOf("/ok/a.txt"), "good");
    writeFile(S3UploadManager::cachePathOf("/ok/b.txt"), "other file");
    writeFile("secret.txt", "not for the bucket");
    const std::string list = "[{\"bucket\":\"x\",\"cloudPath\":\"/ok/a.txt\",\"localPath\":\"qkplugin_cache/_ok_a.txt\"},"
                             "{\"bucket\":\"archive\",\"cloudPath\":\"/x\",\"localPath\":\"secret.txt\"},"
                             "{\"bucket\":\"archive\",\"cloudPath\":\"/ok/c.txt\",\"localPath\":\"qkplugin_cache/_ok_b.txt\"},"
                             "{\"bucket\":\"archive\",\"cloudPath\":\"ok_b.txt\",\"localPath\":\"qkplugin_cache/ok_b.txt\"},"
                             "{\"bucket\":\"archive\",\"localPath\":\"qkplugin_cache/_ok_b.txt\"},"
                             "{\"bucket\":\"archive\",\"cloudPath\":7,\"localPath\":\"qkplugin_cache/_ok_b.txt\"},"
                             "5,\"text\",null]";
    writeFile(S3UploadManager::uploadListPath(kBucket), list);

    queue->initUploadList();
    EXPECT_EQ(queue->queueSize(), 1u);
    drain();
    EXPECT_EQ(fake->keys(kBucket), std::vector<std::string>{"ok/a.txt"});
    EXPECT_EQ(fake->objectData(kBucket, "ok/a.txt"), "good");
}

TEST_F(UploadManagerTest, UnreadableListIsMovedAsideAndANewOneStarted)
{
    const std::string listPath = S3UploadManager::uploadListPath(kBucket);
    for (const std::string& damaged : {std::string("[{\"bucket\":\"archive\",\"cloudPath\""), std::string("{}"),
                                       std::string("")}) {
        SCOPED_TRACE(damaged);
        File::makeDirectory(GetCacheDir());
        writeFile(listPath, damaged);
        close("/cam/x.txt", "data");
        EXPECT_EQ(listText(), pythonList({entryOf("/cam/x.txt")}));
        EXPECT_EQ(readFile(listPath + ".corrupt"), damaged);
        File::remove(listPath);
    }
}

TEST_F(UploadManagerTest, RecordingWaitsThreeTicksForItsRenameThenLeavesWithItsEntryKept)
{
    LogCapture log;
    const std::string localPath = close("/cam/1700000000000.mkv", content(100));
    const std::string listed = listText();
    close("/cam/info.txt", "behind it");

    tick();
    tick();
    EXPECT_EQ(queue->queueSize(), 2u);
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 0);
    tick();
    // Not uploaded, and the queue goes on with the next file at once.
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(requestsOf(S3Op::CreateMultipartUpload).at(0).key, "cam/info.txt");
    EXPECT_TRUE(queue->gaveUp(localPath));
    for (int wait = 3; wait >= 1; --wait) {
        EXPECT_EQ(log.count("S3UploadItem::needRename " + localPath + " wait:" + std::to_string(wait)), 1);
    }
    EXPECT_FALSE(queue->rename("/cam/1700000000000.mkv", "/cam/1700000000000_60000.mkv"));
    drain();
    EXPECT_EQ(fake->keys(kBucket), std::vector<std::string>{"cam/info.txt"});
    EXPECT_EQ(listText(), listed);

    // The next start of the plug-in queues it again, to wait once more.
    queue = std::make_shared<S3UploadManager>(fake, kBucket);
    gNow += 5001;
    tick();
    EXPECT_EQ(queue->queueSize(), 1u);
    tick();
    tick();
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(listText(), listed);

    // Gone from the cache folder: dropped with its entry, without a wait.
    File::remove(localPath);
    queue = std::make_shared<S3UploadManager>(fake, kBucket);
    gNow += 5001;
    tick();
    tick();
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(listText(), "[]");
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 1);
}

TEST_F(UploadManagerTest, RenameOfAWaitingFileMovesItsCacheCopyAndEntry)
{
    LogCapture log;
    const std::string data = content(kPart + 1, 4);
    const std::string oldLocal = close("/cam/1700000000000.mkv", data);
    tick();  // waiting for the rename

    ASSERT_TRUE(queue->rename("/cam/1700000000000.mkv", "/cam/1700000000000_60000.mkv"));
    const std::string newLocal = S3UploadManager::cachePathOf("/cam/1700000000000_60000.mkv");
    EXPECT_FALSE(File::access(oldLocal));
    EXPECT_EQ(readFile(newLocal), data);
    EXPECT_EQ(listText(), pythonList({entryOf("/cam/1700000000000_60000.mkv")}));
    EXPECT_EQ(log.count("S3UploadManager::rename file:/cam/1700000000000.mkv -> /cam/1700000000000_60000.mkv"), 1);

    tick();  // uploads at once: no further wait
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 1);
    drain();
    EXPECT_EQ(fake->keys(kBucket), std::vector<std::string>{"cam/1700000000000_60000.mkv"});
    EXPECT_EQ(fake->objectData(kBucket, "cam/1700000000000_60000.mkv"), data);
    EXPECT_EQ(listText(), "[]");

    // Nothing queued under that name any more.
    EXPECT_FALSE(queue->rename("/cam/1700000000000_60000.mkv", "/cam/other.mkv"));
    EXPECT_FALSE(queue->rename("/never/queued.mkv", "/never/queued_1.mkv"));
}

TEST_F(UploadManagerTest, RenameIsRefusedWithoutChangeWhenItCannotBeCarriedOut)
{
    LogCapture log;
    // Uploading.
    close("/up/a.txt", content(50));
    fake->holdAsync(true);
    queue->onPoolTimerProc();
    EXPECT_FALSE(queue->rename("/up/a.txt", "/up/b.txt"));
    EXPECT_EQ(log.count("S3UploadManager::rename file:/up/a.txt in uploading"), 1);
    fake->holdAsync(false);
    fake->releaseAllHeld();
    drain();

    // The new name is the cache copy of another queued file.
    const std::string first = close("/c/1.mkv", "one");
    const std::string second = close("/c/2.mkv", "two");
    const std::string listed = listText();
    EXPECT_FALSE(queue->rename("/c/1.mkv", "/c/2.mkv"));
    EXPECT_EQ(readFile(first), "one");
    EXPECT_EQ(readFile(second), "two");
    EXPECT_EQ(listText(), listed);

    // The cache copy cannot be moved: the file keeps its name, item and entry.
    File::remove(first);
    EXPECT_FALSE(queue->rename("/c/1.mkv", "/c/1_60000.mkv"));
    EXPECT_EQ(listText(), listed);
    EXPECT_FALSE(File::access(S3UploadManager::cachePathOf("/c/1_60000.mkv")));
    bool drop = false;
    std::string cloudPath;
    EXPECT_TRUE(queue->checkFileUsing(first, drop, cloudPath));
    EXPECT_EQ(cloudPath, "/c/1.mkv");
}

TEST_F(UploadManagerTest, FailedUploadGoesToTheBackAndStartsAgainFromPartOne)
{
    const std::string big = content(kPart + 5, 8);
    close("/q/first.bin", big);
    close("/q/second.txt", "second");

    // Every part of the first file fails: one of them a fourth time.
    S3FakeClient::Fault fault;
    fault.op = S3Op::UploadPart;
    fault.times = -1;
    fault.key = "q/first.bin";
    fake->addFault(fault);
    // And its abort fails: the upload stays open on the store.
    fake->failNext(S3Op::AbortMultipartUpload);
    tick();
    EXPECT_GE(calls(S3Op::AbortMultipartUpload), 1);
    EXPECT_EQ(fake->openUploads(), 1u);
    fake->clearFaults();

    // The failed upload goes behind the second file on one tick; the next
    // starts the second, whose completion starts the first one again, which
    // first aborts the upload left open.
    tick();
    EXPECT_EQ(queue->queueSize(), 2u);
    EXPECT_EQ(listText(), pythonList({entryOf("/q/first.bin"), entryOf("/q/second.txt")}));
    drain();

    EXPECT_EQ(fake->objectData(kBucket, "q/first.bin"), big);
    EXPECT_EQ(fake->openUploads(), 0u);
    EXPECT_EQ(listText(), "[]");

    // Create for first, second, first again; the second attempt sends both
    // parts from part 1 under a new upload id.
    const std::vector<S3FakeClient::Request> creates = requestsOf(S3Op::CreateMultipartUpload);
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0].key, "q/first.bin");
    EXPECT_EQ(creates[1].key, "q/second.txt");
    EXPECT_EQ(creates[2].key, "q/first.bin");
    std::string firstId;
    std::vector<uint32_t> retried;
    for (const S3FakeClient::Request& part : requestsOf(S3Op::UploadPart)) {
        if (part.key != "q/first.bin") continue;
        if (firstId.empty()) firstId = part.uploadId;
        if (part.uploadId != firstId) retried.push_back(part.partNumber);
    }
    EXPECT_EQ(retried, (std::vector<uint32_t>{1, 2}));
}

// The server removes a file while it waits or uploads: whatever moment it
// comes, the object does not stay in the bucket.
TEST_F(UploadManagerTest, RemovedFileDoesNotComeBackInTheBucket)
{
    enum Moment { Waiting, PartInFlight, CompletionInFlight, Finished, CompletedDuringTheDelete };
    for (Moment moment : {Waiting, PartInFlight, CompletionInFlight, Finished, CompletedDuringTheDelete}) {
        SCOPED_TRACE(moment);
        const std::string cloudPath = "/rm/" + std::to_string(moment) + ".txt";
        const std::string key = cloudPath.substr(1);
        const std::string localPath = close(cloudPath, content(1000, moment));

        if (moment != Waiting) {
            fake->holdAsync(true);
            queue->onPoolTimerProc();
            ASSERT_EQ(fake->heldCount(), 1u);  // the part
            if (moment != PartInFlight) {
                ASSERT_TRUE(fake->releaseHeld(0));
                ASSERT_TRUE(heldAtLeast(1));
                ASSERT_EQ(fake->heldCount(), 1u);  // the completion
            }
            if (moment == Finished) {
                ASSERT_TRUE(fake->releaseHeld(0));
                ASSERT_TRUE(idle());
                ASSERT_TRUE(fake->hasObject(kBucket, key));
            }
        }

        // As the storage does it: the queue holds the file while the object
        // is deleted, and lets go once the delete has succeeded.
        queue->beginRemoval(localPath);
        ASSERT_TRUE(fake->deleteObject(kBucket, cloudPath).ok);
        if (moment == CompletedDuringTheDelete) {
            // The completion lands after the delete, and the finished upload
            // leaves the queue before the delete's answer is in.
            fake->holdAsync(false);
            fake->releaseAllHeld();
            ASSERT_TRUE(idle());
            tick();
            ASSERT_TRUE(fake->hasObject(kBucket, key));
            EXPECT_EQ(queue->queueSize(), 0u);
        }
        // A finished upload had left the queue before the removal began.
        EXPECT_EQ(queue->endRemoval(localPath, true), moment != Finished);
        File::remove(localPath);

        fake->holdAsync(false);
        fake->releaseAllHeld();
        ASSERT_TRUE(idle());
        drain();
        EXPECT_FALSE(fake->hasObject(kBucket, key));
        EXPECT_EQ(fake->openUploads(), 0u);
        EXPECT_EQ(listText(), "[]");
    }
    // A file the queue does not hold.
    EXPECT_FALSE(queue->removeFile(S3UploadManager::cachePathOf("/rm/none.txt")));
}

TEST_F(UploadManagerTest, CheckFileUsingDropsOnlyWaitingFiles)
{
    const std::string waiting = close("/u/waiting.mkv", "w");
    const std::string other = S3UploadManager::cachePathOf("/u/other.mkv");

    struct Case {
        std::string localPath;
        bool drop;
        bool inUse;
        bool dropped;
        std::string cloudPath;
    };
    const Case cases[] = {
        {other, false, false, false, ""},
        // Not held here: the caller must not take it out of index or size.
        {other, true, false, false, ""},
        {waiting, false, true, false, "/u/waiting.mkv"},
        {waiting, true, false, true, "/u/waiting.mkv"},
        // Gone with the drop.
        {waiting, true, false, false, ""},
    };
    for (const Case& c : cases) {
        bool drop = c.drop;
        std::string cloudPath;
        EXPECT_EQ(queue->checkFileUsing(c.localPath, drop, cloudPath), c.inUse) << c.localPath << " " << c.drop;
        EXPECT_EQ(drop, c.dropped);
        EXPECT_EQ(cloudPath, c.cloudPath);
    }
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(listText(), "[]");

    // Uploading: in use, even when asked to drop.
    const std::string uploading = close("/u/up.txt", "u");
    fake->holdAsync(true);
    queue->onPoolTimerProc();
    bool drop = true;
    std::string cloudPath;
    EXPECT_TRUE(queue->checkFileUsing(uploading, drop, cloudPath));
    EXPECT_FALSE(drop);
    EXPECT_EQ(cloudPath, "/u/up.txt");

    // Finished: no longer in use, nothing to drop.
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(idle());
    drop = true;
    EXPECT_FALSE(queue->checkFileUsing(uploading, drop, cloudPath));
    EXPECT_FALSE(drop);
    EXPECT_TRUE(fake->hasObject(kBucket, "u/up.txt"));
}

TEST_F(UploadManagerTest, AbortStopsTheUploadInFront)
{
    LogCapture log;
    const std::string localPath = close("/ab/a.txt", content(200));
    close("/ab/b.txt", "queued");
    queue->abort();  // nothing uploading yet
    EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 0);

    fake->holdAsync(true);
    queue->onPoolTimerProc();
    queue->abort();
    EXPECT_EQ(calls(S3Op::AbortMultipartUpload), 1);
    EXPECT_EQ(log.count("S3UploadManager::abort file:" + localPath + " uploading"), 1);
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(idle());
    EXPECT_EQ(calls(S3Op::CompleteMultipartUpload), 0);
    EXPECT_FALSE(fake->hasObject(kBucket, "ab/a.txt"));
    EXPECT_EQ(fake->openUploads(), 0u);
    // Its entry stays for the next start.
    EXPECT_EQ(listText(), pythonList({entryOf("/ab/a.txt"), entryOf("/ab/b.txt")}));
}

// The tick sends its parts without the queue lock: releases, renames and
// the cache sweep go on while two parts wait for their answers.
TEST_F(UploadManagerTest, QueueAnswersWhileAnUploadWaitsForTheStore)
{
    close("/big/a.bin", content(2 * kPart + 1, 5));
    fake->holdAsync(true);
    std::thread ticker([&] { queue->onPoolTimerProc(); });
    ASSERT_TRUE(heldAtLeast(2));
    ASSERT_EQ(fake->heldCount(), 2u);

    std::future<bool> answers = std::async(std::launch::async, [&] {
        close("/big/b.mkv", "b");
        bool drop = false;
        std::string cloudPath;
        return queue->rename("/big/b.mkv", "/big/b_1.mkv") &&
               queue->checkFileUsing(S3UploadManager::cachePathOf("/big/a.bin"), drop, cloudPath) &&
               queue->queueSize() == 2;
    });
    ASSERT_EQ(answers.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(answers.get());

    fake->holdAsync(false);
    fake->releaseAllHeld();
    ticker.join();
    drain();
    EXPECT_EQ(fake->keys(kBucket), (std::vector<std::string>{"big/a.bin", "big/b_1.mkv"}));
}

// The cache sweep asks every storage in turn whether a cache copy is in use
// and, in its second pass, lets the queue give it up: only the storage that
// really dropped a queued upload takes the file out of its index and size.
TEST_F(UploadManagerTest, StorageTakesOutOnlyWhatItsQueueReallyDropped)
{
    fake->createBucket("second");
    const uint64_t quota = 1ull << 30;
    S3Storage* owner = new S3Storage("https://key:secret@127.0.0.1:9/archive", "archive", quota, fake);
    S3Storage* other = new S3Storage("https://key:secret@127.0.0.1:9/second", "second", quota, fake);

    int code = -1;
    nx_spl::IODevice* device = owner->open("/cam/info.txt", nx_spl::io::WriteAccess, &code);
    ASSERT_NE(device, nullptr);
    const std::string data = content(1000, 3);
    EXPECT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
    device->releaseRef();
    const std::string localPath = S3UploadManager::cachePathOf("/cam/info.txt");
    ASSERT_EQ(owner->usedBytes(), 1000u);

    // Not queued by the other storage: nothing changes there.
    EXPECT_FALSE(other->checkFileUsing(localPath, true));
    EXPECT_EQ(other->usedBytes(), 0u);
    EXPECT_TRUE(owner->checkFileUsing(localPath, false));
    EXPECT_EQ(owner->usedBytes(), 1000u);
    EXPECT_FALSE(owner->checkFileUsing(localPath, true));
    EXPECT_EQ(owner->usedBytes(), 0u);
    // Dropped once: asking again changes nothing more.
    EXPECT_FALSE(owner->checkFileUsing(localPath, true));
    EXPECT_EQ(owner->usedBytes(), 0u);

    gNow += 5001;
    owner->checkUpload();
    EXPECT_TRUE(owner->uploadListLoaded());
    EXPECT_EQ(calls(S3Op::CreateMultipartUpload), 0);
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath("archive")), "[]");

    owner->releaseRef();
    other->releaseRef();
}

// Through the storage, as the server does it: while the upload is under
// way a rename is refused with code 8, and a removal leaves no object behind,
// whether a part or the completion is on its way.
TEST_F(UploadManagerTest, StorageRenameAndRemoveDuringAnUpload)
{
    S3Storage* storage = new S3Storage("https://key:secret@127.0.0.1:9/archive", "archive", 1ull << 30, fake);
    enum Moment { PartInFlight, CompletionInFlight };
    for (Moment moment : {PartInFlight, CompletionInFlight}) {
        SCOPED_TRACE(moment);
        const std::string path = "/during/" + std::to_string(moment) + ".txt";
        const std::string data = content(3000, 30 + moment);
        int code = -1;
        nx_spl::IODevice* device = storage->open(path.c_str(), nx_spl::io::WriteAccess, &code);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
        device->releaseRef();

        fake->holdAsync(true);
        storage->checkUpload();
        ASSERT_EQ(fake->heldCount(), 1u);  // the part
        if (moment == CompletionInFlight) {
            ASSERT_TRUE(fake->releaseHeld(0));
            ASSERT_TRUE(heldAtLeast(1));
            ASSERT_EQ(fake->heldCount(), 1u);  // the completion
        }

        storage->renameFile(path.c_str(), (path + ".moved").c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError);
        storage->removeFile(path.c_str(), &code);
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(File::access(S3UploadManager::cachePathOf(path)));

        fake->holdAsync(false);
        fake->releaseAllHeld();
        ASSERT_TRUE(idle());
        for (int i = 0; i < 5; ++i) {
            storage->checkUpload();
            ASSERT_TRUE(idle());
        }
        EXPECT_FALSE(fake->hasObject(kBucket, path.substr(1)));
        EXPECT_FALSE(fake->hasObject(kBucket, path.substr(1) + ".moved"));
        EXPECT_EQ(fake->openUploads(), 0u);
        EXPECT_EQ(listText(), "[]");
        EXPECT_EQ(storage->usedBytes(), 0u);
    }
    storage->releaseRef();
}

// Against the local S3 server: a 20 MiB file in three parts.
TEST(UploadManagerServerTest, UploadsTwentyMiBInEightMiBParts)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    const std::string bucket = server->createBucket("upload");
    ASSERT_FALSE(bucket.empty());

    ScopedWorkDir work;
    PluginPathsTest::setMountRoot(work.path() + "/no-mnt");
    S3ClientConfig config;
    config.endpoint = server->info().host;
    config.region = server->info().region;
    config.accessKey = server->info().accessKey;
    config.secretKey = server->info().secretKey;
    config.caFile = server->info().caFile;
    std::shared_ptr<S3Client> client = std::make_shared<S3CurlClient>(config);

    const std::string cloudPath = "/hi/cam1/info.bin";
    const std::string localPath = S3UploadManager::cachePathOf(cloudPath);
    writeFile(localPath, content(20 * 1024 * 1024, 20));
    const std::string localSha = TestSupport::sha256sumOf(localPath);

    {
        S3UploadManager queue(client, bucket);
        queue.append(bucket, localPath, cloudPath);
        EXPECT_TRUE(TestSupport::eventually([&] {
            queue.onPoolTimerProc();
            return queue.queueSize() == 0;
        }, TestSupport::kHangMs, 100));
        EXPECT_EQ(queue.queueSize(), 0u);
    }
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(bucket)), "[]");

    int status = -1;
    const std::string answer = server->boto3("import hashlib\n"
                                             "o = s3.get_object(Bucket=sys.argv[1], Key=sys.argv[2])\n"
                                             "print(hashlib.sha256(o['Body'].read()).hexdigest(), o['ETag'])\n"
                                             "u = s3.list_multipart_uploads(Bucket=sys.argv[1]).get('Uploads', [])\n"
                                             "print(len(u))\n",
                                             {bucket, cloudPath.substr(1)}, &status);
    ASSERT_EQ(status, 0) << answer;
    ASSERT_GE(answer.size(), 100u) << answer;
    EXPECT_EQ(answer, localSha + " \"" + answer.substr(66, 32) + "-3\"\n0\n");
    PluginPathsTest::setMountRoot(std::string());
}
