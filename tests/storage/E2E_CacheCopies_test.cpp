// ctest-link: vmshost_support
// ctest-fixtures: s3server
// Cache copies that are not what their file was when it was closed, as a
// power cut leaves them (missing, empty, cut short, or longer): none goes to
// the bucket as the whole file, each is logged as an error naming it with
// both lengths, and a copy that does not match the index is not served by
// open but fetched again.
#include "BucketContents.h"
#include "CacheFiles.h"
#include "Eventually.h"
#include "LogWatch.h"
#include "PluginHost.h"
#include "PluginStorage.h"
#include "S3TestServer.h"
#include "StorageAccess.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogWatch;
using TestSupport::S3TestServer;
using TestSupport::cacheCopyOf;
using TestSupport::bucketHashes;
using TestSupport::ScopedWorkDir;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const char kCache[] = "qkplugin_cache";

// One upload-list element; length < 0 writes none (a list of an older
// version).
std::string entryJson(const std::string& bucket, const std::string& cloudPath, long long length)
{
    return "{\"bucket\":\"" + bucket + "\",\"cloudPath\":\"" + cloudPath + "\"," +
           (length >= 0 ? "\"length\":\"" + std::to_string(length) + "\"," : std::string()) + "\"localPath\":\"" +
           cacheCopyOf(cloudPath) + "\"}";
}

// Polls done every 200 ms until it holds; false only when it hangs.
bool waitUntil(const std::function<bool()>& done)
{
    return TestSupport::eventually(done, TestSupport::kHangMs, 200);
}

}  // namespace

class E2ECacheCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_IF_CACHE_ON_MOUNTED_DISK();
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
        work.reset(new ScopedWorkDir);
        TestSupport::writeStorageSettings("{\"logLevel\":6,\"totalSize\":\"10\"}");
        ASSERT_TRUE(host.start()) << host.lastError();
    }

    // A storage over a fresh bucket; fails the test and returns: call it
    // under ASSERT_NO_FATAL_FAILURE.
    void open(const std::string& hint)
    {
        bucket = server->createBucket(hint);
        ASSERT_FALSE(bucket.empty());
        ASSERT_NO_FATAL_FAILURE(
            TestSupport::addStorage(host, TestSupport::storageUrl(server->info(), bucket), storage));
    }

    void TearDown() override
    {
        storage.reset();
        work.reset();
    }

    std::string listPath() const { return std::string(kCache) + "/" + bucket + "_upload.json"; }
    void expectRenameFinished(bool moved);

    S3TestServer* server = nullptr;
    std::unique_ptr<ScopedWorkDir> work;
    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
    std::string bucket;
};

// An upload list left by a cut: each entry recorded the length its file was
// closed with, the copies are what the disk kept. Only copies of that
// length (or of an entry without one, from an older list) reach the bucket.
TEST_F(E2ECacheCopies, OnlyCopiesOfTheClosedLengthAreUploaded)
{
    struct Case {
        const char* cloudPath;
        long long closedLength;  // in the entry; -1: none
        long long copyLength;    // -1: no copy
        bool uploaded;
        std::string error;  // start of the error logged, after the path
        bool entryStays;
        bool setAside;  // the copy moved to ".short_<name>"
    };
    const std::vector<Case> cases = {
        {"/c/whole.txt", 70000, 70000, true, "", false, false},
        {"/c/legacy.txt", -1, 50000, true, "", false, false},
        {"/c/short.mkv_60000.mkv", 3145728, 3080192, false, " holds 3080192 bytes, closed with 3145728: not uploaded, kept as ",
         false, true},
        {"/c/empty.txt", 65536, 0, false, " holds 0 bytes, closed with 65536: not uploaded, kept as ", false, true},
        {"/c/missing.txt", 65536, -1, false, " missing, closed with 65536 bytes: not uploaded", false, false},
        {"/c/longer.txt", 1000, 1500, false, " holds 1500 bytes, closed with 1000: not uploaded, kept with its entry",
         true, false},
    };

    // The list and copies are in place before the storage reads the list.
    ASSERT_TRUE(File::makeDirectory(kCache) || File::access(kCache));
    bucket = server->createBucket("copies");
    ASSERT_FALSE(bucket.empty());
    std::map<std::string, std::string> data;
    std::string list = "[";
    std::string kept = "[";
    uint32_t salt = 1;
    for (const Case& c : cases) {
        list += (list.size() > 1 ? "," : "") + entryJson(bucket, c.cloudPath, c.closedLength);
        if (c.entryStays) kept += (kept.size() > 1 ? "," : "") + entryJson(bucket, c.cloudPath, c.closedLength);
        if (c.copyLength < 0) continue;
        data[c.cloudPath] = randomBytes(static_cast<size_t>(c.copyLength), ++salt);
        writeFile(cacheCopyOf(c.cloudPath), data[c.cloudPath]);
    }
    writeFile(std::string(kCache) + "/" + bucket + "_upload.json", list + "]");
    kept += "]";

    LogWatch log;
    ASSERT_NO_FATAL_FAILURE(TestSupport::addStorage(host, TestSupport::storageUrl(server->info(), bucket), storage));
    // Read back some 5 s after the storage's creation.
    EXPECT_TRUE(waitUntil([&] { return readFile(listPath()) == kept; }))
        << readFile(listPath());
    std::map<std::string, std::string> uploaded;  // key order, as listed
    for (const Case& c : cases) {
        if (c.uploaded) uploaded[std::string(c.cloudPath).substr(1)] = data[c.cloudPath];
    }
    std::string want;
    for (const auto& object : uploaded) want += TestSupport::hashLine(object.first, object.second);
    EXPECT_TRUE(waitUntil([&] { return bucketHashes(*server, bucket) == want; }));
    EXPECT_EQ(bucketHashes(*server, bucket), want);

    const std::vector<LogWatch::Line> lines = log.lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cloudPath);
        const std::string copy = cacheCopyOf(c.cloudPath);
        const std::string aside = std::string(kCache) + "/.short_" + copy.substr(sizeof(kCache));
        int errors = 0;
        for (const LogWatch::Line& line : lines) {
            if (line.level > LOG_Level_ERROR || line.message.find(copy) == std::string::npos) continue;
            ++errors;
            if (c.error.empty()) continue;
            EXPECT_EQ(line.message.find("S3UploadItem::start: " + copy + c.error), 0u) << line.message;
            if (c.setAside) {
                EXPECT_NE(line.message.find(aside), std::string::npos) << line.message;
            }
        }
        EXPECT_EQ(errors, c.error.empty() ? 0 : 1);
        if (c.setAside) {
            EXPECT_FALSE(File::access(copy));
            EXPECT_EQ(readFile(aside), data[c.cloudPath]);
        } else if (c.copyLength >= 0) {
            EXPECT_EQ(readFile(copy), data[c.cloudPath]);
        }
    }
}

