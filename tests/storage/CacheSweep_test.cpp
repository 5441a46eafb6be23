// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The factory's cache sweep over the in-memory S3 store: which cache files go
// when the folder is over its limit, in which order, and what a dropped
// upload does to the storages' index and free space.
#include "DownloadFiles.h"
#include "PluginPaths.h"
#include "S3IODevice.h"
#include "S3Storage.h"
#include "S3StorageFactory.h"
#include "StoragePluginInterface.h"
#include "UploadList.h"
#include "s3/S3FakeClient.h"
#include "upload/S3UploadManager.h"

#include "Base/BaseSystem.h"
#include "Base/Directory.h"
#include "Base/Dirent.h"
#include "Base/File.h"
#include "Eventually.h"
#include "FactoryEnvironment.h"
#include "FirstListing.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const uint64_t GiB = 1ULL << 30;
const uint64_t MiB = 1ULL << 20;
const int kRead = nx_spl::io::ReadAccess;
const int kWrite = nx_spl::io::WriteAccess;

std::atomic<uint64_t> gQueueNow{1000000};
uint64_t queueNow() { return gQueueNow.load(); }

// One working folder for the whole program, the upload queues on a clock of
// the tests'.
class SweepEnvironment : public TestSupport::FactoryEnvironment {
public:
    SweepEnvironment() : FactoryEnvironment("{\"cacheSize\":1,\"logLevel\":6}") {}
    void SetUp() override
    {
        FactoryEnvironment::SetUp();
        S3UploadManager::setClockForTest(queueNow);
    }
    void TearDown() override
    {
        // Once the factory and its timer are gone.
        FactoryEnvironment::TearDown();
        S3UploadManager::setClockForTest(nullptr);
    }
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SweepEnvironment);

class CacheSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket("archive");
        fake->createBucket("second");
        S3Storage::setClientMakerForTest(
            [this](const S3ClientConfig&) { return std::static_pointer_cast<S3Client>(fake); });
        factory = S3StorageFactory::getInstance();
        ASSERT_EQ(factory->cacheSizeLimit(), GiB);
        dir = GetCacheDir();
    }

    void TearDown() override
    {
        for (nx_spl::IODevice* device : devices) device->releaseRef();
        for (nx_spl::Storage* storage : storages) storage->releaseRef();
        fake->holdAsync(false);
        fake->releaseAllHeld();
        fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs));
        EXPECT_EQ(factory->storageCount(), 0u);
        // The next test starts from an empty cache folder (the log folder
        // aside): no index, no lists, no files.
        Directory listing(dir);
        Dirent entry;
        std::vector<std::string> files;
        while (listing.read(entry)) {
            if (entry.isFile == 1) files.push_back(entry.fullPath);
        }
        for (const std::string& file : files) File::remove(file);
        UploadList::forgetForTest();
        S3Storage::setClientMakerForTest(S3Storage::ClientMaker());
    }

    // A storage of the factory; its queue reads its list back 5 s (of the
    // queue clock) after this.
    nx_spl::Storage* create(const std::string& bucket)
    {
        int code = -1;
        const std::string url = "https://AKID:secretKEY@127.0.0.1:9000/" + bucket;
        nx_spl::Storage* storage = factory->createStorage(url.c_str(), &code);
        EXPECT_EQ(code, 0);
        if (!storage) return storage;
        storages.push_back(storage);
        // Free space is known from here on.
        TestSupport::runFirstListing(static_cast<S3Storage*>(storage));
        return storage;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A sparse cache file of size bytes, with the modification time given
    // (its change time is the moment of the call).
    void sparse(const std::string& name, uint64_t size, time_t mtime = 0)
    {
        const std::string file = path(name);
        writeFile(file, "");
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0) << file;
        if (mtime != 0) {
            struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
        }
    }

    bool exists(const std::string& name) const { return File::access(path(name)); }

    // Writes data through a device and releases it: the file is queued.
    void put(nx_spl::Storage* storage, const std::string& url, const std::string& data)
    {
        int code = -1;
        nx_spl::IODevice* device = storage->open(url.c_str(), kWrite, &code);
        ASSERT_NE(device, nullptr) << url;
        EXPECT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
        EXPECT_EQ(device->releaseRef(), 0);
    }

    // A recording of size bytes queued behind whatever is queued, renamed to
    // its final name as the server does, so that it is indexed.
    void queueRecording(nx_spl::Storage* storage, const std::string& url, const std::string& finalUrl, uint64_t size)
    {
        put(storage, url, "recording");
        const std::string local = S3UploadManager::cachePathOf(url);
        ASSERT_EQ(::truncate(local.c_str(), static_cast<off_t>(size)), 0);
        int code = -1;
        storage->renameFile(url.c_str(), finalUrl.c_str(), &code);
        ASSERT_EQ(code, 0);
    }

    // A small file whose upload starts and then waits for the store for as
    // long as the test runs, so everything queued after it keeps waiting.
    void blockQueue(nx_spl::Storage* storage, const std::string& url)
    {
        fake->holdAsync(true);
        put(storage, url, "blocks the queue");
        static_cast<S3Storage*>(storage)->checkUpload();
    }

    nx_spl::IODevice* openForReading(nx_spl::Storage* storage, const std::string& url)
    {
        int code = -1;
        nx_spl::IODevice* device = storage->open(url.c_str(), kRead, &code);
        EXPECT_NE(device, nullptr) << url;
        if (device) devices.push_back(device);
        return device;
    }

    // Lets the queues read their lists back.
    void afterFiveSeconds() { gQueueNow += 5001; }

    uint64_t folderBytes()
    {
        Directory listing(dir);
        Dirent entry;
        uint64_t sum = 0;
        while (listing.read(entry)) sum += entry.isFile == 1 ? entry.size : 0;
        return sum;
    }

    std::string row(const std::string& bucket, const std::string& key)
    {
        return TestSupport::sqliteQuery(GetCacheFile(bucket + "_cache.db"),
                                        "SELECT deleted, size FROM objects WHERE key = '" + key + "'");
    }

    std::shared_ptr<S3FakeClient> fake;
    S3StorageFactory* factory = nullptr;
    std::string dir;
    std::vector<nx_spl::Storage*> storages;
    std::vector<nx_spl::IODevice*> devices;
};

}  // namespace

