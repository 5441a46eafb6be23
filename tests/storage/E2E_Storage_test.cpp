// ctest-link: vmshost_support
// ctest-fixtures: s3server
// ctest-timeout: 1080
// Files written, read, listed and removed through the built plug-in, loaded
// as the server loads it, against the local S3 server; boto3, sqlite3 and
// sha256sum check the results from outside.
#include "LoadedPluginSuite.h"
#include "PluginHost.h"
#include "StorageAccess.h"
#include "S3TestServer.h"
#include "StorageUrl.h"
#include "TimerHold.h"

#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using TestSupport::randomBytes;
using namespace Public::Base;
using TestSupport::Entry;
using TestSupport::S3TestServer;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

// The ULL suffix keeps the arithmetic in 64 bits: 10 * GiB is 10737418240, more than 32 bits can
// hold.
const uint64_t MiB = 1ULL << 20;
const uint64_t GiB = 1ULL << 30;
// Bit flags: BadPathsAndOddNames combines both to ask for a device that reads and writes.
const int kRead = nx_spl::io::ReadAccess;
const int kWrite = nx_spl::io::WriteAccess;
// Relative, so it is found from the working directory. A cache copy lies flat in this folder, each
// slash of its cloud path turned into an underscore: /hi/cam1/info.txt becomes _hi_cam1_info.txt.
const char kCache[] = "qkplugin_cache";
// Waits for an upload are bounded in time, not in tries: each try starts
// python, which a loaded machine makes slow.
const int kUploadWaitMs = 120000;

}  // namespace

// Drives the loaded plug-in through its storage interface and checks each effect in four places:
// the cache folder, the sqlite index, the upload list and the bucket. The plug-in is loaded once
// for the suite, while every test makes a bucket of its own and opens a storage over it. The index
// and the upload list carry the bucket's name, so tests do not share them. Cache copies are named
// by cloud path alone, so a new test should use paths that no other test uses.
class E2EStorage : public TestSupport::LoadedPluginSuite {
protected:
    // gtest runs this once, before the first test, so all tests share these settings. The
    // totalSize of 10 is what the expected 10 * GiB of free space rests on.
    static void SetUpTestSuite() { loadPlugin("{\"logLevel\":6,\"totalSize\":\"10\"}"); }

    void SetUp() override
    {
        SKIP_IF_CACHE_ON_MOUNTED_DISK();
        // The override replaces the base version, which gtest would otherwise call itself, so it
        // has to be called here.
        LoadedPluginSuite::SetUp();
    }

    // The helpers below fail the test and return: call them under
    // ASSERT_NO_FATAL_FAILURE.

    // A storage over a fresh bucket.
    void create(const std::string& hint)
    {
        bucket = server->createBucket(hint);
        ASSERT_FALSE(bucket.empty());
        // Last on purpose: a fatal failure inside open() returns only from open(), and with no
        // step after it nothing runs on a storage that was not made.
        open();
    }

    // Opens a storage over the current bucket, which must be set. Kept apart from create() so that
    // a test can fill the index first (RemoveFileAndDir) or open the same bucket a second time
    // (BadPathsAndOddNames).
    void open()
    {
        const auto& info = server->info();
        const std::string url =
            TestSupport::storageUrl(info, bucket);
        // Starts at -1 so that a call that never writes the code cannot pass the check for 0.
        int code = -1;
        storage = PluginHost::createStorage(factory.get(), url, code);
        ASSERT_TRUE(storage);
        ASSERT_EQ(code, 0);
    }

    std::string db() const { return std::string(kCache) + "/" + bucket + "_cache.db"; }

