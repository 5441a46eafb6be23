// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The cached device over the in-memory S3 store: downloads into the cache
// folder, reads, writes, seeks and the hand-over to the upload queue.
#include "PluginPaths.h"
#include "S3IODevice.h"
#include "S3UploadManager.h"
#include "StoragePluginInterface.h"
#include "s3/S3FakeClient.h"

#include "Base/Directory.h"
#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using TestSupport::randomBytes;
using namespace Public::Base;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const char kBucket[] = "archive";
const uint64_t MiB = 1ULL << 20;
const int kRead = nx_spl::io::ReadAccess;
const int kWrite = nx_spl::io::WriteAccess;

class DeviceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        work.reset(new ScopedWorkDir);
        PluginPathsTest::setMountRoot(work->path() + "/no-mnt");
    }
    void TearDown() override
    {
        PluginPathsTest::setMountRoot(std::string());
        work.reset();
    }
    std::unique_ptr<ScopedWorkDir> work;
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// Names of the files in the cache folder, sorted.
std::vector<std::string> cacheFolder()
{
    std::vector<std::string> names;
    Directory dir(GetCacheDir());
    Dirent entry;
    while (dir.read(entry)) {
        if (entry.isFile == 1) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the storage side of a device sees.
struct CallbackLog {
    struct Call {
        std::string localPath;
        std::string url;
        uint64_t size;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    int openCount = 3;
    uint64_t freeBytes = 5 * MiB;

    S3IODevice::StorageCallback callback()
    {
        return S3IODevice::StorageCallback([this](const std::string& localPath, const std::string& url,
                                                  uint64_t& size) -> int {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(Call{localPath, url, size});
            size = freeBytes;
            return openCount;
        });
    }
};

class IODevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        File::removeDirectory(GetCacheDir());
        // Uploads start on the test's own ticks, not at a device's close.
        S3UploadManager::setStartAtCloseForTest(false);
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket(kBucket);
        queue = std::make_shared<S3UploadManager>(fake, kBucket);
    }
    void TearDown() override
    {
        queue.reset();
        // A part still in flight may hold the last reference to the client;
        // let it end here so the client's workers are joined, not left
        // running into the process's exit.
        fake->waitAsyncIdle(std::chrono::seconds(60));
        S3UploadManager::setStartAtCloseForTest(true);
    }

    S3IODevice* open(const std::string& url, int mode)
    {
        return new S3IODevice(fake, kBucket, url, mode, queue, log.callback());
    }

    // The ranges of the GetObject requests, "first-last" each.
    std::vector<std::string> ranges()
    {
        std::vector<std::string> out;
        for (const S3FakeClient::Request& request : fake->requests()) {
            if (request.op == S3Op::GetObject) {
                out.push_back(std::to_string(request.rangeFirst) + "-" + std::to_string(request.rangeLast));
            }
        }
        return out;
    }

    std::string readAll(S3IODevice* device)
    {
        std::string out;
        char buffer[65536];
        int code = -1;
        while (uint32_t got = device->read(buffer, sizeof(buffer), &code)) out.append(buffer, got);
        EXPECT_EQ(code, 0);
        return out;
    }

    std::shared_ptr<S3FakeClient> fake;
    std::shared_ptr<S3UploadManager> queue;
    CallbackLog log;
};

TEST_F(IODevice, CachePathFlattensTheArchivePath)
{
    const std::string dir = GetCacheDir();
    const struct {
        const char* url;
        const char* file;
    } cases[] = {
        {"/hi/cam1/info.txt", "_hi_cam1_info.txt"},
        {"/hi/cam1/2024/1.mkv", "_hi_cam1_2024_1.mkv"},
        {"/a/b/c.mkv", "_a_b_c.mkv"},
        // Different paths may meet in one cache name.
        {"/a/b_c.mkv", "_a_b_c.mkv"},
        {"/a_b/c.mkv", "_a_b_c.mkv"},
    };
    for (const auto& c : cases) {
        S3IODevice* device = open(c.url, kRead);
        EXPECT_EQ(device->localPath(), dir + "/" + c.file) << c.url;
        EXPECT_EQ(device->releaseRef(), 0);
    }
}

TEST_F(IODevice, DownloadUsesRangesOfTwoMiBPlusOne)
{
    const std::string data = randomBytes(5 * MiB, 1);
    fake->putObject(kBucket, "hi/cam1/big.bin", data);

    S3IODevice* device = open("/hi/cam1/big.bin", kRead);
    EXPECT_EQ(fake->callCount(S3Op::HeadObject), 1);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"0-2097152", "2097153-4194305", "4194306-5242880"}));
    for (const S3FakeClient::Request& request : fake->requests()) {
        if (request.op != S3Op::ListBuckets) {
            EXPECT_EQ(request.key, "hi/cam1/big.bin");
        }
    }
    EXPECT_TRUE(device->complete());
    EXPECT_EQ(device->size(nullptr), data.size());
    EXPECT_TRUE(readFile(device->localPath()) == data);
    // The download left nothing else behind.
    EXPECT_EQ(cacheFolder(), std::vector<std::string>{"_hi_cam1_big.bin"});

    EXPECT_TRUE(readAll(device) == data);
    EXPECT_EQ(device->releaseRef(), 0);
    // Read only: nothing reported, nothing queued.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].localPath, "");
    EXPECT_EQ(log.calls[0].url, "");
    EXPECT_EQ(log.calls[0].size, 0u);
    EXPECT_EQ(log.calls[1].localPath, GetCacheDir() + "/_hi_cam1_big.bin");
    EXPECT_EQ(log.calls[1].url, "/hi/cam1/big.bin");
    EXPECT_EQ(log.calls[1].size, 0u);
    EXPECT_EQ(queue->queueSize(), 0u);
}