// A 1 GiB cache with five 300 MiB recordings a second apart and a 400 MiB
// file of another kind; r1 is open and r4 waits for its upload.
TEST_F(CacheSweep, OldestUnusedRecordingsGoFirstQueuedOnesOnlyWhenThatIsNotEnough)
{
    LogCapture capture;
    nx_spl::Storage* storage = create("archive");
    ASSERT_NE(storage, nullptr);
    const uint64_t before = storage->getFreeSpace(nullptr);

    const time_t base = ::time(nullptr) - 100;
    sparse("_cam_r1.mkv", 300 * MiB, base + 1);
    sparse("_cam_r2.mkv", 300 * MiB, base + 2);
    sparse("_cam_r3.mkv", 300 * MiB, base + 3);
    blockQueue(storage, "/cam/info.txt");
    queueRecording(storage, "/cam/r4.mkv", "/cam/r4_60000.mkv", 300 * MiB);
    sparse("_cam_r5.mkv", 300 * MiB, base + 5);
    sparse("big.bin", 400 * MiB, base);
    ASSERT_NE(openForReading(storage, "/cam/r1.mkv"), nullptr);
    EXPECT_EQ(row("archive", "cam/r4_60000.mkv"), "0|314572800\n");
    const uint64_t queued = storage->getFreeSpace(nullptr);
    EXPECT_EQ(before - queued, 300 * MiB + 16);

    // Until the queue has read its list back, nothing goes.
    factory->checkStorageCache(0);
    for (const char* name : {"_cam_r1.mkv", "_cam_r2.mkv", "_cam_r3.mkv", "_cam_r4_60000.mkv", "_cam_r5.mkv"}) {
        EXPECT_TRUE(exists(name)) << name << " removed before the upload lists were loaded";
    }

    // 1900 MiB: the oldest unused recordings go until the folder fits; the
    // queued one and the open one stay, so does the largest file.
    afterFiveSeconds();
    factory->checkStorageCache(0);
    EXPECT_TRUE(exists("_cam_r1.mkv"));
    EXPECT_FALSE(exists("_cam_r2.mkv"));
    EXPECT_FALSE(exists("_cam_r3.mkv"));
    EXPECT_TRUE(exists("_cam_r4_60000.mkv"));
    EXPECT_FALSE(exists("_cam_r5.mkv"));
    EXPECT_TRUE(exists("big.bin"));
    EXPECT_LE(folderBytes(), GiB);
    EXPECT_TRUE(capture.contains("S3StorageFactory::checkStorageCache remove unusing:_cam_r2.mkv"));
    EXPECT_TRUE(capture.contains("S3StorageFactory::checkStorageCache remove unusing:_cam_r5.mkv"));
    EXPECT_FALSE(capture.contains("remove wait uploading"));
    EXPECT_EQ(storage->getFreeSpace(nullptr), queued);

    // 200 MiB more: only giving up the queued recording brings the folder
    // under the limit; the open one stays.
    sparse("more.bin", 200 * MiB);
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("_cam_r4_60000.mkv"));
    EXPECT_TRUE(exists("_cam_r1.mkv"));
    EXPECT_TRUE(exists("big.bin"));
    EXPECT_TRUE(exists("more.bin"));
    EXPECT_LE(folderBytes(), GiB);
    EXPECT_TRUE(capture.contains("S3StorageFactory::checkStorageCache remove wait uploading:_cam_r4_60000.mkv"));
    EXPECT_TRUE(capture.contains("S3StorageFactory::checkStorageCache cache over its limit, queued upload dropped:"
                                 "_cam_r4_60000.mkv"));
    EXPECT_EQ(row("archive", "cam/r4_60000.mkv"), "1|314572800\n");
    EXPECT_EQ(storage->getFreeSpace(nullptr), queued + 300 * MiB);
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath("archive")).find("r4"), std::string::npos);

    // It never reaches the bucket, also once the queue moves on.
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    for (int i = 0; i < 4; ++i) {
        static_cast<S3Storage*>(storage)->checkUpload();
        ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    }
    EXPECT_TRUE(fake->hasObject("archive", "cam/info.txt"));
    EXPECT_FALSE(fake->hasObject("archive", "cam/r4_60000.mkv"));
    EXPECT_EQ(static_cast<S3Storage*>(storage)->checkFileUsing(S3UploadManager::cachePathOf("/cam/r4_60000.mkv"),
                                                              false),
              false);
}

