// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The bucket storage over the in-memory S3 store: devices, listings, removal,
// renames and the used size, without the factory (nothing uploads unless a
// test drives the queue).
#include "PluginPaths.h"
#include "S3CacheManager.h"
#include "S3FileIter.h"
#include "S3Storage.h"
#include "S3UploadManager.h"
#include "StoragePluginInterface.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Eventually.h"
#include "FirstListing.h"
#include "HeldUploadsEnvironment.h"
#include "LogCapture.h"
#include "PluginWorkDir.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using TestSupport::randomBytes;
using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const char kBucket[] = "archive";
const char kUrl[] = "https://key:secret@127.0.0.1:9000/archive";
const uint64_t MiB = 1ULL << 20;
const uint64_t kTotal = 1ULL << 30;
const int kRead = nx_spl::io::ReadAccess;
const int kWrite = nx_spl::io::WriteAccess;

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TestSupport::HeldUploadsEnvironment);

// One entry of a listing as the server sees it.
struct Entry {
    std::string url;
    uint64_t size;
    int type;
    bool operator==(const Entry& other) const
    {
        return url == other.url && size == other.size && type == other.type;
    }
};

std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "{" << entry.url << " " << entry.size << " " << entry.type << "}";
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        File::removeDirectory(GetCacheDir());
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket(kBucket);
    }
    void TearDown() override
    {
        if (storage) storage->releaseRef();
        storage = nullptr;
    }

    void create()
    {
        storage = new S3Storage(kUrl, kBucket, kTotal, fake);
        ASSERT_EQ(storage->isAvailable(), 1);
    }

    // Writes data through a device of mode and releases it.
    void put(const std::string& url, const std::string& data, int mode = kWrite)
    {
        int code = -1;
        nx_spl::IODevice* device = storage->open(url.c_str(), mode, &code);
        ASSERT_NE(device, nullptr) << url;
        ASSERT_EQ(code, 0);
        for (size_t done = 0; done < data.size();) {
            const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 65536));
            const uint32_t written = device->write(data.data() + done, piece, &code);
            ASSERT_EQ(written, piece);
            done += written;
        }
        EXPECT_EQ(device->releaseRef(), 0);
    }

    std::vector<Entry> list(const std::string& dir)
    {
        std::vector<Entry> out;
        int code = -1;
        nx_spl::FileInfoIterator* iterator = storage->getFileIterator(dir.c_str(), &code);
        EXPECT_EQ(code, 0) << dir;
        if (!iterator) return out;
        while (nx_spl::FileInfo* info = iterator->next(&code)) out.push_back(Entry{info->url, info->size, info->type});
        EXPECT_EQ(iterator->releaseRef(), 0);
        return out;
    }

    // Free space; over a new index the storage's first listing of the
    // bucket runs first, as the storage answers code 3 until then.
    uint64_t freeSpace()
    {
        int code = -1;
        uint64_t space = storage->getFreeSpace(&code);
        if (code == nx_spl::error::SpaceInfoNotAvailable) {
            TestSupport::runFirstListing(storage);
            space = storage->getFreeSpace(&code);
        }
        EXPECT_EQ(code, 0);
        return space;
    }

    // Requests of op since the last clearRequests.
    int count(S3Op op)
    {
        int n = 0;
        for (const S3FakeClient::Request& request : fake->requests()) n += request.op == op ? 1 : 0;
        return n;
    }

    bool queued(const std::string& url)
    {
        return storage->checkFileUsing(S3UploadManager::cachePathOf(url), false);
    }

    std::shared_ptr<S3FakeClient> fake;
    S3Storage* storage = nullptr;
};

