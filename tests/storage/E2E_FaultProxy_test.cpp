// ctest-link: vmshost_support
// ctest-fixtures: s3server
// Uploads through a proxy that fails, resets and delays requests: every
// closed file still ends in the bucket once, byte-identical.
#include "BucketContents.h"
#include "CacheFiles.h"
#include "Eventually.h"
#include "FaultProxy.h"
#include "PluginHost.h"
#include "PluginStorage.h"
#include "S3TestServer.h"
#include "StorageAccess.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Public::Base;
using TestSupport::FaultProxy;
using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const size_t KiB = 1024;
const size_t MiB = 1024 * KiB;

// The plug-in as the server runs it, its storage reaching the bucket through
// a fault proxy. Both steps fail the test and return; call them under
// ASSERT_NO_FATAL_FAILURE.
struct ProxiedStorage {
    // Starts the proxy, faults off, its log in logFile.
    void startProxy(const S3TestServer& server, const std::string& logFile, unsigned seed,
                    const TestSupport::FaultRates& rates = {})
    {
        proxy.reset(new FaultProxy(server.info(), logFile, seed, rates));
        ASSERT_NE(proxy->port(), 0) << "the fault proxy did not start";
    }

    // Writes the plug-in's settings, starts it and adds the storage of
    // bucket through the proxy.
    void startStorage(const S3TestServer& server, const std::string& bucket, const std::string& settings)
    {
        TestSupport::writeStorageSettings(settings);
        TestSupport::startWithStorage(host, TestSupport::storageUrl(server.info(), bucket, proxy->host()), storage);
    }

    std::unique_ptr<FaultProxy> proxy;
    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
};

// Polls every pollMs, for at most timeout, until the upload list is empty.
void waitForEmptyList(const std::string& list, std::chrono::milliseconds timeout, int pollMs)
{
    TestSupport::eventually([&] { return readFile(list) == "[]"; }, static_cast<int>(timeout.count()), pollMs);
}

}  // namespace

TEST(E2EFaultProxy, EveryClosedFileIsUploadedOnceThroughFailuresResetsAndDelays)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    ScopedWorkDir work;
    const std::string bucket = server->createBucket("faults");
    ASSERT_FALSE(bucket.empty());

    const unsigned seed = 20261214;
    std::printf("fault proxy seed %u\n", seed);
    ProxiedStorage proxied;
    ASSERT_NO_FATAL_FAILURE(proxied.startProxy(*server, work.path() + "/proxy.log", seed));
    ASSERT_NO_FATAL_FAILURE(proxied.startStorage(*server, bucket, "{\"logLevel\":6,\"totalSize\":\"10\"}"));
    PluginRef<nx_spl::Storage>& storage = proxied.storage;

    proxied.proxy->faultsOn();
    // Two recordings of two parts each, renamed as the server does, and a
    // few small files.
    std::map<std::string, std::string> expected;
    for (int camera = 1; camera <= 2; ++camera) {
        const std::string dir = "/hi/cam" + std::to_string(camera) + "/";
        const std::string data = randomBytes(9 * MiB, static_cast<uint32_t>(camera));
        ASSERT_EQ(TestSupport::writeAndRename(storage.get(), dir + "1700000000000.mkv", dir + "1700000000000_60000.mkv",
                                              data),
                  "");
        expected["hi/cam" + std::to_string(camera) + "/1700000000000_60000.mkv"] = data;
    }
    for (int n = 0; n < 4; ++n) {
        const std::string path = "/hi/info" + std::to_string(n) + ".txt";
        const std::string data = randomBytes(300 * KiB + n, static_cast<uint32_t>(100 + n));
        ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), path, data), "");
        expected[path.substr(1)] = data;
    }

    // The queue keeps at it until the list is empty.
    const std::string list = "qkplugin_cache/" + bucket + "_upload.json";
    waitForEmptyList(list, std::chrono::minutes(5), 500);
    EXPECT_EQ(readFile(list), "[]") << "uploads did not finish through the faults";
    storage.reset();

    // Checked straight at the server: the keys written, each once and
    // byte-identical, and no other object.
    std::string want;
    for (const auto& entry : expected) want += TestSupport::hashLine(entry.first, entry.second);
    EXPECT_EQ(TestSupport::bucketHashes(*server, bucket), want);

    // The proxy really did misbehave on the upload requests.
    const std::string log = readFile(work.path() + "/proxy.log");
    for (const char* kind : {" 500 ", " 503 ", " reset ", " delay "}) {
        EXPECT_NE(log.find(kind), std::string::npos) << "nothing like \"" << kind << "\" in the proxy log:\n" << log;
    }
}