TEST_F(IODevice, ObjectSizesAroundTheChunk)
{
    // Request counts: every full request brings 2097153 bytes.
    const struct {
        uint64_t size;
        size_t requests;
    } cases[] = {{1, 1}, {2097152, 1}, {2097153, 1}, {2097154, 2}, {2 * 2097153, 2}, {2 * 2097153 + 1, 3}};
    unsigned seed = 10;
    for (const auto& c : cases) {
        SetUp();
        const std::string data = randomBytes(c.size, ++seed);
        fake->putObject(kBucket, "x.bin", data);
        S3IODevice* device = open("/x.bin", kRead);
        EXPECT_EQ(ranges().size(), c.requests) << c.size;
        EXPECT_TRUE(readFile(device->localPath()) == data) << c.size;
        device->releaseRef();
    }
}

TEST_F(IODevice, EmptyObjectSendsNoGet)
{
    fake->putObject(kBucket, "empty.bin", "");
    S3IODevice* device = open("/empty.bin", kRead | kWrite);
    EXPECT_EQ(fake->callCount(S3Op::HeadObject), 1);
    EXPECT_EQ(fake->callCount(S3Op::GetObject), 0);
    EXPECT_TRUE(File::access(device->localPath()));
    EXPECT_EQ(File::getLength(device->localPath()), 0u);
    device->releaseRef();
    // Nothing written, nothing to upload.
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(log.calls.back().size, 0u);
}

TEST_F(IODevice, ExistingCacheCopySendsNoRequest)
{
    writeFile(GetCacheFile("_only_local.txt"), "local bytes");
    for (int mode : {kRead, kWrite}) {
        fake->clearRequests();
        S3IODevice* device = open("/only/local.txt", mode);
        EXPECT_TRUE(fake->requests().empty()) << mode;
        EXPECT_EQ(device->size(nullptr), 11u);
        int code = -1;
        EXPECT_EQ(device->seek(11, &code), 1);
        device->releaseRef();
        // Opened for writing with bytes found: queued although nothing was
        // written.
        EXPECT_EQ(queue->queueSize(), mode == kWrite ? 1u : 0u);
        EXPECT_EQ(log.calls.back().size, mode == kWrite ? 11u : 0u);
    }
}

TEST_F(IODevice, MissingObjectForReading)
{
    S3IODevice* device = open("/nope.txt", kRead);
    EXPECT_EQ(device->size(nullptr), 0u);
    char buffer[16];
    int code = -1;
    EXPECT_EQ(device->read(buffer, sizeof(buffer), &code), 0u);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_FALSE(File::access(device->localPath()));
    device->releaseRef();
    EXPECT_TRUE(cacheFolder().empty());
}

TEST_F(IODevice, MissingObjectForWritingMakesAnEmptyFile)
{
    S3IODevice* device = open("/new/file.txt", kWrite);
    EXPECT_TRUE(File::access(device->localPath()));
    EXPECT_EQ(device->size(nullptr), 0u);
    device->releaseRef();
    EXPECT_EQ(queue->queueSize(), 0u);
    EXPECT_EQ(log.calls.back().size, 0u);
    EXPECT_EQ(log.calls.back().url, "/new/file.txt");
}