TEST_F(Storage, WrittenFileIsCachedIndexedAndQueued)
{
    create();
    LogCapture logs;
    const std::string data = randomBytes(3 * MiB, 1);
    put("/hi/cam1/info.txt", data);

    const std::string cache = GetCacheFile("_hi_cam1_info.txt");
    EXPECT_TRUE(readFile(cache) == data);
    EXPECT_EQ(freeSpace(), kTotal - data.size());
    EXPECT_EQ(storage->usedBytes(), data.size());
    EXPECT_EQ(list("/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/info.txt", data.size(), 0}}));
    EXPECT_TRUE(queued("/hi/cam1/info.txt"));
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)),
              "[{\"bucket\":\"archive\",\"cloudPath\":\"/hi/cam1/info.txt\",\"length\":\"3145728\","
              "\"localPath\":\"" + cache + "\"}]");
    // The store saw nothing but the bucket check, the device's HEAD and the
    // new index's first listing.
    for (const S3FakeClient::Request& request : fake->requests()) {
        EXPECT_TRUE(request.op == S3Op::ListBuckets || request.op == S3Op::HeadObject ||
                    request.op == S3Op::ListObjectsV2)
            << s3OpName(request.op);
    }
    // The row as SQLite holds it.
    EXPECT_EQ(TestSupport::sqliteQuery(GetCacheFile("archive_cache.db"), "SELECT key, deleted, size FROM objects"),
              "hi/cam1/info.txt|0|3145728\n");

    EXPECT_EQ(
        logs.count("S3IODevice::S3IODevice: url:_hi_cam1_info.txt mode:4 openCnt:1 freeSize:1.00GB(1073741824)"), 1);
    EXPECT_EQ(logs.count("S3IODevice::~S3IODevice: url:_hi_cam1_info.txt mode:4 size:3145728 pos:3145728 operCnt:48 "
                         "readCnt:0 writeCnt:3145728 openCnt:0 freeSize:1.00GB(1070596096)"), 1);
    EXPECT_EQ(logs.count("S3Storage::getFileIterator dir:hi/cam1/ sub dirs:0 objects:1"), 1);
    EXPECT_EQ(logs.count("S3FileIter url[1]:/hi/cam1/info.txt"), 1);
    EXPECT_EQ(logs.count("S3FileIter url[1] free"), 1);
}

TEST_F(Storage, RecordingIsIndexedWhenRenamed)
{
    create();
    LogCapture logs;
    const std::string data = randomBytes(MiB, 2);
    put("/hi/cam1/1700000000000.mkv", data);
    // Not indexed, not counted under its temporary name.
    EXPECT_TRUE(list("/hi/cam1").empty());
    EXPECT_EQ(freeSpace(), kTotal);

    int code = -1;
    storage->renameFile("/hi/cam1/1700000000000.mkv", "/hi/cam1/1700000000000_60000.mkv", &code);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(File::access(GetCacheFile("_hi_cam1_1700000000000.mkv")));
    EXPECT_TRUE(readFile(GetCacheFile("_hi_cam1_1700000000000_60000.mkv")) == data);
    EXPECT_EQ(list("/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/1700000000000_60000.mkv", MiB, 0}}));
    EXPECT_EQ(freeSpace(), kTotal - MiB);
    EXPECT_TRUE(queued("/hi/cam1/1700000000000_60000.mkv"));
    EXPECT_FALSE(queued("/hi/cam1/1700000000000.mkv"));
    EXPECT_EQ(logs.count("S3Storage::renameFile /hi/cam1/1700000000000.mkv -> /hi/cam1/1700000000000_60000.mkv"), 1);
}

TEST_F(Storage, RenameOfAnIndexedFileMovesItsRow)
{
    create();
    put("/a/x.tmp", "0123456789");
    EXPECT_EQ(freeSpace(), kTotal - 10);
    int code = -1;
    storage->renameFile("/a/x.tmp", "/a/y.txt", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(list("/a"), (std::vector<Entry>{{"/a/y.txt", 10, 0}}));
    EXPECT_EQ(freeSpace(), kTotal - 10);

    // Also when the new name is a recording's: counted once.
    storage->renameFile("/a/y.txt", "/a/z_1.mkv", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(list("/a"), (std::vector<Entry>{{"/a/z_1.mkv", 10, 0}}));
    EXPECT_EQ(freeSpace(), kTotal - 10);
}

TEST_F(Storage, RefusedRenamesChangeNothing)
{
    create();
    put("/r/1.mkv", "recording");
    put("/r/info.txt", "information");
    const std::string list0 = readFile(S3UploadManager::uploadListPath(kBucket));
    const uint64_t free0 = freeSpace();
    const std::vector<Entry> rows0 = list("/r");

    // The new name's cache copy cannot take the file: a folder stands there.
    ASSERT_TRUE(File::makeDirectory(GetCacheFile("_r_2.mkv")));
    // A device is open on another new name.
    int code = -1;
    nx_spl::IODevice* open = storage->open("/r/3.mkv", kRead, &code);
    ASSERT_NE(open, nullptr);

    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"/r/1.mkv", "/r/2.mkv"},     // the move fails
        {"/r/1.mkv", "/r/3.mkv"},     // the target is open
        {"/r/nope.mkv", "/r/4.mkv"},  // not queued
        {"/r/1.mkv", "r/5.mkv"},      // bad new path
        {"/r/1.mkv", "/r/../5.mkv"},  // bad new path
    };
    for (const auto& c : cases) {
        code = -1;
        storage->renameFile(c.from, c.to, &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << c.from << " -> " << c.to;
    }
    open->releaseRef();

    // Nothing lost: the cache copy, the queued item, its entry, the index
    // and the used size are as before.
    EXPECT_EQ(readFile(GetCacheFile("_r_1.mkv")), "recording");
    EXPECT_TRUE(queued("/r/1.mkv"));
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)), list0);
    EXPECT_EQ(freeSpace(), free0);
    EXPECT_EQ(list("/r"), rows0);

    // Once the upload starts, a rename is refused as well.
    fake->holdAsync(true);
    fake->setMinPartSize(1);
    storage->renameFile("/r/1.mkv", "/r/1_60000.mkv", &code);
    ASSERT_EQ(code, 0);
    std::thread tick([this] { storage->checkUpload(); });
    ASSERT_TRUE(TestSupport::eventually([&] { return fake->heldCount() != 0; }));
    storage->renameFile("/r/1_60000.mkv", "/r/1_70000.mkv", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    fake->holdAsync(false);
    fake->releaseAllHeld();
    tick.join();
}