// Removals the store refuses change nothing: the files stay queued with their
// list entries, cache copies and index rows, removeDir answers 8 as removeFile
// does, and the files go up once the store accepts requests again. A removal
// that succeeds takes the objects, the cache copies and the queue's hold, and
// nothing brings the objects back.
TEST(E2EFaultProxy, RefusedRemovalsChangeNothing)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    ScopedWorkDir work;
    const std::string bucket = server->createBucket("removals");
    ASSERT_FALSE(bucket.empty());

    // Rates 0: only DeleteObject, DeleteObjects and CreateMultipartUpload fail
    // (the last keeps the files queued), and only while faults are on.
    TestSupport::FaultRates rates;
    rates.fail = rates.reset = rates.resetAfter = rates.delay = 0;
    rates.failMatch = "^(DELETE [^?]*$|POST [^?]*\\?(delete|uploads)\\b)";
    ProxiedStorage proxied;
    ASSERT_NO_FATAL_FAILURE(proxied.startProxy(*server, work.path() + "/proxy.log", 1, rates));
    ASSERT_NO_FATAL_FAILURE(proxied.startStorage(*server, bucket, "{\"logLevel\":6}"));
    FaultProxy& proxy = *proxied.proxy;
    PluginRef<nx_spl::Storage>& storage = proxied.storage;
    int code = -1;

    proxy.faultsOn();
    const std::map<std::string, std::string> files = {{"/rm/a.txt", randomBytes(300 * KiB, 7)},
                                                      {"/rm/sub/b.txt", randomBytes(200 * KiB + 3, 8)}};
    for (const auto& file : files) ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), file.first, file.second), "");
    const std::string cache = "qkplugin_cache/";
    const std::string list = cache + bucket + "_upload.json";
    const std::string db = cache + bucket + "_cache.db";
    const std::string entries = readFile(list);
    const std::string rows = "rm/a.txt|0\nrm/sub/b.txt|0\n";
    ASSERT_EQ(TestSupport::sqliteQuery(db, "SELECT key, deleted FROM objects ORDER BY key"), rows);

    auto unchanged = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(readFile(list), entries);
        EXPECT_EQ(TestSupport::sqliteQuery(db, "SELECT key, deleted FROM objects ORDER BY key"), rows);
        for (const auto& file : files) {
            EXPECT_EQ(readFile(TestSupport::cacheCopyOf(file.first)), file.second);
            int exists = -1;
            EXPECT_EQ(storage->fileExists(file.first.c_str(), &exists), 1) << file.first;
        }
        EXPECT_EQ(TestSupport::listFolder(storage.get(), "/rm").size(), 2u);
    };

    storage->removeFile("/rm/a.txt", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    unchanged("removeFile refused");
    storage->removeDir("/rm", &code);
    EXPECT_EQ(code, nx_spl::error::UnknownError);
    unchanged("removeDir refused");

    // The store is back: both files go up, byte-identical.
    proxy.faultsOff();
    waitForEmptyList(list, std::chrono::minutes(2), 200);
    ASSERT_EQ(readFile(list), "[]") << "the refused removals lost the queued uploads";
    std::string want;
    for (const auto& file : files) want += TestSupport::hashLine(file.first.substr(1), file.second);
    EXPECT_EQ(TestSupport::bucketHashes(*server, bucket), want);

    // Accepted: objects, rows, cache copies and entries go, and stay gone.
    storage->removeDir("/rm", &code);
    EXPECT_EQ(code, 0);
    // Marked removed, or already dropped by the index's periodic refresh,
    // which runs on its own timer: no row of them is present.
    EXPECT_EQ(TestSupport::sqliteQuery(db, "SELECT key FROM objects WHERE deleted = 0 ORDER BY key"), "");
    for (const auto& file : files) {
        EXPECT_FALSE(File::access(TestSupport::cacheCopyOf(file.first))) << file.first;
        int exists = -1;
        EXPECT_EQ(storage->fileExists(file.first.c_str(), &exists), 0) << file.first;
    }
    EXPECT_TRUE(TestSupport::listFolder(storage.get(), "/rm").empty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(TestSupport::bucketHashes(*server, bucket), "");
    EXPECT_EQ(readFile(list), "[]");
    storage.reset();

    // The proxy did refuse the removals.
    const std::string log = readFile(work.path() + "/proxy.log");
    EXPECT_NE(log.find(" DELETE /"), std::string::npos) << log;
    EXPECT_NE(log.find("?delete"), std::string::npos) << log;
}

// One request in five failed or reset from the very first: the storage is
// still created, and every file read back from the bucket (its cache copy
// gone) is whole.
TEST(E2EFaultProxy, StorageStartsAndReadBacksAreWholeThroughFaults)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    ScopedWorkDir work;
    const std::string bucket = server->createBucket("readback");
    ASSERT_FALSE(bucket.empty());

    const unsigned seed = 20261215;
    std::printf("fault proxy seed %u\n", seed);
    TestSupport::FaultRates rates;
    rates.fail = 0.1;
    rates.reset = 0.05;
    rates.resetAfter = 0.05;
    rates.delay = 0;
    ProxiedStorage proxied;
    ASSERT_NO_FATAL_FAILURE(proxied.startProxy(*server, work.path() + "/proxy.log", seed, rates));
    proxied.proxy->faultsOn();
    ASSERT_NO_FATAL_FAILURE(proxied.startStorage(*server, bucket, "{\"logLevel\":6,\"totalSize\":\"10\"}"));
    PluginRef<nx_spl::Storage>& storage = proxied.storage;

    // Files of several ranges each, and one smaller than a range.
    const std::map<std::string, size_t> sizes = {
        {"/rb/a.bin", 9 * MiB + 5}, {"/rb/b.bin", 4 * MiB + 1}, {"/rb/c.bin", 6 * MiB}, {"/rb/d.txt", 1000}};
    std::map<std::string, std::string> expected;
    uint32_t salt = 40;
    for (const auto& file : sizes) {
        expected[file.first] = randomBytes(file.second, ++salt);
        ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), file.first, expected[file.first]), "");
    }
    const std::string list = "qkplugin_cache/" + bucket + "_upload.json";
    waitForEmptyList(list, std::chrono::minutes(5), 200);
    ASSERT_EQ(readFile(list), "[]") << "uploads did not finish through the faults";

    for (int round = 0; round < 3; ++round) {
        for (const auto& file : expected) {
            const std::string cacheCopy = TestSupport::cacheCopyOf(file.first);
            ASSERT_EQ(unlink(cacheCopy.c_str()), 0) << cacheCopy;
            std::string data;
            EXPECT_TRUE(TestSupport::readThroughDevice(storage.get(), file.first, data)) << file.first;
            writeFile(work.path() + "/read", data);
            writeFile(work.path() + "/want", file.second);
            EXPECT_EQ(TestSupport::sha256sumOf(work.path() + "/read"), TestSupport::sha256sumOf(work.path() + "/want"))
                << file.first << " read back " << data.size() << " of " << file.second.size() << " bytes";
        }
    }
    storage.reset();

    // Faults did hit the reads: lines "<fault> GET /<bucket>/rb/..." with
    // fault 500, 503, "reset" or "reset-after <status>".
    std::istringstream log(readFile(work.path() + "/proxy.log"));
    int faultedReads = 0;
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        std::string time, fault, method, path;
        words >> time >> fault;
        if (fault == "reset-after") words >> method;
        words >> method >> path;
        const bool faulted = fault == "500" || fault == "503" || fault == "reset" || fault == "reset-after";
        if (faulted && method == "GET" && path.find("/rb/") != std::string::npos) ++faultedReads;
    }
    EXPECT_GT(faultedReads, 0) << "no read was faulted";
}

