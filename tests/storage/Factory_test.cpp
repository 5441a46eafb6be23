// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The plug-in entry and the storage factory, over the in-memory S3 store.
#include "PluginPaths.h"
#include "S3Storage.h"
#include "S3StorageFactory.h"
#include "StoragePluginInterface.h"
#include "s3/S3FakeClient.h"
#include "upload/S3UploadManager.h"

#include "Base/BaseSystem.h"
#include "Base/File.h"
#include "Base/PrintLog.h"
#include "FactoryEnvironment.h"
#include "FirstListing.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::writeFile;

extern "C" nxpl::PluginInterface* createNXPluginInstance();

namespace {

const uint64_t GiB = 1ULL << 30;
const uint64_t MiB = 1ULL << 20;

// Every test runs in one working folder made before the factory.
::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestSupport::FactoryEnvironment("{\"cacheSize\":1,\"logLevel\":6}"));

class Factory : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket("archive");
        fake->createBucket("ab");
        fake->createBucket("other");
        S3Storage::setClientMakerForTest([this](const S3ClientConfig& config) {
            std::lock_guard<std::mutex> lock(configMutex);
            configs.push_back(config);
            return std::static_pointer_cast<S3Client>(fake);
        });
        factory = S3StorageFactory::getInstance();
        writeSettings("{\"cacheSize\":1,\"logLevel\":6}");
    }
    void TearDown() override { S3Storage::setClientMakerForTest(S3Storage::ClientMaker()); }

    static void writeSettings(const std::string& text) { writeFile("qkplugin_config/storage_config.json", text); }

    nx_spl::Storage* create(const std::string& url, int& code)
    {
        code = -1;
        return factory->createStorage(url.c_str(), &code);
    }

    size_t configCount()
    {
        std::lock_guard<std::mutex> lock(configMutex);
        return configs.size();
    }

    std::shared_ptr<S3FakeClient> fake;
    S3StorageFactory* factory = nullptr;
    std::mutex configMutex;
    std::vector<S3ClientConfig> configs;
};

const std::string kUrl = "https://AKID:secretKEY@127.0.0.1:9000/archive";

}  // namespace

TEST_F(Factory, EntryHandsOutOneFactoryWithoutAddingReferences)
{
    nxpl::PluginInterface* first = createNXPluginInstance();
    const int32_t count = factory->refCountValue();
    EXPECT_EQ(count, 1);
    nxpl::PluginInterface* second = createNXPluginInstance();
    EXPECT_EQ(first, second);
    EXPECT_EQ(static_cast<nxpl::PluginInterface*>(static_cast<nx_spl::StorageFactory*>(factory)), first);
    EXPECT_EQ(factory->refCountValue(), count);

    // First calls racing from several threads still make one factory.
    std::vector<std::thread> threads;
    std::vector<nxpl::PluginInterface*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = createNXPluginInstance(); });
    for (std::thread& thread : threads) thread.join();
    for (nxpl::PluginInterface* object : seen) EXPECT_EQ(object, first);
    EXPECT_EQ(factory->refCountValue(), count);
}

TEST_F(Factory, QueryInterfaceAndCounting)
{
    nxpl::PluginInterface* entry = createNXPluginInstance();
    void* asFactory = entry->queryInterface(nx_spl::IID_StorageFactory);
    ASSERT_EQ(asFactory, static_cast<void*>(entry));
    EXPECT_EQ(factory->refCountValue(), 2);
    void* asPlugin = entry->queryInterface(nxpl::IID_PluginInterface);
    EXPECT_EQ(asPlugin, static_cast<void*>(entry));
    EXPECT_EQ(factory->refCountValue(), 3);
    for (const nxpl::NX_GUID& id : {nx_spl::IID_Storage, nx_spl::IID_IODevice, nx_spl::IID_FileInfoIterator}) {
        EXPECT_EQ(entry->queryInterface(id), nullptr);
    }
    EXPECT_EQ(factory->refCountValue(), 3);
    EXPECT_EQ(entry->releaseRef(), 2);
    EXPECT_EQ(entry->releaseRef(), 1);
    EXPECT_EQ(entry->addRef(), 2);
    EXPECT_EQ(entry->releaseRef(), 1);
}

TEST_F(Factory, FixedAnswers)
{
    const char* texts[] = {"No error",    "Storage is not available", "Not enough space",
                           "Space info not available", "End of file", "Read not supported",
                           "Write not supported",      "Url doesn't exist", "Unknown error"};
    for (int code = 0; code <= 8; ++code) {
        ASSERT_NE(factory->lastErrorMessage(code), nullptr) << code;
        EXPECT_STREQ(factory->lastErrorMessage(code), texts[code]) << code;
    }
    EXPECT_EQ(factory->lastErrorMessage(9), nullptr);
    EXPECT_EQ(factory->lastErrorMessage(-1), nullptr);
    EXPECT_STREQ(factory->storageType(), "s3");
    EXPECT_EQ(factory->findAvailable(), nullptr);
}