// A restart with a full cache: files named by an upload list are still to
// be uploaded, also those of a bucket no storage of this process serves and
// those whose queue let them go unrenamed.
TEST_F(CacheSweep, FilesNamedByAnyUploadListStay)
{
    const std::string pending = S3UploadManager::cachePathOf("/cam/a_pending.mkv");
    writeFile(S3UploadManager::uploadListPath("elsewhere"),
              "[{\"bucket\":\"elsewhere\",\"cloudPath\":\"/cam/a_pending.mkv\",\"localPath\":\"" + pending + "\"}]");
    nx_spl::Storage* storage = create("archive");
    ASSERT_NE(storage, nullptr);
    // The listed file is the oldest, by change time and by name.
    sparse("_cam_a_pending.mkv", 700 * MiB);
    sparse("_cam_old.mkv", 700 * MiB);
    afterFiveSeconds();

    factory->checkStorageCache(0);
    factory->checkStorageCache(0);
    EXPECT_TRUE(exists("_cam_a_pending.mkv"));
    EXPECT_FALSE(exists("_cam_old.mkv"));

    // Once its entry goes, it is like any other file (named so that it is
    // the oldest also when both changed within one second).
    ASSERT_TRUE(UploadList::remove(S3UploadManager::uploadListPath("elsewhere"), pending));
    sparse("_cam_z_new.mkv", 700 * MiB);
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("_cam_a_pending.mkv"));
    EXPECT_TRUE(exists("_cam_z_new.mkv"));
}

// Oldest change time first; equal times in byte order of the names.
TEST_F(CacheSweep, OrderIsChangeTimeThenName)
{
    nx_spl::Storage* storage = create("archive");
    ASSERT_NE(storage, nullptr);
    afterFiveSeconds();
    factory->checkStorageCache(0);

    // Made within one second (tried again when a second boundary fell
    // between them): the name decides.
    struct stat first {}, second {};
    for (int attempt = 0; attempt < 5; ++attempt) {
        sparse("b.mkv", 600 * MiB);
        sparse("a.mkv", 600 * MiB);
        ASSERT_EQ(::stat(path("b.mkv").c_str(), &first), 0);
        ASSERT_EQ(::stat(path("a.mkv").c_str(), &second), 0);
        if (first.st_ctime == second.st_ctime) break;
    }
    ASSERT_EQ(first.st_ctime, second.st_ctime);
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("a.mkv"));
    EXPECT_TRUE(exists("b.mkv"));

    // A later change time goes later, whatever the name; the modification
    // time plays no part.
    while (::time(nullptr) <= first.st_ctime) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sparse("0.mkv", 600 * MiB, first.st_ctime - 1000);
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("b.mkv"));
    EXPECT_TRUE(exists("0.mkv"));
}

