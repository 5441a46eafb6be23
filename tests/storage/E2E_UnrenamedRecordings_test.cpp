// ctest-link: vmshost_support
// ctest-timeout: 840
// The built plug-in, loaded as the server loads it, with a 1 GiB cache that
// a previous session filled with recordings the server never renamed (listed
// for upload, so tried again at this start). While the S3 server is away,
// new recordings and an archive file named "upload.json" queue up behind
// them and push the cache over its limit: the unrenamed recordings give way,
// no queued file is dropped, the archive file is not taken for an upload
// list, and once the server is back every queued file reaches the bucket
// byte for byte while the cache stays within its limit. Runs its own server,
// so that stopping it disturbs no other test.
#include "PluginHost.h"
#include "PluginStorage.h"
#include "PrivateS3Bucket.h"
#include "S3TestServer.h"
#include "StorageAccess.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "CacheFiles.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "WorkDir.h"
#include "XorshiftBytes.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
const uint64_t kCacheLimit = 1024 * MiB;

// What the cache sweep counts: the sizes of the files of the cache folder.
uint64_t cacheSum()
{
    uint64_t sum = 0;
    DIR* dir = ::opendir(kCache);
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (::stat(cacheFile(entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            sum += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(dir);
    return sum;
}

// Polls every 100 ms, at most limit; whether done came true.
bool waitFor(std::chrono::seconds limit, const std::function<bool()>& done)
{
    return TestSupport::eventually(done, static_cast<int>(std::chrono::milliseconds(limit).count()), 100);
}

// Messages holding text.
int countContaining(LogCapture& log, const std::string& text)
{
    int n = 0;
    for (const std::string& line : log.flush()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace

TEST(E2EUnrenamedRecordings, GiveWayToQueuedFilesWhenTheCacheIsFull)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    TestSupport::PrivateS3Bucket s3;
    ASSERT_NO_FATAL_FAILURE(s3.start("unrenamed"));
    S3TestServer* server = s3.server();
    const std::string& bucket = s3.bucket();

    ScopedWorkDir work;
    TestSupport::writeStorageSettings("{\"cacheSize\":1}");

    // The previous session: three recordings closed and never renamed, 990
    // MiB of cache (sparse), all still in the upload list.
    ASSERT_TRUE(File::makeDirectory(kCache));
    std::vector<std::string> stale;
    std::string list;
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/cam/" + std::to_string(1700000000000LL + i) + ".mkv";
        stale.push_back(TestSupport::cacheCopyOf(path));
        writeFile(stale.back(), "");
        ASSERT_EQ(::truncate(stale.back().c_str(), static_cast<off_t>(330 * MiB)), 0);
        list += std::string(list.empty() ? "" : ",") + "{\"bucket\":\"" + bucket + "\",\"cloudPath\":\"" + path +
                "\",\"localPath\":\"" + stale.back() + "\"}";
    }
    const std::string listPath = cacheFile(bucket + "_upload.json");
    writeFile(listPath, "[" + list + "]");

    LogCapture log;
    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
    ASSERT_NO_FATAL_FAILURE(TestSupport::startWithStorage(host, s3.url(), storage));

    // Read back 5 s after the start, tried once more, and given up after
    // one rename wait (the three wait together).
    EXPECT_TRUE(waitFor(std::chrono::seconds(120), [&] { return countContaining(log, "not renamed in time") == 3; }))
        << countContaining(log, "not renamed in time");
    for (const std::string& path : stale) EXPECT_TRUE(File::access(path)) << path << " removed while room was left";
    ASSERT_TRUE(server->stop());

    // Queued behind them while the store is away: an archive file whose
    // cache name ends like an upload list, and recordings renamed as the
    // server renames them. 990 + 48 MiB: over the limit.
    const std::string notAList = "{\"camera\":1}";
    ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), "/cam/upload.json", notAList), "");
    std::vector<std::pair<std::string, std::string>> good;
    for (int i = 0; i < 6; ++i) {
        const std::string ts = std::to_string(1700000100000LL + i * 60000);
        const std::string data = TestSupport::xorshiftBytes(8 * MiB, static_cast<unsigned>(i + 1));
        ASSERT_EQ(TestSupport::writeAndRename(storage.get(), "/cam/" + ts + ".mkv", "/cam/" + ts + "_60000.mkv", data),
                  "");
        good.emplace_back("cam/" + ts + "_60000.mkv", data);
    }

    // The sweep makes room with the unrenamed recordings, oldest first,
    // and drops no queued file.
    EXPECT_TRUE(waitFor(std::chrono::seconds(120), [&] { return cacheSum() <= kCacheLimit; })) << cacheSum();
    EXPECT_FALSE(File::access(stale[0]));
    EXPECT_EQ(countContaining(log, "queued upload dropped"), 0);
    for (const auto& file : good) EXPECT_TRUE(File::access(TestSupport::cacheCopyOf("/" + file.first))) << file.first;
    EXPECT_EQ(readFile(cacheFile("_cam_upload.json")), notAList);
    EXPECT_FALSE(File::access(cacheFile("_cam_upload.json.corrupt")));
    const std::string listed = readFile(listPath);
    EXPECT_EQ(listed.find(stale[0]), std::string::npos) << listed;

    // With the store back every queued file arrives, and nothing stays
    // listed but the unrenamed recordings the sweep did not need to take.
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(waitFor(std::chrono::seconds(120), [&] {
        return countContaining(log, "Upload Complete: ") >= static_cast<int>(good.size()) + 1;
    })) << countContaining(log, "Upload Complete: ");
    std::string expected;
    for (const auto& file : good) {
        expected += file.first + " " + TestSupport::sha256sumOf(TestSupport::cacheCopyOf("/" + file.first)) + "\n";
    }
    expected += "cam/upload.json " + TestSupport::sha256sumOf(cacheFile("_cam_upload.json")) + "\n";
    EXPECT_EQ(server->boto3("import hashlib\n"
                            "keys = sorted(o['Key'] for o in s3.list_objects_v2(Bucket=sys.argv[1]).get('Contents', []))\n"
                            "for k in keys:\n"
                            "    body = s3.get_object(Bucket=sys.argv[1], Key=k)['Body'].read()\n"
                            "    print(k, hashlib.sha256(body).hexdigest())\n"
                            "print(len(s3.list_multipart_uploads(Bucket=sys.argv[1]).get('Uploads', [])))\n",
                            {bucket}),
              expected + "0\n");
    for (const std::string& path : stale) {
        if (!File::access(path)) continue;
        EXPECT_NE(readFile(listPath).find(path), std::string::npos) << path << " kept but unlisted";
    }
    EXPECT_LE(cacheSum(), kCacheLimit);
    storage.reset();
}