TEST_F(Storage, ReadDownloadsAMissingCacheCopy)
{
    const std::string data = randomBytes(5 * MiB + 7, 3);
    fake->putObject(kBucket, "hi/cam1/video.bin", data);
    create();
    fake->clearRequests();

    int code = -1;
    nx_spl::IODevice* device = storage->open("/hi/cam1/video.bin", kRead, &code);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(count(S3Op::HeadObject), 1);
    EXPECT_EQ(count(S3Op::GetObject), 3);
    EXPECT_EQ(device->size(&code), data.size());
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(device->read(&back[0], static_cast<uint32_t>(back.size()), &code), data.size());
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(device->seek(data.size(), &code), 1);
    EXPECT_EQ(device->seek(data.size() + 1, &code), 0);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    // Open: the cache sweep leaves it alone.
    EXPECT_TRUE(storage->checkFileUsing(GetCacheFile("_hi_cam1_video.bin"), true));
    device->releaseRef();
    EXPECT_FALSE(storage->checkFileUsing(GetCacheFile("_hi_cam1_video.bin"), false));
    EXPECT_TRUE(readFile(GetCacheFile("_hi_cam1_video.bin")) == data);
    // Read only: not queued, nor indexed when it was read; the new index's
    // first listing finds the object in the bucket and counts it. On a slow
    // machine the storage's own first listing may already have run.
    const std::vector<Entry> beforeListing = list("/hi/cam1");
    int spaceCode = -1;
    storage->getFreeSpace(&spaceCode);
    if (spaceCode == nx_spl::error::SpaceInfoNotAvailable) {
        EXPECT_TRUE(beforeListing.empty());
    }
    EXPECT_EQ(freeSpace(), kTotal - data.size());
    EXPECT_EQ(list("/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/video.bin", data.size(), 0}}));
}

TEST_F(Storage, MissingObjectOpensEmpty)
{
    create();
    int code = -1;
    nx_spl::IODevice* device = storage->open("/nope.txt", kRead, &code);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(device->size(&code), 0u);
    char buffer[8];
    EXPECT_EQ(device->read(buffer, sizeof(buffer), &code), 0u);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    device->releaseRef();
    EXPECT_FALSE(File::access(GetCacheFile("_nope.txt")));
    EXPECT_EQ(storage->fileExists("/nope.txt", &code), 0);
    EXPECT_EQ(code, 0);
}

TEST_F(Storage, OpensAreCountedPerPath)
{
    create();
    writeFile(GetCacheFile("_two.txt"), "two");
    const std::string cache = GetCacheFile("_two.txt");
    nx_spl::IODevice* first = storage->open("/two.txt", kRead, nullptr);
    nx_spl::IODevice* second = storage->open("/two.txt", kRead, nullptr);
    EXPECT_TRUE(storage->checkFileUsing(cache, false));
    first->releaseRef();
    // The second device still has it.
    EXPECT_TRUE(storage->checkFileUsing(cache, false));
    second->releaseRef();
    EXPECT_FALSE(storage->checkFileUsing(cache, false));
}