// A download cut short by the end of the process leaves its temporary file;
// the sweep removes such files, under the limit too, but never one a device
// is still filling.
TEST_F(CacheSweep, LeftoverDownloadsGoUnlessADeviceOwnsThem)
{
    LogCapture capture;
    nx_spl::Storage* storage = create("archive");
    ASSERT_NE(storage, nullptr);
    afterFiveSeconds();
    sparse(".download_0123456789abcdef", 5 * MiB);
    const std::string claimed = path(".download_fedcba9876543210");
    writeFile(claimed, "part");
    DownloadFiles::claim(claimed);
    sparse("_cam_kept.mkv", 5 * MiB);

    factory->checkStorageCache(0);
    EXPECT_FALSE(exists(".download_0123456789abcdef"));
    EXPECT_TRUE(File::access(claimed));
    EXPECT_TRUE(exists("_cam_kept.mkv"));
    EXPECT_TRUE(
        capture.contains("S3StorageFactory::checkStorageCache remove leftover download:.download_0123456789abcdef"));
    DownloadFiles::release(claimed);
    factory->checkStorageCache(0);
    EXPECT_FALSE(File::access(claimed));

    // A device whose download stopped part-way keeps its temporary file
    // until it goes, and removes that file itself. The storage's open hands
    // no such device out (it fails with code 8 and leaves nothing behind),
    // so the device is made here as open makes it.
    fake->putObject("archive", "cam/cut.mkv", std::string(5 * MiB, 'x'));
    S3FakeClient::Fault fault;
    fault.op = S3Op::GetObject;
    fault.onCall = fake->callCount(S3Op::GetObject) + 2;
    fake->addFault(fault);
    int code = -1;
    EXPECT_EQ(storage->open("/cam/cut.mkv", kRead, &code), nullptr);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    {
        Directory listing(dir);
        Dirent entry;
        while (listing.read(entry)) EXPECT_FALSE(DownloadFiles::isDownloadName(entry.name)) << entry.name;
    }
    fault.onCall = fake->callCount(S3Op::GetObject) + 2;
    fake->addFault(fault);
    nx_spl::IODevice* device =
        new S3IODevice(fake, "archive", "/cam/cut.mkv", kRead, nullptr, S3IODevice::StorageCallback());
    EXPECT_FALSE(static_cast<S3IODevice*>(device)->complete());
    EXPECT_FALSE(exists("_cam_cut.mkv"));
    std::vector<std::string> temporaries;
    {
        Directory listing(dir);
        Dirent entry;
        while (listing.read(entry)) {
            if (DownloadFiles::isDownloadName(entry.name)) temporaries.push_back(entry.fullPath);
        }
    }
    ASSERT_EQ(temporaries.size(), 1u);
    factory->checkStorageCache(0);
    for (const std::string& temporary : temporaries) EXPECT_TRUE(File::access(temporary)) << temporary;
    EXPECT_EQ(device->releaseRef(), 0);
    for (const std::string& temporary : temporaries) EXPECT_FALSE(File::access(temporary)) << temporary;
}

