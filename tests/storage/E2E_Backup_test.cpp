// ctest-link: vmshost_support
// ctest-fixtures: s3server
// The index restored at storage creation through the built plug-in, loaded
// as the server loads it, against the local S3 server: a damaged database
// with a good local backup, and one whose local backup is damaged too but
// whose copy lies in the bucket. Files are made with python3's sqlite3 and
// checked with the sqlite3 program and boto3.
#include "PluginHost.h"
#include "PluginStorage.h"
#include "StorageAccess.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::Entry;
using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::runPython;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const char kCache[] = "qkplugin_cache";

// An index file as the plug-in writes it (WAL mode, nothing left in a log),
// with one row per key=size argument.
const char kMakeIndex[] = R"PY(
import os, sqlite3, sys
path = sys.argv[1]
c = sqlite3.connect(path)
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER)")
c.execute("CREATE INDEX IF NOT EXISTS idx_deleted_key ON objects(deleted, key)")
for arg in sys.argv[2:]:
    key, size = arg.rsplit("=", 1)
    c.execute("INSERT INTO objects (key, size, deleted) VALUES (?, ?, 0)", (key, int(size)))
c.commit()
c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
c.close()
for side in ("-wal", "-shm"):
    if os.path.exists(path + side):
        os.remove(path + side)
print("ok")
)PY";

std::string damaged(std::string bytes)
{
    if (bytes.size() >= 16) bytes.replace(0, 16, "no database here");
    return bytes;
}

// Read back from files the test damaged on purpose: sqlite3 may fail, the
// output says how.
std::string sqlite(const std::string& db, const std::string& sql)
{
    int status = 0;
    return TestSupport::sqliteQuery(db, sql, true, &status);
}

}  // namespace

TEST(E2EBackup, DamagedIndexIsRestoredFromTheLocalBackupThenFromTheBucket)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    const std::string localBucket = server->createBucket("bkl");
    const std::string cloudBucket = server->createBucket("bkc");
    ASSERT_FALSE(localBucket.empty());
    ASSERT_FALSE(cloudBucket.empty());

    ScopedWorkDir work;
    ASSERT_TRUE(File::makeDirectory("qkplugin_config"));
    ASSERT_TRUE(File::makeDirectory(kCache));
    writeFile("qkplugin_config/storage_config.json", "{\"logLevel\":6}");

    // The recordings exist in their buckets, so a re-listing finds the same.
    TestSupport::TempDir scratch;
    const std::string body = scratch.file("body");
    writeFile(body, std::string(1234, 'r'));
    for (const auto& object : {std::make_pair(localBucket, "hi/cam1/a.mkv"), std::make_pair(cloudBucket, "hi/cam2/b.mkv")}) {
        EXPECT_EQ(server->boto3("s3.upload_file(sys.argv[3], sys.argv[1], sys.argv[2])\nprint('ok')\n",
                                {object.first, object.second, body}),
                  "ok\n");
    }

    // Both databases are damaged. The first has a good local backup; the
    // second's is damaged too, and a good copy lies in its bucket.
    const std::string goodLocal = scratch.file("local.db");
    const std::string goodCloud = scratch.file("cloud.db");
    ASSERT_EQ(runPython(kMakeIndex, {goodLocal, "hi/cam1/a.mkv=1234"}), "ok\n");
    ASSERT_EQ(runPython(kMakeIndex, {goodCloud, "hi/cam2/b.mkv=1234"}), "ok\n");
    const std::string localDb = std::string(kCache) + "/" + localBucket + "_cache.db";
    const std::string cloudDb = std::string(kCache) + "/" + cloudBucket + "_cache.db";
    writeFile(localDb, damaged(readFile(goodCloud)));
    writeFile(localDb + ".backup", readFile(goodLocal));
    writeFile(cloudDb, damaged(readFile(goodLocal)));
    writeFile(cloudDb + ".backup", damaged(readFile(goodCloud)));
    ASSERT_NE(sqlite(localDb, "PRAGMA integrity_check;"), "ok\n");
    const std::string cloudKey = "db_backup/" + cloudBucket + "_cache.db.backup";
    EXPECT_EQ(server->boto3("s3.upload_file(sys.argv[3], sys.argv[1], sys.argv[2])\nprint('ok')\n",
                            {cloudBucket, cloudKey, goodCloud}),
              "ok\n");

    LogCapture log;
    PluginHost host;
    ASSERT_TRUE(host.start()) << host.lastError();
    const auto& info = server->info();
    auto url = [&](const std::string& bucket) {
        return TestSupport::storageUrl(info, bucket);
    };

    // Local backup.
    PluginRef<nx_spl::Storage> first;
    ASSERT_NO_FATAL_FAILURE(TestSupport::addStorage(host, url(localBucket), first));
    EXPECT_TRUE(log.contains("Restored from local backup: " + localDb + ".backup"));
    EXPECT_TRUE(readFile(localDb) == readFile(goodLocal));
    EXPECT_EQ(sqlite(localDb, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite(localDb, "SELECT key, size, deleted FROM objects;"), "hi/cam1/a.mkv|1234|0\n");
    EXPECT_EQ(TestSupport::listFolder(first.get(), "/hi/cam1"), (std::vector<Entry>{{"/hi/cam1/a.mkv", 1234, 0}}));
    EXPECT_FALSE(log.contains("Restored from cloud backup"));

    // Bucket copy: the database and the local backup both become its bytes.
    PluginRef<nx_spl::Storage> second;
    ASSERT_NO_FATAL_FAILURE(TestSupport::addStorage(host, url(cloudBucket), second));
    EXPECT_TRUE(log.contains("Local backup file is corrupted: " + cloudDb + ".backup"));
    EXPECT_TRUE(log.contains("Restored from cloud backup: " + cloudKey));
    const std::string downloaded = scratch.file("downloaded");
    EXPECT_EQ(server->boto3("s3.download_file(sys.argv[1], sys.argv[2], sys.argv[3])\nprint('ok')\n",
                            {cloudBucket, cloudKey, downloaded}),
              "ok\n");
    const std::string cloudBytes = readFile(downloaded);
    EXPECT_TRUE(cloudBytes == readFile(goodCloud));
    EXPECT_TRUE(readFile(cloudDb) == cloudBytes);
    EXPECT_TRUE(readFile(cloudDb + ".backup") == cloudBytes);
    EXPECT_FALSE(File::access(cloudDb + ".temp_cloud"));
    EXPECT_EQ(sqlite(cloudDb, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(TestSupport::listFolder(second.get(), "/hi/cam2"), (std::vector<Entry>{{"/hi/cam2/b.mkv", 1234, 0}}));

    second.reset();
    first.reset();
}