TEST_F(Storage, ListingsAndExistence)
{
    fake->putObject(kBucket, "remote/only.bin", "remote bytes");
    create();
    put("/hi/cam1/2024/a.txt", std::string(10, 'a'));
    put("/hi/cam1/2024/b.txt", std::string(20, 'b'));
    put("/hi/cam2/c.txt", std::string(5, 'c'));
    put("/top.txt", std::string(7, 't'));

    EXPECT_EQ(list(""), (std::vector<Entry>{{"/hi", 0, 1}, {"/top.txt", 7, 0}}));
    EXPECT_EQ(list("/hi"), (std::vector<Entry>{{"/hi/cam1", 0, 1}, {"/hi/cam2", 0, 1}}));
    EXPECT_EQ(list("/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/2024", 0, 1}}));
    EXPECT_EQ(list("/hi/cam1/2024"),
              (std::vector<Entry>{{"/hi/cam1/2024/a.txt", 10, 0}, {"/hi/cam1/2024/b.txt", 20, 0}}));
    // "/" is the prefix "/", under which no key lies.
    EXPECT_TRUE(list("/").empty());
    EXPECT_TRUE(list("/zz").empty());

    const struct {
        const char* dir;
        int exists;
    } dirs[] = {{"", 1}, {"/hi", 1}, {"/hi/cam1/2024", 1}, {"/hi/cam", 0}, {"/zz", 0}, {"/", 0}, {"/top.txt", 0}};
    for (const auto& d : dirs) {
        int code = -1;
        EXPECT_EQ(storage->dirExists(d.dir, &code), d.exists) << d.dir;
        EXPECT_EQ(code, 0);
    }

    // Files: from the cache folder, else from the store.
    int code = -1;
    fake->clearRequests();
    EXPECT_EQ(storage->fileExists("/top.txt", &code), 1);
    EXPECT_EQ(storage->fileSize("/top.txt", &code), 7u);
    EXPECT_EQ(count(S3Op::HeadObject), 0);
    EXPECT_EQ(storage->fileExists("/remote/only.bin", &code), 1);
    EXPECT_EQ(storage->fileSize("/remote/only.bin", &code), 12u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(count(S3Op::HeadObject), 2);
    EXPECT_EQ(storage->fileExists("/remote/none.bin", &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->fileSize("/remote/none.bin", &code), 0u);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
}

TEST_F(Storage, RemoveFile)
{
    create();
    LogCapture logs;
    const std::string data = randomBytes(2 * MiB, 4);
    put("/hi/cam1/info.txt", data);
    put("/hi/cam1/kept.txt", "kept");
    // As if the queue had uploaded them.
    fake->putObject(kBucket, "hi/cam1/info.txt", data);
    fake->putObject(kBucket, "hi/cam1/kept.txt", "kept");

    // The store refuses: the object, the cache copy, the row and the used
    // size stay.
    fake->failNext(S3Op::DeleteObject, 403, "AccessDenied");
    int code = -1;
    storage->removeFile("/hi/cam1/kept.txt", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_TRUE(fake->hasObject(kBucket, "hi/cam1/kept.txt"));
    EXPECT_TRUE(File::access(GetCacheFile("_hi_cam1_kept.txt")));
    EXPECT_EQ(list("/hi/cam1").size(), 2u);
    EXPECT_EQ(freeSpace(), kTotal - data.size() - 4);
    // Still queued, with its list entry: the upload is not lost.
    EXPECT_TRUE(queued("/hi/cam1/kept.txt"));
    EXPECT_NE(readFile(S3UploadManager::uploadListPath(kBucket)).find("kept.txt"), std::string::npos);

    storage->removeFile("/hi/cam1/info.txt", &code);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fake->hasObject(kBucket, "hi/cam1/info.txt"));
    EXPECT_FALSE(File::access(GetCacheFile("_hi_cam1_info.txt")));
    EXPECT_FALSE(queued("/hi/cam1/info.txt"));
    EXPECT_EQ(list("/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/kept.txt", 4, 0}}));
    EXPECT_EQ(freeSpace(), kTotal - 4);
    EXPECT_EQ(TestSupport::sqliteQuery(GetCacheFile("archive_cache.db"),
                                       "SELECT key, deleted, size FROM objects ORDER BY key"),
              "hi/cam1/info.txt|1|2097152\nhi/cam1/kept.txt|0|4\n");
    // The queued upload went with the file, and its list entry.
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)).find("info.txt"), std::string::npos);

    storage->removeFile("/hi/cam1/kept.txt", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->dirExists("/hi", &code), 0);
    EXPECT_EQ(freeSpace(), kTotal);
    EXPECT_EQ(logs.count("S3Storage::removeFile url:/hi/cam1/kept.txt err[AccessDenied]:injected failure"), 1);
    EXPECT_EQ(
        logs.count("S3Storage::removeFile /hi/cam1/info.txt isRemove:1 freeSize:" + std::to_string(kTotal - 4)), 1);
}