TEST_F(Factory, CreateStorageBuildsTheClientFromTheUrl)
{
    int code = -1;
    nx_spl::Storage* storage =
        create("https://AKID:se%2Fcr%40et@s3.EU-West-1.example.net:9000/archive", code);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(configCount(), 1u);
    EXPECT_EQ(configs[0].endpoint, "s3.EU-West-1.example.net:9000");
    EXPECT_EQ(configs[0].region, "eu-west-1");
    EXPECT_EQ(configs[0].accessKey, "AKID");
    EXPECT_EQ(configs[0].secretKey, "se/cr@et");
    EXPECT_EQ(factory->storageCount(), 1u);

    // Constructor check, then isAvailable: two ListBuckets.
    EXPECT_EQ(fake->callCount(S3Op::ListBuckets), 2);

    EXPECT_EQ(storage->getCapabilities(), 0xF);
    void* asStorage = storage->queryInterface(nx_spl::IID_Storage);
    EXPECT_EQ(asStorage, static_cast<void*>(storage));
    EXPECT_EQ(storage->queryInterface(nx_spl::IID_StorageFactory), nullptr);
    EXPECT_EQ(storage->releaseRef(), 1);

    EXPECT_EQ(storage->releaseRef(), 0);
    EXPECT_EQ(factory->storageCount(), 0u);
}

TEST_F(Factory, RegionOnlyForS3StyleHosts)
{
    struct Row {
        const char* host;
        const char* region;
    } rows[] = {
        {"s3.EU-West-1.example.net", "eu-west-1"},
        {"s3.ap-east-2.provider.example.com", "ap-east-2"},
        {"s3.eu-west-1.example", "us-east-1"},   // three parts
        {"S3.eu-west-1.example.net", "us-east-1"},  // "s3" exactly
        {"store.eu-west-1.example.net", "us-east-1"},
        {"127.0.0.1", "us-east-1"},
    };
    for (const Row& row : rows) {
        int code = -1;
        const std::string url = std::string("https://AKID:x@") + row.host + "/archive";
        nx_spl::Storage* storage = create(url, code);
        ASSERT_NE(storage, nullptr) << row.host;
        ASSERT_FALSE(configs.empty());
        EXPECT_EQ(configs.back().region, row.region) << row.host;
        storage->releaseRef();
    }
}

TEST_F(Factory, RefusedUrlsGiveCode7AndLeaveNothing)
{
    struct Row {
        const char* url;
        bool clientMade;
    } rows[] = {
        {"https://AKID:x@storage/archive", false},     // single-label host
        {"https://AKID:x@256.1.1.1/archive", false},
        {"", false},
        {"https://AKID:x@127.0.0.1:9000/nosuch", true},
        {"https://AKID:x@127.0.0.1:9000/Archive", true},  // names match exactly
        {"https://AKID:x@127.0.0.1:9000/", true},         // no bucket
        // Without a path: user information and host are read, but no bucket.
        {"https://AKID:x@127.0.0.1:9000", true},
        // The client speaks HTTPS only.
        {"http://AKID:x@127.0.0.1:9000/archive", false},
        {"HTTP://AKID:x@127.0.0.1:9000/archive", false},
        {"ftp://AKID:x@127.0.0.1:9000/archive", false},
        {"AKID:x@127.0.0.1:9000/archive", false},
    };
    for (const Row& row : rows) {
        const size_t before = configCount();
        int code = -1;
        EXPECT_EQ(create(row.url, code), nullptr) << row.url;
        EXPECT_EQ(code, 7) << row.url;
        EXPECT_EQ(configCount() - before, row.clientMade ? 1u : 0u) << row.url;
        EXPECT_EQ(factory->storageCount(), 0u) << row.url;
    }
    // A null code pointer is accepted.
    EXPECT_EQ(factory->createStorage("https://AKID:x@storage/archive", nullptr), nullptr);
    EXPECT_EQ(factory->createStorage(nullptr, nullptr), nullptr);
}

TEST_F(Factory, BucketIsThePathWithoutSlashes)
{
    int code = -1;
    nx_spl::Storage* storage = create("https://AKID:x@127.0.0.1:9000/a/b", code);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(static_cast<S3Storage*>(storage)->bucketName(), "ab");
    storage->releaseRef();
}