// A download the store cuts short is not the file: open fails with "Unknown
// error" and leaves neither a cache copy nor a partial download behind. Once
// the store answers whole again, the same open serves the whole file.
TEST(E2EFaultProxy, DownloadCutShortIsNeitherServedNorKept)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    ScopedWorkDir work;
    const std::string bucket = server->createBucket("cutread");
    ASSERT_FALSE(bucket.empty());

    // Every answer with a body loses its second half while faults are on.
    TestSupport::FaultRates rates;
    rates.fail = rates.reset = rates.resetAfter = rates.delay = 0;
    rates.cut = 1;
    ProxiedStorage proxied;
    ASSERT_NO_FATAL_FAILURE(proxied.startProxy(*server, work.path() + "/proxy.log", 3, rates));
    ASSERT_NO_FATAL_FAILURE(proxied.startStorage(*server, bucket, "{\"logLevel\":6}"));
    FaultProxy& proxy = *proxied.proxy;
    PluginRef<nx_spl::Storage>& storage = proxied.storage;
    int code = -1;

    const std::string path = "/cut/info.bin";
    const std::string data = randomBytes(6 * MiB, 77);
    ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), path, data), "");
    const std::string cache = "qkplugin_cache/";
    const std::string list = cache + bucket + "_upload.json";
    waitForEmptyList(list, std::chrono::minutes(2), 200);
    ASSERT_EQ(readFile(list), "[]");
    const std::string copy = cache + "_cut_info.bin";
    ASSERT_EQ(unlink(copy.c_str()), 0);

    proxy.faultsOn();
    for (int mode : {int(nx_spl::io::ReadAccess), nx_spl::io::ReadAccess | nx_spl::io::WriteAccess}) {
        SCOPED_TRACE(mode);
        code = -1;
        nx_spl::IODevice* device = storage->open(path.c_str(), mode, &code);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(code, nx_spl::error::UnknownError);
        if (device) device->releaseRef();
        EXPECT_FALSE(File::access(copy));
        EXPECT_EQ(TestSupport::runCommand("ls -A " + cache + " | grep -c '^.download_'"), "0\n");
    }
    proxy.faultsOff();

    std::string read;
    EXPECT_TRUE(TestSupport::readThroughDevice(storage.get(), path, read));
    EXPECT_TRUE(read == data) << read.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(readFile(copy) == data);
    storage.reset();

    const std::string log = readFile(work.path() + "/proxy.log");
    EXPECT_NE(log.find("cut 206 GET /"), std::string::npos) << log;
}