TEST_F(IODevice, ModeBitsGuardReadAndWrite)
{
    writeFile(GetCacheFile("_m.txt"), "0123456789");
    char buffer[4] = {'a', 'b', 'c', 'd'};
    int code = -1;

    S3IODevice* reader = open("/m.txt", kRead);
    EXPECT_EQ(reader->getMode(), kRead);
    EXPECT_EQ(reader->write(buffer, 4, &code), 0u);
    EXPECT_EQ(code, nx_spl::error::WriteNotSupported);
    reader->releaseRef();

    S3IODevice* writer = open("/m.txt", kWrite);
    EXPECT_EQ(writer->read(buffer, 4, &code), 0u);
    EXPECT_EQ(code, nx_spl::error::ReadNotSupported);
    writer->releaseRef();

    // Null code pointers are accepted everywhere.
    S3IODevice* both = open("/m.txt", kRead | kWrite);
    EXPECT_EQ(both->read(buffer, 4, nullptr), 4u);
    EXPECT_EQ(both->write(buffer, 4, nullptr), 4u);
    EXPECT_EQ(both->seek(100, nullptr), 0);
    EXPECT_EQ(both->size(nullptr), 10u);
    both->releaseRef();
}

TEST_F(IODevice, ReadsStopAtTheSize)
{
    const std::string data = randomBytes(1000, 3);
    writeFile(GetCacheFile("_r.bin"), data);
    S3IODevice* device = open("/r.bin", kRead);
    char buffer[600];
    int code = -1;
    EXPECT_EQ(device->read(buffer, 600, &code), 600u);
    EXPECT_EQ(std::string(buffer, 600), data.substr(0, 600));
    EXPECT_EQ(device->read(buffer, 600, &code), 400u);
    EXPECT_EQ(std::string(buffer, 400), data.substr(600));
    EXPECT_EQ(device->read(buffer, 600, &code), 0u);
    EXPECT_EQ(code, 0);

    // Seek rules: the size itself is allowed, one past it is not.
    EXPECT_EQ(device->seek(1000, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(device->seek(1001, &code), 0);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    // The failed seek left the position at the end.
    EXPECT_EQ(device->read(buffer, 10, &code), 0u);
    EXPECT_EQ(device->seek(990, &code), 1);
    EXPECT_EQ(device->read(buffer, 600, &code), 10u);
    EXPECT_EQ(std::string(buffer, 10), data.substr(990));
    device->releaseRef();
}

TEST_F(IODevice, RewritingDoesNotGrowTheSize)
{
    S3IODevice* device = open("/grow.txt", kRead | kWrite);
    const std::string first = randomBytes(100, 4);
    int code = -1;
    EXPECT_EQ(device->write(first.data(), 100, &code), 100u);
    EXPECT_EQ(device->seek(0, &code), 1);
    EXPECT_EQ(device->write("XXXXXXXXXX", 10, &code), 10u);
    EXPECT_EQ(device->size(&code), 100u);
    // The device's own size (which bounds seek) is the file's length too.
    EXPECT_EQ(device->seek(101, &code), 0);
    EXPECT_EQ(device->seek(100, &code), 1);
    device->releaseRef();

    EXPECT_EQ(readFile(GetCacheFile("_grow.txt")), "XXXXXXXXXX" + first.substr(10));
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].size, 100u);
    EXPECT_EQ(queue->queueSize(), 1u);
}

TEST_F(IODevice, WriteOnlyKeepsTheFileOpen)
{
    // Read and write: every byte is in the file after each write.
    S3IODevice* both = open("/both.txt", kRead | kWrite);
    EXPECT_EQ(both->write("0123456789", 10, nullptr), 10u);
    EXPECT_EQ(both->size(nullptr), 10u);
    EXPECT_EQ(File::getLength(both->localPath()), 10u);
    both->releaseRef();

    // Write only: small writes stay in the stream's buffer until the end.
    S3IODevice* writer = open("/only.txt", kWrite);
    EXPECT_EQ(writer->write("0123456789", 10, nullptr), 10u);
    EXPECT_EQ(writer->size(nullptr), 0u);
    const std::string path = writer->localPath();
    writer->releaseRef();
    EXPECT_EQ(readFile(path), "0123456789");
    EXPECT_EQ(log.calls.back().size, 10u);
}