    // Writes data through a device and releases it.
    void put(const std::string& path, const std::string& data)
    {
        // The helper gives back an error text, empty on success, so a failure prints its reason.
        ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), path, data), "");
    }

    // Puts an object with boto3, its bytes taken from a file.
    void upload(const std::string& key, const std::string& data)
    {
        // The folder must outlive the boto3 call, which reads the body from it. Bucket, key and
        // file go in as arguments, not as Python source, so a key with quotes needs no escaping. A
        // Python exception ends the script before it prints ok.
        TestSupport::TempDir dir;
        const std::string file = dir.path() + "/body";
        writeFile(file, data);
        int status = -1;
        const std::string out = server->boto3("s3.upload_file(sys.argv[3], sys.argv[1], sys.argv[2])\nprint('ok')\n",
                                              {bucket, key, file}, &status);
        ASSERT_EQ(out, "ok\n");
    }

    // "size etag" of an object, or "missing".
    std::string head(const std::string& key)
    {
        // The ETag is printed with its own double quotes, which is why callers search for text
        // such as -3" with the quote at the end. Any ClientError counts as missing, and the output
        // keeps its newline.
        return server->boto3(
            "try:\n"
            "    h = s3.head_object(Bucket=sys.argv[1], Key=sys.argv[2])\n"
            "    print(h['ContentLength'], h['ETag'])\n"
            "except s3.exceptions.ClientError:\n"
            "    print('missing')\n",
            {bucket, key});
    }

    // An Entry reads as path, size and folder flag: {"/hi", 0, 1} is a folder.
    std::vector<Entry> list(const std::string& dir) { return TestSupport::listFolder(storage.get(), dir); }

    PluginRef<nx_spl::Storage> storage;
    std::string bucket;
};

TEST_F(E2EStorage, WrittenFileIsCachedIndexedAndUploaded)
{
    ASSERT_NO_FATAL_FAILURE(create("write"));
    const std::string data = randomBytes(20 * MiB, 1);
    ASSERT_NO_FATAL_FAILURE(put("/hi/cam1/info.txt", data));

    const std::string cache = std::string(kCache) + "/_hi_cam1_info.txt";
    const std::string list = std::string(kCache) + "/" + bucket + "_upload.json";
    // Read straight after the release, because the entry disappears once the upload has completed.
    // The length is 20 * 1048576 = 20971520, stored as a string.
    EXPECT_EQ(readFile(list), "[{\"bucket\":\"" + bucket +
                                  "\",\"cloudPath\":\"/hi/cam1/info.txt\",\"length\":\"20971520\","
                                  "\"localPath\":\"qkplugin_cache/"
                                  "_hi_cam1_info.txt\"}]");
    EXPECT_TRUE(readFile(cache) == data);
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT key, size, deleted FROM objects"), "hi/cam1/info.txt|20971520|0\n");

    // The queue sends it on its own: three parts of 8 MiB at most.
    std::string found;
    // Waits for both signs, since the object can appear shortly before its entry leaves the list.
    // The result of the wait is not used: the checks after it judge the last values and print
    // them.
    TestSupport::eventually(
        [&] {
            found = head("hi/cam1/info.txt");
            return found != "missing\n" && readFile(list) == "[]";
        },
        kUploadWaitMs, 100);
    // S3 ends the ETag of a multipart object with a dash and the number of parts: 20 MiB is 8 + 8
    // + 4, so -3.
    EXPECT_NE(found.find("-3\""), std::string::npos) << found;
    EXPECT_EQ(readFile(list), "[]");
    TestSupport::TempDir dir;
    const std::string back = dir.path() + "/back";
    EXPECT_EQ(server->boto3("s3.download_file(sys.argv[1], sys.argv[2], sys.argv[3])\nprint('ok')\n",
                            {bucket, "hi/cam1/info.txt", back}),
              "ok\n");
    EXPECT_EQ(TestSupport::sha256sumOf(back), TestSupport::sha256sumOf(cache));
    // The cache copy stays.
    EXPECT_TRUE(File::access(cache));
    // Once the new index's first listing has completed: the file counted once.
    int code = -1;
    EXPECT_EQ(TestSupport::freeSpaceOnceKnown(storage.get(), code), 10 * GiB - 20 * MiB);
    EXPECT_EQ(code, 0);
}