// Rows written behind the storage's back, as a re-listing would leave them.
void seedIndex(const std::vector<ObjectInfo>& rows)
{
    S3CacheManager index(GetCacheFile(std::string(kBucket) + "_cache.db"), nullptr, kBucket);
    ASSERT_TRUE(index.updateCache(rows));
}

TEST_F(Storage, RemoveDirDeletesInBatches)
{
    std::vector<ObjectInfo> rows;
    uint64_t bulkBytes = 0;
    for (int i = 0; i < 2500; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "bulk/k%04d.bin", i);
        rows.push_back(ObjectInfo{key, static_cast<uint64_t>(100 + i)});
        bulkBytes += 100 + i;
    }
    for (const char* key : {"bulk/sub/1.bin", "bulk/sub/2.bin", "bulk/sub/deeper/3.bin"}) {
        rows.push_back(ObjectInfo{key, 1000});
        bulkBytes += 1000;
    }
    rows.push_back(ObjectInfo{"keep/x.bin", 77});
    for (const ObjectInfo& row : rows) fake->putObject(kBucket, row.key, "x");
    seedIndex(rows);

    create();
    EXPECT_EQ(storage->usedBytes(), bulkBytes + 77);
    LogCapture logs;
    fake->clearRequests();
    int code = -1;
    storage->removeDir("/bulk", &code);
    EXPECT_EQ(code, 0);

    std::vector<size_t> batches;
    std::vector<std::string> firstKeys;
    for (const S3FakeClient::Request& request : fake->requests()) {
        if (request.op != S3Op::DeleteObjects) continue;
        batches.push_back(request.keys.size());
        firstKeys.push_back(request.keys.front());
    }
    // Deepest folders first, then 1000, 1000 and 500 keys.
    EXPECT_EQ(batches, (std::vector<size_t>{1, 2, 1000, 1000, 500}));
    EXPECT_EQ(firstKeys, (std::vector<std::string>{"bulk/sub/deeper/3.bin", "bulk/sub/1.bin", "bulk/k0000.bin",
                                                   "bulk/k1000.bin", "bulk/k2000.bin"}));
    EXPECT_EQ(fake->keys(kBucket), std::vector<std::string>{"keep/x.bin"});
    EXPECT_EQ(storage->dirExists("/bulk", &code), 0);
    EXPECT_EQ(list(""), (std::vector<Entry>{{"/keep", 0, 1}}));
    EXPECT_EQ(storage->usedBytes(), 77u);
    EXPECT_EQ(logs.count("S3Storage::removeDir sub dir:bulk/sub/"), 1);
    EXPECT_EQ(logs.count("S3Storage::removeDir /bulk freeSize:" + std::to_string(kTotal - 77)), 1);
}