TEST_F(IODevice, WrittenFileIsQueuedWithItsEntry)
{
    S3IODevice* device = open("/hi/cam1/info.txt", kWrite);
    const std::string block = randomBytes(64 * 1024, 5);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(device->write(block.data(), block.size(), nullptr), block.size());
    device->releaseRef();

    EXPECT_EQ(File::getLength(GetCacheFile("_hi_cam1_info.txt")), 16u * block.size());
    EXPECT_EQ(queue->queueSize(), 1u);
    EXPECT_EQ(readFile(S3UploadManager::uploadListPath(kBucket)),
              "[{\"bucket\":\"archive\",\"cloudPath\":\"/hi/cam1/info.txt\",\"length\":\"1048576\","
              "\"localPath\":\"qkplugin_cache/_hi_cam1_info.txt\"}]");
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].localPath, GetCacheFile("_hi_cam1_info.txt"));
    EXPECT_EQ(log.calls[1].url, "/hi/cam1/info.txt");
    EXPECT_EQ(log.calls[1].size, 16u * block.size());
    // Nothing reached the store while the device was in use.
    EXPECT_EQ(fake->callCount(S3Op::GetObject), 0);
    EXPECT_EQ(fake->callCount(S3Op::CreateMultipartUpload), 0);
}

TEST_F(IODevice, PartialDownloadNeverBecomesACacheCopy)
{
    const std::string data = randomBytes(5 * MiB, 6);
    fake->putObject(kBucket, "cut.bin", data);
    S3FakeClient::Fault fault;
    fault.op = S3Op::GetObject;
    fault.times = -1;

    for (int mode : {kRead, kRead | kWrite}) {
        // The second request of this download fails, and every one after it.
        fake->clearFaults();
        fault.onCall = fake->callCount(S3Op::GetObject) + 2;
        fake->addFault(fault);
        S3IODevice* device = open("/cut.bin", mode);
        EXPECT_FALSE(device->complete());
        EXPECT_FALSE(File::access(device->localPath()));
        // The bytes that arrived are served.
        EXPECT_EQ(device->size(nullptr), 2097153u);
        EXPECT_TRUE(readAll(device) == data.substr(0, 2097153));
        // Writes would end as a partial file over the whole object.
        int code = -1;
        EXPECT_EQ(device->seek(0, &code), 1);
        EXPECT_EQ(device->write("x", 1, &code), 0u);
        EXPECT_EQ(code, (mode & kWrite) ? nx_spl::error::UnknownError : nx_spl::error::WriteNotSupported);
        device->releaseRef();
        EXPECT_EQ(queue->queueSize(), 0u);
        EXPECT_EQ(log.calls.back().size, 0u);
        // The temporary file went with the device.
        EXPECT_TRUE(cacheFolder().empty());
    }

    // A later open downloads the whole object again.
    fake->clearFaults();
    fake->clearRequests();
    S3IODevice* device = open("/cut.bin", kRead);
    EXPECT_TRUE(device->complete());
    EXPECT_EQ(ranges().size(), 3u);
    EXPECT_TRUE(readFile(device->localPath()) == data);
    device->releaseRef();
}

TEST_F(IODevice, FirstRequestFailingLeavesNothing)
{
    fake->putObject(kBucket, "fail.bin", "abc");
    fake->failNext(S3Op::GetObject, 503, "SlowDown");
    S3IODevice* device = open("/fail.bin", kRead | kWrite);
    EXPECT_FALSE(device->complete());
    EXPECT_EQ(device->size(nullptr), 0u);
    char buffer[4];
    int code = -1;
    EXPECT_EQ(device->read(buffer, 4, &code), 0u);
    EXPECT_EQ(code, 0);
    device->releaseRef();
    EXPECT_TRUE(cacheFolder().empty());
    EXPECT_EQ(queue->queueSize(), 0u);
}