TEST_F(E2EStorage, RecordingIsIndexedWhenRenamed)
{
    ASSERT_NO_FATAL_FAILURE(create("rename"));
    const std::string data = randomBytes(9 * MiB, 3);
    int code = -1;
    // Waits until the first listing of the new index is through, so that the plain getFreeSpace
    // calls below compare with a settled value.
    const uint64_t free0 = TestSupport::freeSpaceOnceKnown(storage.get(), code);
    EXPECT_EQ(free0, 10 * GiB);
    {
        // The queue gives up a recording not renamed within three of its
        // ticks: none passes between the close and the rename.
        TestSupport::TimerHold hold;
        ASSERT_NO_FATAL_FAILURE(put("/hi/cam1/1700000000000.mkv", data));
        // Not indexed under its temporary name.
        EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT count(*) FROM objects"), "0\n");
        EXPECT_EQ(storage->getFreeSpace(nullptr), free0);

        // The rename has to happen inside the hold's scope. The scope closes before the wait for
        // the upload, which needs the queue's ticks again.
        storage->renameFile("/hi/cam1/1700000000000.mkv", "/hi/cam1/1700000000000_60000.mkv", &code);
        ASSERT_EQ(code, 0);
    }
    const std::string cache = std::string(kCache) + "/_hi_cam1_1700000000000_60000.mkv";
    EXPECT_FALSE(File::access(std::string(kCache) + "/_hi_cam1_1700000000000.mkv"));
    EXPECT_TRUE(readFile(cache) == data);
    const std::string list = std::string(kCache) + "/" + bucket + "_upload.json";
    // With the hold gone, a tick may already have sent the file, so an empty list is as good as
    // the single entry. An entry under the old name would fail.
    const std::string entries = readFile(list);
    EXPECT_TRUE(entries == "[]" || entries == "[{\"bucket\":\"" + bucket +
                                                 "\",\"cloudPath\":\"/hi/cam1/1700000000000_60000.mkv\","
                                                 "\"length\":\"9437184\",\"localPath\":\"" + cache + "\"}]")
        << entries;
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT key, size, deleted FROM objects"), "hi/cam1/1700000000000_60000.mkv|9437184|0\n");
    // The space is taken as soon as the renamed file has its row, whether or not the upload is
    // done.
    EXPECT_EQ(storage->getFreeSpace(nullptr), free0 - 9 * MiB);

    // Uploaded under the new key only, in two parts.
    std::string found;
    TestSupport::eventually(
        [&] {
            found = head("hi/cam1/1700000000000_60000.mkv");
            return found != "missing\n";
        },
        kUploadWaitMs, 100);
    // 9 MiB is 8 + 1, hence two parts.
    EXPECT_NE(found.find("-2\""), std::string::npos) << found;
    EXPECT_EQ(server->boto3("print([o['Key'] for o in s3.list_objects_v2(Bucket=sys.argv[1])['Contents']])\n",
                            {bucket}),
              "['hi/cam1/1700000000000_60000.mkv']\n");
}