TEST_F(Factory, AvailabilityIsDecidedByTheSecondCheck)
{
    int code = -1;
    // The store cannot be reached at all.
    fake->failNext(S3Op::ListBuckets, 0, "NetworkError", 2);
    EXPECT_EQ(create(kUrl, code), nullptr);
    EXPECT_EQ(code, 7);

    // Only the constructor's check fails: the storage is kept.
    fake->failNext(S3Op::ListBuckets, 503, "SlowDown", 1);
    nx_spl::Storage* storage = create(kUrl, code);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->isAvailable(), 1);
    fake->failNext(S3Op::ListBuckets, 403, "AccessDenied", 1);
    EXPECT_EQ(storage->isAvailable(), 0);
    storage->releaseRef();
}

TEST_F(Factory, QuotaFromTheSettingsFile)
{
    writeSettings("{\"totalSize\":\"100\",\"archive\":{\"totalSize\":5}}");
    int code = -1;
    nx_spl::Storage* archive = create(kUrl, code);
    nx_spl::Storage* other = create("https://AKID:x@127.0.0.1:9000/other", code);
    ASSERT_NE(archive, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(archive->getTotalSpace(&code), 5 * GiB);
    EXPECT_EQ(code, 0);
    TestSupport::runFirstListing(static_cast<S3Storage*>(archive));
    EXPECT_EQ(archive->getFreeSpace(&code), 5 * GiB);
    EXPECT_EQ(other->getTotalSpace(nullptr), 100 * GiB);
    EXPECT_EQ(factory->storageCount(), 2u);
    archive->releaseRef();
    other->releaseRef();

    // The settings are read at every creation; no file means 1024 GiB.
    ASSERT_TRUE(File::remove("qkplugin_config/storage_config.json"));
    archive = create(kUrl, code);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->getTotalSpace(nullptr), 1024 * GiB);
    archive->releaseRef();

    // The factory's own keys were read once, when it was made.
    EXPECT_EQ(factory->cacheSizeLimit(), 1 * GiB);
    EXPECT_EQ(factory->configuredLogLevel(), 6);
}

TEST_F(Factory, TwoStoragesForOneUrlAreTwoEntries)
{
    int code = -1;
    nx_spl::Storage* a = create(kUrl, code);
    nx_spl::Storage* b = create(kUrl, code);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(factory->storageCount(), 2u);
    b->releaseRef();
    EXPECT_EQ(factory->storageCount(), 1u);
    a->releaseRef();
    EXPECT_EQ(factory->storageCount(), 0u);
}

TEST_F(Factory, UsedSizeFollowsClosedFilesAndTheIndex)
{
    // A bucket of its own: its index keeps what this test writes.
    fake->createBucket("used");
    const std::string usedUrl = "https://AKID:x@127.0.0.1:9000/used";
    writeSettings("{\"totalSize\":1}");
    int code = -1;
    S3Storage* storage = static_cast<S3Storage*>(create(usedUrl, code));
    ASSERT_NE(storage, nullptr);
    TestSupport::runFirstListing(storage);
    const uint64_t start = storage->usedBytes();

    uint64_t size = 100 * MiB;
    storage->ioDeviceDestroyCallback(GetCacheFile("_cam_info.txt"), "/cam/info.txt", size);
    EXPECT_EQ(storage->usedBytes(), start + 100 * MiB);
    EXPECT_EQ(size, GiB - start - 100 * MiB);
    EXPECT_EQ(storage->getFreeSpace(nullptr), size);

    // A recording is counted when it is renamed, not when it is closed.
    size = 50 * MiB;
    storage->ioDeviceDestroyCallback(GetCacheFile("_cam_1.mkv"), "/cam/1.mkv", size);
    EXPECT_EQ(storage->usedBytes(), start + 100 * MiB);

    // A second storage of the bucket sums the index.
    S3Storage* again = static_cast<S3Storage*>(create(usedUrl, code));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->usedBytes(), start + 100 * MiB);

    // The used size never passes the quota.
    size = 2 * GiB;
    storage->ioDeviceDestroyCallback(std::string(), "/cam/huge.bin", size);
    EXPECT_EQ(storage->usedBytes(), GiB);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(storage->getFreeSpace(nullptr), 0u);
    again->releaseRef();
    again = static_cast<S3Storage*>(create(usedUrl, code));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->usedBytes(), GiB);
    again->releaseRef();
    storage->releaseRef();
}

