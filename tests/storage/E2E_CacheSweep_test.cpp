// ctest-link: vmshost_support
// ctest-timeout: 720
// The cache sweep of the built plug-in, loaded as the server loads it, with
// its S3 server stopped: a 1 GiB cache over its limit loses its oldest
// unused recordings, then a recording still queued for upload, never the
// open one or files of other kinds. Runs its own server, so that stopping
// it disturbs no other test.
#include "PluginHost.h"
#include "PluginStorage.h"
#include "PrivateS3Bucket.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "CacheFiles.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "TimerHold.h"
#include "WorkDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::S3TestServer;
using TestSupport::cacheFile;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const char kCache[] = "qkplugin_cache";
const uint64_t MiB = 1ULL << 20;

void sparse(const std::string& name, uint64_t size)
{
    writeFile(cacheFile(name), "");
    ASSERT_EQ(::truncate(cacheFile(name).c_str(), static_cast<off_t>(size)), 0) << name;
}

}  // namespace

TEST(E2ECacheSweep, FullCacheWithTheServerStopped)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    TestSupport::PrivateS3Bucket s3;
    ASSERT_NO_FATAL_FAILURE(s3.start("sweep"));
    S3TestServer* server = s3.server();
    const std::string& bucket = s3.bucket();

    ScopedWorkDir work;
    TestSupport::writeStorageSettings("{\"cacheSize\":1,\"logLevel\":6}");
    LogCapture log;
    // An index from an earlier run, so that free space is known from the
    // start: over a new one it is known only after a first listing, which
    // the server stopped below would never let complete.
    File::makeDirectory(kCache);
    TestSupport::sqliteQuery(cacheFile(bucket + "_cache.db"),
                             "CREATE TABLE objects (key TEXT PRIMARY KEY, deleted INTEGER DEFAULT 0, size INTEGER);",
                             false);
    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
    // Before the storage's queue is made: the queue's age never exceeds
    // the time since then.
    const auto created = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(TestSupport::startWithStorage(host, s3.url(), storage));
    int code = -1;
    ASSERT_TRUE(server->stop());

    // r4: written, released and renamed as the server does; its upload
    // cannot start while the server is away. No tick of the queue passes
    // between the close and the rename: three would give it up. Nor does
    // the sweep run before r1 is open and the files are looked at: it would
    // find r1 unused.
    uint64_t queuedFree = 0;
    nx_spl::IODevice* open = nullptr;
    {
        TestSupport::TimerHold hold;
        nx_spl::IODevice* device = storage->open("/cam/r4.mkv", nx_spl::io::WriteAccess, &code);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->write("recording", 9, &code), 9u);
        // Grown before the release, so that the close records the length the
        // upload will find.
        ASSERT_EQ(::truncate(cacheFile("_cam_r4.mkv").c_str(), static_cast<off_t>(300 * MiB)), 0);
        device->releaseRef();
        const uint64_t free0 = storage->getFreeSpace(&code);
        storage->renameFile("/cam/r4.mkv", "/cam/r4_60000.mkv", &code);
        ASSERT_EQ(code, 0);
        queuedFree = storage->getFreeSpace(&code);
        EXPECT_EQ(free0 - queuedFree, 300 * MiB);

        for (const char* name : {"_cam_r1.mkv", "_cam_r2.mkv", "_cam_r3.mkv", "_cam_r5.mkv"}) {
            ASSERT_NO_FATAL_FAILURE(sparse(name, 300 * MiB));
        }
        ASSERT_NO_FATAL_FAILURE(sparse("big.bin", 400 * MiB));
        ASSERT_NO_FATAL_FAILURE(sparse("more.bin", 200 * MiB));
        open = storage->open("/cam/r1.mkv", nx_spl::io::ReadAccess, &code);
        ASSERT_NE(open, nullptr);

        // The queue reads its list back 5 s after the storage was made;
        // until then the sweep leaves everything alone.
        if (std::chrono::steady_clock::now() - created < std::chrono::milliseconds(4500)) {
            for (const char* name : {"_cam_r2.mkv", "_cam_r3.mkv", "_cam_r4_60000.mkv", "_cam_r5.mkv"}) {
                EXPECT_TRUE(File::access(cacheFile(name))) << name << " removed before the upload list was loaded";
            }
        }
    }

    // Three failed ticks of the queue, then a sweep: seconds, or minutes on
    // a loaded machine.
    bool done = false;
    for (int i = 0; i < 3000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = !File::access(cacheFile("_cam_r4_60000.mkv")) && !File::access(cacheFile("_cam_r5.mkv"));
    }
    EXPECT_TRUE(done);
    for (const char* name : {"_cam_r2.mkv", "_cam_r3.mkv", "_cam_r4_60000.mkv", "_cam_r5.mkv"}) {
        EXPECT_FALSE(File::access(cacheFile(name))) << name;
    }
    for (const char* name : {"_cam_r1.mkv", "big.bin", "more.bin"}) EXPECT_TRUE(File::access(cacheFile(name))) << name;

    EXPECT_TRUE(log.contains("S3StorageFactory::checkStorageCache remove unusing:_cam_r2.mkv"));
    EXPECT_TRUE(log.contains("S3StorageFactory::checkStorageCache remove wait uploading:_cam_r4_60000.mkv"));
    EXPECT_TRUE(log.contains("queued upload dropped:_cam_r4_60000.mkv"));
    EXPECT_TRUE(log.contains("CreateMultipartUpload Error..."));
    EXPECT_EQ(storage->getFreeSpace(&code), queuedFree + 300 * MiB);
    EXPECT_EQ(TestSupport::sqliteQuery(cacheFile(bucket + "_cache.db"),
                                       "SELECT deleted, size FROM objects WHERE key = 'cam/r4_60000.mkv'"),
              "1|314572800\n");
    EXPECT_EQ(readFile(cacheFile(bucket + "_upload.json")), "[]");

    // With the server back, the dropped recording never arrives.
    open->releaseRef();
    ASSERT_TRUE(server->start());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(server->boto3("r = s3.list_objects_v2(Bucket=sys.argv[1])\n"
                            "print(len(r.get('Contents', [])))\n",
                            {bucket}),
              "0\n");
    storage.reset();
}