TEST_F(E2EStorage, ReadDownloadsAMissingCacheCopy)
{
    ASSERT_NO_FATAL_FAILURE(create("read"));
    // The odd 5 bytes make the size a multiple of neither the 8 MiB part nor the read buffer, so a
    // lost or repeated tail would show.
    const std::string data = randomBytes(20 * MiB + 5, 2);
    ASSERT_NO_FATAL_FAILURE(upload("hi/cam1/get.bin", data));
    const std::string cache = std::string(kCache) + "/_hi_cam1_get.bin";
    ASSERT_FALSE(File::access(cache));

    int code = -1;
    nx_spl::IODevice* device = storage->open("/hi/cam1/get.bin", kRead, &code);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(device->size(&code), data.size());
    // Compared before the first read: the whole object is in the cache by the time open returns.
    EXPECT_TRUE(readFile(cache) == data);

    std::string back;
    // If each read fills the buffer, 20971525 bytes take 209 full reads and one of 71525; the next
    // returns 0 and ends the loop.
    char buffer[100000];
    while (uint32_t got = device->read(buffer, sizeof(buffer), &code)) back.append(buffer, got);
    // Code 0 tells the end of the file from a failed read, which also returns 0 bytes (see
    // MissingObjectOpensEmpty).
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(back == data);
    // The position just past the last byte is valid, one further is refused. The refused seek
    // leaves the device usable, as the seek to 7 and the read after it show.
    EXPECT_EQ(device->seek(data.size(), &code), 1);
    EXPECT_EQ(device->seek(data.size() + 1, &code), 0);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    EXPECT_EQ(device->seek(7, &code), 1);
    EXPECT_EQ(device->read(buffer, 10, &code), 10u);
    EXPECT_EQ(std::string(buffer, 10), data.substr(7, 10));
    device->releaseRef();

    // Nothing else is left in the cache folder from the download.
    EXPECT_EQ(runCommand("ls -A qkplugin_cache | grep -c download"), "0\n");
    // Read only: not queued. A row may come only from the re-listing a new
    // index gets on its first pass, and then it is the bucket's object.
    const std::string list = readFile(std::string(kCache) + "/" + bucket + "_upload.json");
    EXPECT_TRUE(list.empty() || list == "[]") << list;
    const std::string rows = TestSupport::sqliteQuery(db(), "SELECT key, size, deleted FROM objects");
    EXPECT_TRUE(rows.empty() || rows == "hi/cam1/get.bin|" + std::to_string(data.size()) + "|0\n") << rows;
}

// Opening an absent object for reading still gives a device. Its size is 0, and the read reports
// the error.
TEST_F(E2EStorage, MissingObjectOpensEmpty)
{
    ASSERT_NO_FATAL_FAILURE(create("missing"));
    int code = -1;
    nx_spl::IODevice* device = storage->open("/nope.txt", kRead, &code);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->size(&code), 0u);
    char buffer[16];
    EXPECT_EQ(device->read(buffer, sizeof(buffer), &code), 0u);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    device->releaseRef();
    // A file left here could pass for a cache copy, and fileExists also answers from the cache
    // folder.
    EXPECT_FALSE(File::access(std::string(kCache) + "/_nope.txt"));
}

TEST_F(E2EStorage, ListingsAndExistence)
{
    ASSERT_NO_FATAL_FAILURE(create("tree"));
    // Put past the plug-in: the folder listings below do not show it, while fileExists and
    // fileSize find it in the bucket.
    ASSERT_NO_FATAL_FAILURE(upload("remote/only.txt", "remote"));
    ASSERT_NO_FATAL_FAILURE(put("/hi/cam1/2024/a.txt", std::string(10, 'a')));
    ASSERT_NO_FATAL_FAILURE(put("/hi/cam1/2024/b.txt", std::string(20, 'b')));
    ASSERT_NO_FATAL_FAILURE(put("/hi/cam2/c.txt", std::string(5, 'c')));

    // The empty string names the root; "/" does not, so it lists nothing and does not exist as a
    // folder. A listing gives direct children only, folders with size 0.
    EXPECT_EQ(list(""), (std::vector<Entry>{{"/hi", 0, 1}}));
    EXPECT_EQ(list("/hi"), (std::vector<Entry>{{"/hi/cam1", 0, 1}, {"/hi/cam2", 0, 1}}));
    EXPECT_EQ(list("/hi/cam1/2024"),
              (std::vector<Entry>{{"/hi/cam1/2024/a.txt", 10, 0}, {"/hi/cam1/2024/b.txt", 20, 0}}));
    EXPECT_TRUE(list("/").empty());

    int code = -1;
    EXPECT_EQ(storage->dirExists("/hi", &code), 1);
    EXPECT_EQ(storage->dirExists("/zz", &code), 0);
    EXPECT_EQ(storage->dirExists("/", &code), 0);
    EXPECT_EQ(storage->dirExists("", &code), 1);
    // From the cache folder, and from the store.
    EXPECT_EQ(storage->fileExists("/hi/cam2/c.txt", &code), 1);
    EXPECT_EQ(storage->fileExists("/remote/only.txt", &code), 1);
    EXPECT_EQ(storage->fileSize("/remote/only.txt", &code), 6u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->fileExists("/remote/none.txt", &code), 0);
    EXPECT_EQ(code, 0);
    // For a missing object, fileExists has a valid answer and code 0, but fileSize has none to
    // give and reports an error beside its 0.
    EXPECT_EQ(storage->fileSize("/remote/none.txt", &code), 0u);
    EXPECT_EQ(code, nx_spl::error::StorageUnavailable);
}