TEST_F(IODevice, FilesOf4GiBAreRefused)
{
    // Sparse cache files: nothing is written to disk.
    const std::string justFits = GetCacheFile("_fits.bin");
    const std::string tooBig = GetCacheFile("_big.bin");
    writeFile(justFits, "");
    writeFile(tooBig, "");
    ASSERT_EQ(::truncate(justFits.c_str(), 0xFFFFFFF0LL), 0);
    ASSERT_EQ(::truncate(tooBig.c_str(), 0x100000000LL), 0);

    S3IODevice* fits = open("/fits.bin", kRead | kWrite);
    EXPECT_TRUE(fits->usable());
    int code = -1;
    EXPECT_EQ(fits->seek(0xFFFFFFF0ULL, &code), 1);
    EXPECT_EQ(fits->write("0123456789ABCDEF", 15, &code), 15u);
    EXPECT_EQ(code, 0);
    // One byte more would make a file of 4 GiB.
    EXPECT_EQ(fits->write("x", 1, &code), 0u);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_EQ(fits->size(nullptr), 0xFFFFFFFFULL);
    fits->releaseRef();
    EXPECT_EQ(log.calls.back().size, 0xFFFFFFFFULL);

    S3IODevice* big = open("/big.bin", kRead | kWrite);
    EXPECT_FALSE(big->usable());
    // The 32-bit size of a file it cannot hold is the largest, not a wrapped one.
    EXPECT_EQ(big->size(&code), 0xFFFFFFFFu);
    EXPECT_EQ(big->write("x", 1, &code), 0u);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    const size_t queued = queue->queueSize();
    big->releaseRef();
    EXPECT_EQ(queue->queueSize(), queued);
    File::remove(justFits);
    File::remove(tooBig);
}

TEST_F(IODevice, EmptyCallbackIsSkipped)
{
    S3IODevice* device = new S3IODevice(fake, kBucket, "/cb.txt", kWrite, queue, S3IODevice::StorageCallback());
    EXPECT_EQ(device->write("abc", 3, nullptr), 3u);
    EXPECT_EQ(device->releaseRef(), 0);
    EXPECT_EQ(queue->queueSize(), 1u);
}

TEST_F(IODevice, InterfaceIdsAndCount)
{
    // The server is built against a size of unsigned 32 bits.
    EXPECT_TRUE((std::is_same<decltype(&nx_spl::IODevice::size), uint32_t (nx_spl::IODevice::*)(int*)>::value));
    S3IODevice* device = open("/ids.txt", kRead);
    EXPECT_EQ(device->queryInterface(nx_spl::IID_FileInfoIterator), nullptr);
    EXPECT_EQ(device->queryInterface(nx_spl::IID_IODevice), static_cast<nx_spl::IODevice*>(device));
    EXPECT_EQ(device->queryInterface(nxpl::IID_PluginInterface), static_cast<nxpl::PluginInterface*>(device));
    EXPECT_EQ(device->addRef(), 4);
    EXPECT_EQ(device->releaseRef(), 3);
    EXPECT_EQ(device->releaseRef(), 2);
    EXPECT_EQ(device->releaseRef(), 1);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(device->releaseRef(), 0);
    EXPECT_EQ(log.calls.size(), 2u);
}

// Several first opens of one object at once: each downloads on its own, one
// cache copy results, and no temporary file stays.
TEST_F(IODevice, ConcurrentFirstOpens)
{
    const std::string data = randomBytes(3 * MiB, 7);
    fake->putObject(kBucket, "same.bin", data);
    std::vector<std::thread> threads;
    std::vector<std::string> seen(6);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            S3IODevice* device = open("/same.bin", kRead);
            seen[i] = readAll(device);
            device->releaseRef();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& bytes : seen) EXPECT_TRUE(bytes == data);
    EXPECT_EQ(cacheFolder(), std::vector<std::string>{"_same.bin"});
    EXPECT_TRUE(readFile(GetCacheFile("_same.bin")) == data);
}

// One device shared by several threads: the device lock keeps each
// operation whole.
TEST_F(IODevice, SharedDeviceAcrossThreads)
{
    S3IODevice* device = open("/shared.bin", kRead | kWrite);
    const std::string block(4096, 'z');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            char buffer[512];
            for (int i = 0; i < 50; ++i) {
                device->write(block.data(), block.size(), nullptr);
                device->seek(0, nullptr);
                device->read(buffer, sizeof(buffer), nullptr);
                device->size(nullptr);
                device->seek(device->size(nullptr), nullptr);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const uint64_t length = device->size(nullptr);
    EXPECT_GE(length, block.size());
    device->releaseRef();
    EXPECT_EQ(log.calls.back().size, length);
}

}  // namespace