// Two storages: the second pass gives up a file queued in one of them; only
// that one's index and free space change. A file whose upload has finished
// is not in use, and its going changes nothing in either storage.
TEST_F(CacheSweep, DropInOneStorageLeavesTheOtherUnchanged)
{
    nx_spl::Storage* archive = create("archive");
    nx_spl::Storage* second = create("second");
    ASSERT_NE(archive, nullptr);
    ASSERT_NE(second, nullptr);
    blockQueue(archive, "/a/info.txt");
    blockQueue(second, "/b/info.txt");
    // Queued in this order, and in name order too, in case both changed
    // within one second.
    queueRecording(second, "/b/r.mkv", "/b/r_60000.mkv", 700 * MiB);
    queueRecording(archive, "/c/r.mkv", "/c/r_60000.mkv", 500 * MiB);
    afterFiveSeconds();
    const uint64_t archiveFree = archive->getFreeSpace(nullptr);
    const uint64_t secondFree = second->getFreeSpace(nullptr);

    // 1200 MiB, both queued: the older one, queued in the second storage
    // (asked after the first), goes.
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("_b_r_60000.mkv"));
    EXPECT_TRUE(exists("_c_r_60000.mkv"));
    EXPECT_EQ(second->getFreeSpace(nullptr), secondFree + 700 * MiB);
    EXPECT_EQ(archive->getFreeSpace(nullptr), archiveFree);
    EXPECT_EQ(row("second", "b/r_60000.mkv"), "1|734003200\n");
    EXPECT_EQ(row("archive", "c/r_60000.mkv"), "0|524288000\n");

    // Now one queued in the first storage.
    sparse("filler.bin", 600 * MiB);
    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("_c_r_60000.mkv"));
    EXPECT_EQ(archive->getFreeSpace(nullptr), archiveFree + 500 * MiB);
    EXPECT_EQ(second->getFreeSpace(nullptr), secondFree + 700 * MiB);
    EXPECT_EQ(row("archive", "c/r_60000.mkv"), "1|524288000\n");
    File::remove(path("filler.bin"));

    // A finished upload still at the front of its queue: the object is in
    // the bucket, so the file may go and nothing is taken out.
    fake->holdAsync(false);
    fake->releaseAllHeld();
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    ASSERT_TRUE(fake->hasObject("archive", "a/info.txt"));
    const std::string done = S3UploadManager::cachePathOf("/a/info.txt");
    const uint64_t archiveNow = archive->getFreeSpace(nullptr);
    const uint64_t secondNow = second->getFreeSpace(nullptr);
    EXPECT_FALSE(factory->checkFileUsing(done, true));
    EXPECT_EQ(archive->getFreeSpace(nullptr), archiveNow);
    EXPECT_EQ(second->getFreeSpace(nullptr), secondNow);
    EXPECT_EQ(row("archive", "a/info.txt"), "0|16\n");
}

// A recording dropped before its rename was never indexed nor counted: the
// free space stays, the counted one behind it keeps its row.
TEST_F(CacheSweep, DroppedUnrenamedRecordingLeavesTheUsedSize)
{
    nx_spl::Storage* storage = create("archive");
    ASSERT_NE(storage, nullptr);
    blockQueue(storage, "/u/info.txt");
    put(storage, "/u/a.mkv", "recording");
    ASSERT_EQ(::truncate(path("_u_a.mkv").c_str(), static_cast<off_t>(500 * MiB)), 0);
    queueRecording(storage, "/u/z.mkv", "/u/z_60000.mkv", 300 * MiB);
    sparse("filler.bin", 300 * MiB);
    afterFiveSeconds();
    const uint64_t free = storage->getFreeSpace(nullptr);

    factory->checkStorageCache(0);
    EXPECT_FALSE(exists("_u_a.mkv"));
    EXPECT_TRUE(exists("_u_z_60000.mkv"));
    EXPECT_EQ(storage->getFreeSpace(nullptr), free);
    EXPECT_EQ(row("archive", "u/a.mkv"), "");
    EXPECT_EQ(row("archive", "u/z_60000.mkv"), "0|314572800\n");
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath("archive")).find("a.mkv"), std::string::npos);
}

// The factory's tick sends a queue's first request holding no lock: while
// the store takes its time to answer, storages are still created. (The
// factory's own timer may be the one sending; either way the upload exists
// only once the delayed answer came.)
TEST_F(CacheSweep, TickSendsWithoutHoldingTheStorageList)
{
    nx_spl::Storage* archive = create("archive");
    ASSERT_NE(archive, nullptr);
    afterFiveSeconds();
    fake->setDelay(S3Op::CreateMultipartUpload, std::chrono::milliseconds(3000));
    put(archive, "/hi/info.txt", "to upload");

    std::thread tick([&] { factory->checkStorageCache(0); });
    // The request has been made (the fake logs it before its delay).
    ASSERT_TRUE(TestSupport::eventually([&] { return fake->callCount(S3Op::CreateMultipartUpload) != 0; }));
    ASSERT_EQ(fake->callCount(S3Op::CreateMultipartUpload), 1);

    nx_spl::Storage* second = create("second");
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(factory->storageCount(), 2u);
    EXPECT_EQ(fake->openUploads(), 0u) << "creating a storage waited for the upload's request";
    tick.join();
    fake->setDelay(S3Op::CreateMultipartUpload, std::chrono::milliseconds(0));
}