// A start of a multipart upload whose answer is lost (the store made the
// upload, the connection was reset before the answer came) leaves no upload
// open on the store: not when the next listing of open uploads is refused
// once and the file then goes up, and not when the file is removed before
// it is tried again.
TEST(E2EFaultProxy, LostStartOfAnUploadLeavesNoUploadOpen)
{
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);

    struct Case {
        const char* name;
        const char* failMatch;  // refused once, after the lost answer
        bool removeAfterLoss;
    };
    const Case cases[] = {
        {"listing of open uploads refused once", "^GET [^ ]*[?&]uploads=", false},
        {"file removed before the next try", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir work;
        const std::string bucket = server->createBucket("lostcreate");
        ASSERT_FALSE(bucket.empty());
        TestSupport::FaultRates rates;
        rates.fail = rates.reset = rates.resetAfter = rates.delay = 0;
        rates.loseMatch = "^POST [^ ]*\\?uploads";
        rates.loseMatchCount = 1;
        rates.failMatch = c.failMatch;
        rates.failMatchCount = 1;
        ProxiedStorage proxied;
        ASSERT_NO_FATAL_FAILURE(proxied.startProxy(*server, work.path() + "/proxy.log", 1, rates));
        ASSERT_NO_FATAL_FAILURE(proxied.startStorage(*server, bucket, "{\"logLevel\":6}"));
        PluginRef<nx_spl::Storage>& storage = proxied.storage;
        int code = -1;

        proxied.proxy->faultsOn();
        const std::string data = randomBytes(1 * MiB + 17, 91);
        ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), "/lost/a.bin", data), "");
        const std::string list = "qkplugin_cache/" + bucket + "_upload.json";
        if (c.removeAfterLoss) {
            EXPECT_TRUE(TestSupport::eventually(
                [&] { return readFile(work.path() + "/proxy.log").find("reset-after 200 POST") != std::string::npos; },
                TestSupport::kHangMs, 20));
            storage->removeFile("/lost/a.bin", &code);
            EXPECT_EQ(code, 0);
        }
        waitForEmptyList(list, std::chrono::milliseconds(TestSupport::kHangMs), 100);
        ASSERT_EQ(readFile(list), "[]");

        // Aborts may still be on their way.
        const std::string openUploads =
            "r = s3.list_multipart_uploads(Bucket=sys.argv[1], Prefix='lost/')\n"
            "print(len(r.get('Uploads', [])))\n";
        std::string left;
        TestSupport::eventually([&] { return (left = server->boto3(openUploads, {bucket})) == "0\n"; },
                                TestSupport::kHangMs, 250);
        EXPECT_EQ(left, "0\n") << "open uploads; the proxy log:\n" << readFile(work.path() + "/proxy.log");
        const std::string objects =
            "print(sorted(o['Key'] for o in s3.list_objects_v2(Bucket=sys.argv[1]).get('Contents', [])))\n";
        EXPECT_EQ(server->boto3(objects, {bucket}), c.removeAfterLoss ? "[]\n" : "['lost/a.bin']\n");
        const std::string log = readFile(work.path() + "/proxy.log");
        EXPECT_NE(log.find("reset-after 200 POST"), std::string::npos) << log;
        storage.reset();
    }
}