// A copy left short while the object in the bucket is whole (uploaded
// before the cut): open does not serve it, it fetches the object again over
// it. A copy still waiting for its upload is the file and is served as it
// is.
TEST_F(E2ECacheCopies, OpenFetchesAgainACopyThatDoesNotMatchTheIndex)
{
    ASSERT_NO_FATAL_FAILURE(open("refetch"));
    const std::string path = "/r/info.bin";
    const std::string whole = randomBytes(5 * 1024 * 1024 + 7, 11);
    ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), path, whole), "");
    ASSERT_TRUE(waitUntil([&] { return readFile(listPath()) == "[]"; }));

    // What a cut leaves of a copy written back in part.
    ASSERT_EQ(::truncate(cacheCopyOf(path).c_str(), 2 * 1024 * 1024), 0);
    std::string read;
    EXPECT_TRUE(TestSupport::readThroughDevice(storage.get(), path, read));
    EXPECT_EQ(read.size(), whole.size());
    EXPECT_TRUE(read == whole);
    EXPECT_TRUE(readFile(cacheCopyOf(path)) == whole);

    // Longer than the index says: fetched again as well.
    writeFile(cacheCopyOf(path), whole + "tail");
    EXPECT_TRUE(TestSupport::readThroughDevice(storage.get(), path, read));
    EXPECT_TRUE(read == whole);

    // The same length as the index: served from the copy, the object not
    // asked for (a copy changed on disk under its length is the copy).
    std::string changed = whole;
    changed[0] = static_cast<char>(changed[0] ^ 0x5a);
    writeFile(cacheCopyOf(path), changed);
    EXPECT_TRUE(TestSupport::readThroughDevice(storage.get(), path, read));
    EXPECT_TRUE(read == changed);
}

// A cut inside a recording's rename: the entry of its new name was saved,
// and either the move of the copy and the removal of the old entry were
// lost, or only the removal. The next start finishes the rename: the
// recording reaches the bucket once, whole, under its new name, without an
// error about a missing copy.
TEST_F(E2ECacheCopies, RenameCutShortIsFinishedAtTheNextStart)
{
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "copy under the new name" : "copy under the earlier name");
        storage.reset();
        ASSERT_NO_FATAL_FAILURE(expectRenameFinished(moved));
    }
}

void E2ECacheCopies::expectRenameFinished(bool moved)
{
    const std::string temporary = "/r/1700000000000.mkv";
    const std::string renamed = "/r/1700000000000_60000.mkv";
    const std::string data = randomBytes(6 * 1024 * 1024 + 3, 13);
    const long long length = static_cast<long long>(data.size());
    ASSERT_TRUE(File::makeDirectory(kCache) || File::access(kCache));
    bucket = server->createBucket("cutrename");
    ASSERT_FALSE(bucket.empty());
    writeFile(cacheCopyOf(moved ? renamed : temporary), data);
    writeFile(listPath(), "[" + entryJson(bucket, temporary, length) + "," + entryJson(bucket, renamed, length) + "]");

    LogWatch log;
    ASSERT_NO_FATAL_FAILURE(TestSupport::addStorage(host, TestSupport::storageUrl(server->info(), bucket), storage));
    const std::string want = TestSupport::hashLine(renamed.substr(1), data);
    EXPECT_TRUE(waitUntil([&] { return bucketHashes(*server, bucket) == want; }));
    EXPECT_EQ(bucketHashes(*server, bucket), want);
    EXPECT_TRUE(waitUntil([&] { return readFile(listPath()) == "[]"; }))
        << readFile(listPath());
    EXPECT_FALSE(File::access(cacheCopyOf(temporary)));
    EXPECT_TRUE(readFile(cacheCopyOf(renamed)) == data);
    EXPECT_EQ(log.count("S3UploadManager::initUploadList file:" + temporary + " -> " + renamed +
                        ": interrupted rename finished"),
              1);

    int errors = 0;
    for (const LogWatch::Line& line : log.lines()) {
        if (line.level <= LOG_Level_ERROR && line.message.find("1700000000000") != std::string::npos) {
            ADD_FAILURE() << line.message;
            ++errors;
        }
    }
    EXPECT_EQ(errors, 0);
}