TEST_F(E2EStorage, RemoveFileAndDir)
{
    bucket = server->createBucket("remove");
    ASSERT_FALSE(bucket.empty());
    // 2500 objects under bulk/ (and two deeper) put by boto3, and the index
    // a re-listing would have made of them.
    int status = -1;
    // The 2502 keys under bulk/ exceed the 1000 that S3 takes in one DeleteObjects request, so
    // removing the folder needs at least three. list() drains the lazy map, so a failed put raises
    // before ok is printed.
    const std::string out = server->boto3(
        "from concurrent.futures import ThreadPoolExecutor\n"
        "keys = ['bulk/k%04d.bin' % i for i in range(2500)] + ['bulk/sub/1.bin', 'bulk/sub/2.bin', 'rm/one.txt']\n"
        "with ThreadPoolExecutor(16) as pool:\n"
        "    list(pool.map(lambda k: s3.put_object(Bucket=sys.argv[1], Key=k, Body=b'xy'), keys))\n"
        "print('ok')\n",
        {bucket}, &status);
    ASSERT_EQ(out, "ok\n");
    File::makeDirectory(kCache);
    // Must run before open(), so that the storage finds a filled index. The recursion yields 0 to
    // 2499, and its key format has to match the Python one above. With the three single keys that
    // makes 2503 rows of 2 bytes, 5006 in all.
    TestSupport::sqliteQuery(db(),
           "CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
           "INSERT INTO objects (key, size) SELECT printf('bulk/k%04d.bin', i), 2 FROM n;"
           "INSERT INTO objects (key, size) VALUES ('bulk/sub/1.bin', 2), ('bulk/sub/2.bin', 2), ('rm/one.txt', 2);",
           false);
    ASSERT_NO_FATAL_FAILURE(open());
    const uint64_t total = storage->getTotalSpace(nullptr);
    EXPECT_EQ(storage->getFreeSpace(nullptr), total - 2503 * 2);

    // A file with a cache copy.
    int code = -1;
    // Opened and released only to bring a copy into the cache, so that removeFile has one to
    // delete.
    nx_spl::IODevice* device = storage->open("/rm/one.txt", kRead, &code);
    ASSERT_NE(device, nullptr);
    device->releaseRef();
    ASSERT_TRUE(File::access(std::string(kCache) + "/_rm_one.txt"));
    storage->removeFile("/rm/one.txt", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(head("rm/one.txt"), "missing\n");
    EXPECT_FALSE(File::access(std::string(kCache) + "/_rm_one.txt"));
    // The row stays, marked as deleted, and no longer counts towards the used space: 2502 * 2
    // bytes remain.
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT deleted FROM objects WHERE key = 'rm/one.txt'"), "1\n");
    EXPECT_EQ(storage->getFreeSpace(nullptr), total - 2502 * 2);

    storage->removeDir("/bulk", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(server->boto3("print(s3.list_objects_v2(Bucket=sys.argv[1])['KeyCount'])\n", {bucket}), "0\n");
    // One group only: all 2503 rows are marked, rm/one.txt from the earlier removal among them.
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT deleted, count(*) FROM objects GROUP BY deleted"), "1|2503\n");
    EXPECT_EQ(storage->dirExists("/bulk", &code), 0);
    EXPECT_EQ(storage->getFreeSpace(nullptr), total);
}

TEST_F(E2EStorage, BadPathsAndOddNames)
{
    ASSERT_NO_FATAL_FAILURE(create("paths"));
    ASSERT_NO_FATAL_FAILURE(put("/good.txt", "good"));
    const std::string listPath = std::string(kCache) + "/" + bucket + "_upload.json";

    // Names of the plug-in's own index and upload list, dot segments, an empty path, and a name
    // longer than the 255 bytes Linux allows for a file.
    const std::vector<std::string> bad = {bucket + "_cache.db", bucket + "_upload.json", "..", "/..",
                                          "/a/../b", "/./x", "", "/" + std::string(300, 'n')};
    for (const std::string& path : bad) {
        int code = -1;
        EXPECT_EQ(storage->open(path.c_str(), kRead | kWrite, &code), nullptr) << path;
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        storage->removeFile(path.c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
        // The source is a real file, so only the target can be the reason for the refusal. The
        // checks at the end show that good.txt kept its row and its bytes.
        storage->renameFile("/good.txt", path.c_str(), &code);
        EXPECT_EQ(code, nx_spl::error::UnknownError) << path;
    }
    int code = -1;
    storage->removeDir("/..", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);

    // Keys with characters that mean something in URLs and XML reach the
    // object of exactly that key.
    const std::vector<std::string> odd = {"odd/a b+c#%&<.txt", "odd/x?uploads", "odd/\xC3\xA4&amp;'\"~.txt"};
    // Sent unescaped, ?uploads would turn into a query and # would cut the key short; the literal
    // &amp; must not be decoded to &. The bodies odd0, odd1 and odd2 differ, so reading the wrong
    // object would show.
    for (size_t i = 0; i < odd.size(); ++i) ASSERT_NO_FATAL_FAILURE(upload(odd[i], "odd" + std::to_string(i)));
    for (size_t i = 0; i < odd.size(); ++i) {
        const std::string path = "/" + odd[i];
        EXPECT_EQ(storage->fileExists(path.c_str(), &code), 1) << path;
        EXPECT_EQ(storage->fileSize(path.c_str(), &code), 4u) << path;
        nx_spl::IODevice* device = storage->open(path.c_str(), kRead, &code);
        ASSERT_NE(device, nullptr) << path;
        char buffer[8];
        EXPECT_EQ(device->read(buffer, sizeof(buffer), &code), 4u);
        EXPECT_EQ(std::string(buffer, 4), "odd" + std::to_string(i));
        device->releaseRef();
    }
    // Indexed as a re-listing would, then removed with DeleteObjects.
    std::string values;
    // Builds one SQL row per key, with each apostrophe doubled as SQL requires; the third key
    // contains one.
    for (const std::string& key : odd) {
        std::string quoted;
        for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        values += std::string(values.empty() ? "" : ",") + "('" + quoted + "', 4, 0)";
    }
    // Closed while the rows are written; open() then starts over the same bucket with them in
    // place.
    storage.reset();
    // The new index's first listing may have indexed some already.
    TestSupport::sqliteQuery(db(), "INSERT OR REPLACE INTO objects (key, size, deleted) VALUES " + values + ";", false);
    ASSERT_NO_FATAL_FAILURE(open());
    storage->removeDir("/odd", &code);
    EXPECT_EQ(code, 0);
    // Asked object by object: the server's bucket listing may lag behind a
    // delete on a loaded machine.
    for (const std::string& key : odd) EXPECT_EQ(head(key), "missing\n") << key;

    // The index and the upload list are intact.
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "PRAGMA integrity_check"), "ok\n");
    // No refused path has left a row behind.
    EXPECT_EQ(TestSupport::sqliteQuery(db(), "SELECT key, deleted FROM objects WHERE key NOT LIKE 'odd/%'"), "good.txt|0\n");
    // The queue may have sent good.txt by now, so an empty list is accepted as well.
    const std::string entries = readFile(listPath);
    EXPECT_TRUE(entries == "[]" || entries.find("\"cloudPath\":\"/good.txt\"") != std::string::npos) << entries;
    EXPECT_EQ(readFile(std::string(kCache) + "/_good.txt"), "good");
}
