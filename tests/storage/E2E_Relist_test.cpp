// ctest-link: vmshost_support
// ctest-fixtures: s3server
// ctest-timeout: 840
// The scheduled re-listing through the built plug-in against the local S3
// server, on the real clock: objects that boto3 puts into the bucket are
// indexed and counted at the configured time of day, a file removed through
// the plug-in stays out although the bucket lists it again, and a file still
// waiting for its upload keeps its row. Takes about three minutes.
#include "PluginHost.h"
#include "PluginStorage.h"
#include "S3TestServer.h"
#include "StorageAccess.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "Eventually.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const uint64_t GiB = 1ULL << 30;
const char kCache[] = "qkplugin_cache";


}  // namespace

class E2ERelist : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_IF_CACHE_ON_MOUNTED_DISK();
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
        work.reset(new ScopedWorkDir);
        File::makeDirectory("qkplugin_config");
        host.reset(new PluginHost);
        ASSERT_TRUE(host->start()) << host->lastError();
    }

    void TearDown() override
    {
        storage.reset();
        // Never unloads the library (its timers would outlive its code).
        host.reset();
        work.reset();
    }

    void upload(const std::string& key, const std::string& data)
    {
        TestSupport::TempDir dir;
        const std::string file = dir.path() + "/body";
        writeFile(file, data);
        EXPECT_EQ(server->boto3("s3.upload_file(sys.argv[3], sys.argv[1], sys.argv[2])\nprint('ok')\n",
                                {bucket, key, file}),
                  "ok\n");
    }

    std::string db() const { return std::string(kCache) + "/" + bucket + "_cache.db"; }

    // The present rows, without the index backup object.
    std::string rows()
    {
        return TestSupport::sqliteQuery(db(),
                      "SELECT key, size FROM objects WHERE deleted = 0 AND key NOT LIKE 'db_backup/%' ORDER BY key");
    }

    std::unique_ptr<ScopedWorkDir> work;
    std::unique_ptr<PluginHost> host;
    S3TestServer* server = nullptr;
    PluginRef<nx_spl::Storage> storage;
    std::string bucket;
};

TEST_F(E2ERelist, ObjectsPutByOthersAreIndexedAtTheConfiguredTime)
{
    bucket = server->createBucket("relist");
    ASSERT_FALSE(bucket.empty());
    upload("pre/sentinel.bin", std::string(11, 's'));
    upload("del/x.bin", std::string(50, 'x'));

    // The schedule: the first whole minute at least two minutes ahead.
    const time_t start = time(nullptr);
    time_t scheduled = start + 120;
    struct tm local {};
    localtime_r(&scheduled, &local);
    if (local.tm_sec != 0) {
        scheduled += 60 - local.tm_sec;
        localtime_r(&scheduled, &local);
    }
    writeFile("qkplugin_config/storage_config.json",
              "{\"logLevel\":6,\"totalSize\":\"10\",\"" + bucket + "\":{\"hour\":" + std::to_string(local.tm_hour) +
                  ",\"minute\":" + std::to_string(local.tm_min) + "}}");

    ASSERT_NO_FATAL_FAILURE(TestSupport::addStorage(*host, TestSupport::storageUrl(server->info(), bucket), storage));
    int code = -1;

    // A new index: the bucket is listed on the first pass (the timer's
    // second call, ten seconds in), not at the scheduled time.
    std::string found;
    TestSupport::eventually([&] {
        found = TestSupport::sqliteQuery(db(), "SELECT key FROM objects WHERE key = 'pre/sentinel.bin'");
        return !found.empty();
    }, TestSupport::kHangMs, 100);
    ASSERT_EQ(found, "pre/sentinel.bin\n");
    ASSERT_LT(time(nullptr), scheduled - 30) << "the machine is too slow for this test's timing";
    EXPECT_EQ(TestSupport::freeSpaceOnceKnown(storage.get(), code), 10 * GiB - 61);

    // Removed through the plug-in, then listed again by the bucket.
    storage->removeFile("/del/x.bin", &code);
    ASSERT_EQ(code, 0);
    upload("del/x.bin", std::string(50, 'x'));

    // A file the upload queue holds and has not sent: its list entry and row
    // as the plug-in writes them (the queue has read its list already, so it
    // does not send this one).
    writeFile(std::string(kCache) + "/_q_queued.bin", std::string(400, 'q'));
    writeFile(std::string(kCache) + "/" + bucket + "_upload.json",
              "[{\"bucket\":\"" + bucket +
                  "\",\"cloudPath\":\"/q/queued.bin\",\"localPath\":\"qkplugin_cache/_q_queued.bin\"}]");
    TestSupport::sqliteQuery(db(), "INSERT OR REPLACE INTO objects (key, size, deleted) VALUES ('q/queued.bin', 400, 0);", false);

    upload("a/1.bin", std::string(1000, '1'));
    upload("a/2.bin", std::string(2000, '2'));
    upload("a/3.bin", std::string(3000, '3'));

    // Nothing before the time, judged on readings that ended two seconds
    // before it: a stopped process may take its last one only later.
    int judged = 0;
    for (const time_t at : {scheduled - 10, scheduled - 3}) {
        while (time(nullptr) < at) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string before = rows();
        if (time(nullptr) >= scheduled - 2) break;
        EXPECT_EQ(before, "pre/sentinel.bin|11\nq/queued.bin|400\n");
        ++judged;
    }
    EXPECT_GE(judged, 1) << "no reading ended before the time";

    const std::string expected = "a/1.bin|1000\na/2.bin|2000\na/3.bin|3000\npre/sentinel.bin|11\nq/queued.bin|400\n";
    std::string now;
    TestSupport::eventually([&] { return (now = rows()) == expected; }, TestSupport::kHangMs, 500);
    EXPECT_EQ(now, expected);
    EXPECT_LE(time(nullptr) - start, 200) << "indexed " << time(nullptr) - scheduled << " s after the time";
    // The removed key has no row at all; the used size is the rows' sum
    // (plus the index backup, should one have been uploaded meanwhile).
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT count(*) FROM objects WHERE key = 'del/x.bin'"), "0\n");
    const uint64_t backup = std::stoull(
        "0" + TestSupport::sqliteQuery(db(), "SELECT coalesce(sum(size), 0) FROM objects WHERE key LIKE 'db_backup/%'").substr(0, 20));
    // The used size follows a moment after the rows.
    uint64_t freeSpace = 0;
    TestSupport::eventually([&] { return (freeSpace = storage->getFreeSpace(nullptr)) == 10 * GiB - 6411 - backup; },
                            TestSupport::kHangMs, 100);
    EXPECT_EQ(freeSpace, 10 * GiB - 6411 - backup);
}