TEST_F(Factory, NoSecretInTheLog)
{
    writeSettings("{}");
    LogCapture capture;
    int code = -1;

    // An unescaped "/" in the secret hides the user information from the
    // parser: parts of the secret would sit in the host, port or path.
    EXPECT_EQ(create("https://AKID:ab/cdSECRETxyz@s3.example.net/archive", code), nullptr);
    EXPECT_EQ(code, 7);
    // Here the broken parse even yields a valid host; the URL is still
    // refused rather than used with a piece of the secret as the bucket.
    const size_t before = configCount();
    EXPECT_EQ(create("https://AK.ID:ab/SECRETxyz@s3.example.net/archive", code), nullptr);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(configCount(), before);
    // A well-formed URL whose secret holds an escaped "/".
    nx_spl::Storage* storage = create("https://AKID:ab%2FcdSECRETxyz@127.0.0.1:9000/archive", code);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(configs.back().secretKey, "ab/cdSECRETxyz");
    storage->releaseRef();
    // A well-formed but refused URL.
    EXPECT_EQ(create("https://AKID:abSECRETxyz@storage/archive", code), nullptr);

    const std::vector<std::string> lines = capture.flush();
    bool sawInvalid = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("cdS"), std::string::npos) << line;
        if (line == "CreateStorage Error: url is invalid: https://s3.example.net/archive") sawInvalid = true;
    }
    EXPECT_TRUE(sawInvalid);
    EXPECT_TRUE(capture.contains("archive protocal:https host:127.0.0.1:9000 userName:AKID password len=14"));
    EXPECT_TRUE(capture.contains("CreateStorage Error: url is invalid: https://storage/archive"));
}

TEST(FactoryText, RedactedUrl)
{
    struct Row {
        const char* url;
        const char* logged;
    } rows[] = {
        {"https://key:secret@host.example/bucket", "https://host.example/bucket"},
        {"https://key:se/cret@host.example/bucket", "https://host.example/bucket"},
        {"https://'key:s@c/r:t'@host.example/bucket", "https://host.example/bucket"},
        {"key:secret@host.example/bucket", "host.example/bucket"},
        {"https://storage/archive", "https://storage/archive"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(S3StorageFactory::redactedUrl(row.url), row.logged) << row.url;
}

TEST_F(Factory, CacheSweepRemovesOldestUnusedRecordings)
{
    // Without storages the tick does nothing, whatever the folder holds.
    const std::string dir = GetCacheDir();
    auto sparse = [&](const std::string& name, uint64_t size) {
        const std::string path = dir + "/" + name;
        writeFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
    };
    sparse("big.bin", 400 * MiB);
    for (int i = 1; i <= 5; ++i) sparse("_cam_r" + std::to_string(i) + ".mkv", 300 * MiB);
    ASSERT_EQ(factory->storageCount(), 0u);
    factory->checkStorageCache(0);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(File::access(dir + "/_cam_r" + std::to_string(i) + ".mkv"));

    // The sweep waits until every upload list has been read back, which the
    // queue does once its storage is 5 s old.
    static std::atomic<uint64_t> queueNow{1000000};
    S3UploadManager::setClockForTest([] { return queueNow.load(); });
    LogCapture capture;
    int code = -1;
    nx_spl::Storage* storage = create(kUrl, code);
    ASSERT_NE(storage, nullptr);
    factory->checkStorageCache(0);
    EXPECT_TRUE(File::access(dir + "/_cam_r1.mkv")) << "swept before the upload list was loaded";
    queueNow += 5001;
    static_cast<S3Storage*>(storage)->checkUpload();
    // 1900 MiB over a 1 GiB limit: the three oldest recordings go, the other
    // file stays although it is the largest.
    factory->checkStorageCache(0);
    EXPECT_FALSE(File::access(dir + "/_cam_r1.mkv"));
    EXPECT_FALSE(File::access(dir + "/_cam_r2.mkv"));
    EXPECT_FALSE(File::access(dir + "/_cam_r3.mkv"));
    EXPECT_TRUE(File::access(dir + "/_cam_r4.mkv"));
    EXPECT_TRUE(File::access(dir + "/_cam_r5.mkv"));
    EXPECT_TRUE(File::access(dir + "/big.bin"));
    EXPECT_TRUE(capture.contains("S3StorageFactory::checkStorageCache remove unusing:_cam_r1.mkv"));
    EXPECT_FALSE(capture.contains("remove unusing:big.bin"));

    // Under the limit nothing more goes.
    factory->checkStorageCache(0);
    EXPECT_TRUE(File::access(dir + "/_cam_r4.mkv"));

    // Only non-recordings over the limit: they stay.
    sparse("big2.bin", 2 * GiB);
    factory->checkStorageCache(0);
    EXPECT_TRUE(File::access(dir + "/big2.bin"));
    EXPECT_FALSE(File::access(dir + "/_cam_r4.mkv"));
    EXPECT_FALSE(File::access(dir + "/_cam_r5.mkv"));
    storage->releaseRef();
    S3UploadManager::setClockForTest(nullptr);
    File::remove(dir + "/big.bin");
    File::remove(dir + "/big2.bin");
}