TEST_F(Storage, RemoveDirKeepsWhatTheStoreKept)
{
    std::vector<ObjectInfo> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(ObjectInfo{"d/" + std::to_string(i) + ".bin", 10});
    rows.push_back(ObjectInfo{"e/1.bin", 10});
    rows.push_back(ObjectInfo{"e/2.bin", 10});
    for (const ObjectInfo& row : rows) fake->putObject(kBucket, row.key, "x");
    seedIndex(rows);
    create();
    LogCapture logs;

    // One key the store does not delete: it stays listed and counted, and
    // the folder is not gone.
    fake->failDeleteOfKey("d/3.bin");
    int code = -1;
    storage->removeDir("/d", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_EQ(list("/d"), (std::vector<Entry>{{"/d/3.bin", 10, 0}}));
    EXPECT_EQ(fake->keys(kBucket), (std::vector<std::string>{"d/3.bin", "e/1.bin", "e/2.bin"}));
    EXPECT_EQ(storage->usedBytes(), 30u);
    EXPECT_EQ(logs.count("S3Storage::removeDir DeleteObjects:d/ key:d/3.bin err[AccessDenied]:injected failure"), 1);

    // A batch the store refuses: nothing is marked or subtracted.
    fake->failNext(S3Op::DeleteObjects, 500, "InternalError");
    storage->removeDir("/e", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_EQ(list("/e").size(), 2u);
    EXPECT_EQ(storage->usedBytes(), 30u);
    EXPECT_EQ(logs.count("S3Storage::removeDir DeleteObjects:e/ err[InternalError]:injected failure"), 1);
}

// removeDir lets go of a file only once its object is deleted: then its
// cache copy (open or not), queued upload and list entry go as removeFile's
// do; a file whose key the store kept, or whose batch failed, keeps all.
TEST_F(Storage, RemoveDirTakesCacheCopiesOfWhatItDeleted)
{
    create();
    const std::vector<std::string> paths = {"/d/1.txt", "/d/2.txt", "/d/sub/3.txt", "/e/4.txt"};
    for (const std::string& path : paths) put(path, "data of " + path);
    for (const std::string& path : paths) fake->putObject(kBucket, path.substr(1), "data of " + path);
    int code = -1;
    nx_spl::IODevice* reader = storage->open("/d/1.txt", kRead, &code);
    ASSERT_NE(reader, nullptr);

    fake->failDeleteOfKey("d/2.txt");
    storage->removeDir("/d", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    char byte;
    EXPECT_EQ(reader->read(&byte, 1, &code), 0u);
    reader->releaseRef();
    const std::string entries = readFile(S3UploadManager::uploadListPath(kBucket));
    for (const std::string& path : paths) {
        const bool kept = path == "/d/2.txt" || path == "/e/4.txt";
        SCOPED_TRACE(path);
        EXPECT_EQ(File::access(S3UploadManager::cachePathOf(path)), kept);
        EXPECT_EQ(storage->fileExists(path.c_str(), &code), kept ? 1 : 0);
        EXPECT_EQ(queued(path), kept);
        EXPECT_EQ(entries.find("\"" + path + "\"") != std::string::npos, kept) << entries;
    }
    EXPECT_EQ(list("/d"), (std::vector<Entry>{{"/d/2.txt", 16, 0}}));
    EXPECT_EQ(freeSpace(), kTotal - 16 - 16);

    // A failed batch: nothing of the file changes.
    fake->clearFaults();
    fake->failNext(S3Op::DeleteObjects, 503, "SlowDown");
    storage->removeDir("/d", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_TRUE(File::access(S3UploadManager::cachePathOf("/d/2.txt")));
    EXPECT_TRUE(queued("/d/2.txt"));
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)), entries);

    storage->removeDir("/d", &code);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(File::access(S3UploadManager::cachePathOf("/d/2.txt")));
    EXPECT_FALSE(queued("/d/2.txt"));
    EXPECT_EQ(fake->keys(kBucket), std::vector<std::string>{"e/4.txt"});
}

// While the object's delete is on its way no upload of the file starts, and
// a delete the store refuses leaves the upload to go ahead; once a delete
// has succeeded no upload brings the object back.
TEST_F(Storage, UploadWaitsForTheDeleteAndFollowsItsOutcome)
{
    create();
    const std::string data = randomBytes(64 * 1024, 11);
    put("/w/x.bin", data);
    fake->setDelay(S3Op::DeleteObject, std::chrono::milliseconds(300));
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        if (refused) fake->failNext(S3Op::DeleteObject, 500, "InternalError");
        fake->clearRequests();
        int code = -1;
        std::thread remover([&] { storage->removeFile("/w/x.bin", &code); });
        ASSERT_TRUE(TestSupport::eventually([&] { return count(S3Op::DeleteObject) > 0; }));
        storage->checkUpload();
        EXPECT_EQ(count(S3Op::CreateMultipartUpload), 0);
        remover.join();
        EXPECT_EQ(code, refused ? nx_spl::error::UnknownError : 0);
        EXPECT_EQ(queued("/w/x.bin"), refused);
        for (int i = 0; i < 3; ++i) {
            storage->checkUpload();
            ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
        }
        EXPECT_EQ(fake->objectData(kBucket, "w/x.bin"), refused ? data : std::string());
        if (refused) {
            // Uploaded: the object and the entry's removal were what the
            // refused delete left to happen.
            EXPECT_EQ(count(S3Op::CreateMultipartUpload), 1);
            EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)), "[]");
        }
    }
    EXPECT_FALSE(File::access(S3UploadManager::cachePathOf("/w/x.bin")));
}

TEST_F(Storage, RemoveDirOfTheWholeBucket)
{
    seedIndex({{"a/1", 5}, {"b/c/2", 6}, {"3", 7}});
    for (const char* key : {"a/1", "b/c/2", "3"}) fake->putObject(kBucket, key, "x");
    create();
    int code = -1;
    // "/" addresses the prefix "/", which holds nothing.
    storage->removeDir("/", &code);
    EXPECT_EQ(fake->keys(kBucket).size(), 3u);
    storage->removeDir("", &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fake->keys(kBucket).empty());
    EXPECT_EQ(freeSpace(), kTotal);
}

TEST_F(Storage, BadPathsAreRefused)
{
    create();
    put("/good/file.txt", "good");
    const std::string db = GetCacheFile("archive_cache.db");
    const std::string listPath = S3UploadManager::uploadListPath(kBucket);
    const std::string list0 = readFile(listPath);
    fake->clearRequests();

    const std::vector<std::string> files = {
        "",                 "archive_cache.db", "archive_upload.json", "..", ".", "/..", "/.", "/a/../b",
        "/a/./b",           "/a/..",            "/",                   "/dir/", "x/y.txt", "/" + std::string(255, 'n'),
        "/a//b",            "//a",              "/a///b.txt",
    };
    for (const std::string& path : files) {
        int code = -1;
        EXPECT_EQ(storage->open(path.c_str(), kRead | kWrite, &code), nullptr) << path;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        code = -1;
        storage->removeFile(path.c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        code = -1;
        storage->renameFile("/good/file.txt", path.c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        code = -1;
        storage->renameFile(path.c_str(), "/good/other.txt", &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        code = -1;
        EXPECT_EQ(storage->fileExists(path.c_str(), &code), 0) << path;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        code = -1;
        EXPECT_EQ(storage->fileSize(path.c_str(), &code), 0u) << path;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
    }
    // The longest name that fits is served.
    int code = -1;
    nx_spl::IODevice* longest = storage->open(("/" + std::string(254, 'n')).c_str(), kRead, &code);
    ASSERT_NE(longest, nullptr);
    longest->releaseRef();
    EXPECT_EQ(storage->open(nullptr, kRead, &code), nullptr);
    EXPECT_EQ(code, nx_spl::error::UnknownError);

    for (const std::string dir : {"..", "/..", "/a/../b", "/./a", "x", "/a//b", "//a", "/a/", "//"}) {
        code = -1;
        EXPECT_EQ(storage->getFileIterator(dir.c_str(), &code), nullptr) << dir;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << dir;
        code = -1;
        EXPECT_EQ(storage->dirExists(dir.c_str(), &code), 0) << dir;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << dir;
        code = -1;
        storage->removeDir(dir.c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << dir;
    }

    // Nothing reached the store but the HEAD of the longest name; the index,
    // the upload list and the good file are intact.
    for (const S3FakeClient::Request& request : fake->requests()) {
        EXPECT_EQ(request.op, S3Op::HeadObject);
        EXPECT_EQ(request.key, std::string(254, 'n'));
    }
    EXPECT_EQ(TestSupport::sqliteQuery(db, "PRAGMA integrity_check; SELECT key, size FROM objects"),
              "ok\ngood/file.txt|4\n");
    EXPECT_EQ(readFile(listPath), list0);
    EXPECT_EQ(readFile(GetCacheFile("_good_file.txt")), "good");
    EXPECT_EQ(freeSpace(), kTotal - 4);
}

TEST_F(Storage, UnavailableStorage)
{
    create();
    put("/cached.txt", "cached");
    fake->failNext(S3Op::ListBuckets, 503, "ServiceUnavailable");
    ASSERT_EQ(storage->isAvailable(), 0);

    int code = -1;
    EXPECT_EQ(storage->open("/cached.txt", kRead, &code), nullptr);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    EXPECT_EQ(storage->getFileIterator("", &code), nullptr);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    EXPECT_EQ(storage->fileExists("/cached.txt", &code), 0);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    EXPECT_EQ(storage->dirExists("", &code), 0);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    storage->removeFile("/cached.txt", &code);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    storage->removeDir("", &code);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    // A cache copy still answers its size.
    EXPECT_EQ(storage->fileSize("/cached.txt", &code), 6u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->fileSize("/other.txt", &code), 0u);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
    EXPECT_TRUE(File::access(GetCacheFile("_cached.txt")));

    EXPECT_EQ(storage->isAvailable(), 1);
    EXPECT_NE(list("").size(), 0u);
}

TEST_F(Storage, DeviceOutlivesItsStorage)
{
    create();
    nx_spl::IODevice* device = storage->open("/late.txt", kWrite, nullptr);
    ASSERT_NE(device, nullptr);
    storage->releaseRef();
    storage = nullptr;
    // The storage is gone: the device still writes and still queues.
    EXPECT_EQ(device->write("late", 4, nullptr), 4u);
    EXPECT_EQ(device->releaseRef(), 0);
    EXPECT_EQ(readFile(GetCacheFile("_late.txt")), "late");
    EXPECT_NE(readFile(S3UploadManager::uploadListPath(kBucket)).find("\"cloudPath\":\"/late.txt\""),
              std::string::npos);
}

TEST_F(Storage, IteratorRecords)
{
    S3FileIter* empty = new S3FileIter({}, {});
    EXPECT_EQ(empty->next(nullptr), nullptr);
    EXPECT_EQ(empty->next(nullptr), nullptr);
    EXPECT_EQ(empty->releaseRef(), 0);

    S3FileIter* iterator = new S3FileIter({"a/b/", "a/c/"}, {{"a/x.mkv", 42}});
    EXPECT_EQ(iterator->queryInterface(nx_spl::IID_IODevice), nullptr);
    EXPECT_EQ(iterator->queryInterface(nx_spl::IID_FileInfoIterator),
              static_cast<nx_spl::FileInfoIterator*>(iterator));
    EXPECT_EQ(iterator->releaseRef(), 1);

    int code = -1;
    nx_spl::FileInfo* first = iterator->next(&code);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(code, 0);
    const char* firstText = first->url;
    EXPECT_STREQ(first->url, "/a/b");
    EXPECT_EQ(first->type, nx_spl::isDir);
    EXPECT_EQ(first->size, 0u);
    nx_spl::FileInfo* second = iterator->next(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->url, "/a/c");
    // The record and its text are the iterator's, overwritten by each call.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(firstText, "/a/c");
    nx_spl::FileInfo* third = iterator->next(&code);
    ASSERT_NE(third, nullptr);
    EXPECT_STREQ(third->url, "/a/x.mkv");
    EXPECT_EQ(third->type, nx_spl::isFile);
    EXPECT_EQ(third->size, 42u);
    EXPECT_EQ(iterator->next(&code), nullptr);
    EXPECT_EQ(iterator->next(&code), nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(iterator->releaseRef(), 0);
}

// Server threads writing, reading, listing and removing at once; the used
// size ends equal to the sum of the files left and the objects that were
// in the bucket.
TEST_F(Storage, ConcurrentDrive)
{
    const std::string remote = randomBytes(3 * MiB, 9);
    for (int i = 0; i < 3; ++i) fake->putObject(kBucket, "remote/" + std::to_string(i) + ".bin", remote);
    create();
    // The new index's first listing adds the objects that were in the
    // bucket. It runs now, not on the storage's own timer somewhere in the
    // drive (a slow run reaches its second tick), so the drive's own
    // counting is what the end checks.
    EXPECT_EQ(freeSpace(), kTotal - 3 * remote.size());

    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            const std::string block = randomBytes(64 * 1024, 100 + w);
            for (int f = 0; f < 12; ++f) {
                const std::string path = "/cam" + std::to_string(w) + "/" + std::to_string(f) + ".txt";
                int code = -1;
                nx_spl::IODevice* device = storage->open(path.c_str(), f % 2 ? kWrite : kRead | kWrite, &code);
                if (!device) {
                    failed = true;
                    return;
                }
                for (int b = 0; b <= f % 3; ++b) device->write(block.data(), block.size(), &code);
                device->releaseRef();
                // Every third file goes again.
                if (f % 3 == 2) storage->removeFile(path.c_str(), &code);
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            const std::string path = "/remote/" + std::to_string(r) + ".bin";
            for (int i = 0; i < 3; ++i) {
                nx_spl::IODevice* device = storage->open(path.c_str(), kRead, nullptr);
                if (!device) {
                    failed = true;
                    return;
                }
                std::string back(remote.size(), '\0');
                size_t done = 0;
                while (uint32_t got = device->read(&back[done], static_cast<uint32_t>(back.size() - done), nullptr))
                    done += got;
                if (done != remote.size() || back != remote) failed = true;
                device->releaseRef();
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            int code = -1;
            for (const char* dir : {"", "/cam0", "/cam1", "/remote"}) {
                nx_spl::FileInfoIterator* iterator = storage->getFileIterator(dir, &code);
                if (!iterator) continue;
                while (iterator->next(&code)) {
                }
                iterator->releaseRef();
            }
            storage->dirExists("/cam2", &code);
            storage->fileExists("/cam3/0.txt", &code);
            storage->getFreeSpace(&code);
            storage->checkFileUsing(GetCacheFile("_cam1_1.txt"), false);
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);

    uint64_t listed = 0;
    size_t files = 0;
    for (int w = 0; w < 4; ++w) {
        for (const Entry& entry : list("/cam" + std::to_string(w))) {
            listed += entry.size;
            ++files;
        }
    }
    EXPECT_EQ(files, 4u * 8u);
    EXPECT_EQ(storage->usedBytes(), listed + 3 * remote.size());
    EXPECT_EQ(freeSpace(), kTotal - listed - 3 * remote.size());
}

}  // namespace
