// ctest-link: vmshost_support
// ctest-fixtures: s3server
// ctest-timeout: 3600
// Restarts of the server around the plug-in: files written and released
// just before the process ends (or is killed mid-upload) are uploaded by the
// next process, from its upload list, once each and byte for byte.
//
// Each process of the plug-in is a forked child that loads the built library
// in the test's working folder; the test process itself never loads it, and
// checks the bucket with boto3.
#include "StorageAccess.h"
#include "BucketContents.h"
#include "PluginHost.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "CacheFiles.h"
#include "ForkedChild.h"
#include "LogWatch.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::ChildEnd;
using TestSupport::LogWatch;
using TestSupport::S3TestServer;
using TestSupport::cacheCopyOf;
using TestSupport::flatName;
using TestSupport::ScopedWorkDir;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::runInChild;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const uint64_t MiB = 1ULL << 20;
const char kCache[] = "qkplugin_cache";
const char kReport[] = "child_report.txt";
const auto kChildTimeout = std::chrono::seconds(240);



// "name=value" lines a child leaves for the test.
class Report {
public:
    void set(const std::string& name, const std::string& value) { text += name + "=" + value + "\n"; }
    void set(const std::string& name, int value) { set(name, std::to_string(value)); }
    void save() const { writeFile(kReport, text); }

    // A child that failed: leaves error as its only report line and gives
    // the exit status 2.
    static int failed(const std::string& error)
    {
        Report report;
        report.set("error", error);
        report.save();
        return 2;
    }

    static std::map<std::string, std::string> load()
    {
        std::map<std::string, std::string> values;
        std::istringstream in(readFile(kReport));
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return values;
    }

private:
    std::string text;
};

// The plug-in as one server process holds it. Only ever made in a child.
class PluginProcess {
public:
    // Loads the library, takes the factory and adds the storage of url.
    std::string start(const std::string& url)
    {
        if (!host.start()) return "start: " + host.lastError();
        int code = -1;
        storage = host.createStorage(url, code);
        if (!storage || code != 0) return "createStorage code " + std::to_string(code);
        return std::string();
    }

    // Writes data through a device in 64 KiB pieces and releases it.
    std::string put(const std::string& path, const std::string& data)
    {
        return TestSupport::writeThroughDevice(storage.get(), path, data);
    }

    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
};

// The objects and open multipart uploads of a bucket, as boto3 sees them.
struct Inventory {
    std::map<std::string, std::pair<std::string, std::string>> objects;  // key -> {sha256, etag}
    std::map<std::string, int> uploads;                                   // "key uploadId" -> parts
};

}  // namespace

class E2ERestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_IF_CACHE_ON_MOUNTED_DISK();
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
        work.reset(new ScopedWorkDir);
        TestSupport::writeStorageSettings("{\"logLevel\":6,\"totalSize\":\"10\"}");
    }

    void TearDown() override { work.reset(); }

    // A fresh bucket and its URL; fails the test and returns: call it under
    // ASSERT_NO_FATAL_FAILURE.
    void create(const std::string& hint)
    {
        bucket = server->createBucket(hint);
        ASSERT_FALSE(bucket.empty());
        const auto& info = server->info();
        url = TestSupport::storageUrl(info, bucket);
    }

    std::string listPath() const { return std::string(kCache) + "/" + bucket + "_upload.json"; }

    // The entry of a file closed with length bytes.
    std::string entry(const std::string& cloudPath, size_t length) const
    {
        return "{\"bucket\":\"" + bucket + "\",\"cloudPath\":\"" + cloudPath + "\",\"length\":\"" +
               std::to_string(length) + "\",\"localPath\":\"" + cacheCopyOf(cloudPath) + "\"}";
    }

    // A new process that finds the files of the last one: it runs until
    // its upload list is empty, waits two more ticks for any second upload,
    // and reports for each cloud path how often an upload of it started,
    // completed and sent its part 1, and the order of the completions.
    std::map<std::string, std::string> restart(const std::vector<std::string>& cloudPaths)
    {
        Report empty;
        empty.save();
        const ChildEnd end = runInChild(
            [&]() -> int {
                LogWatch log;
                PluginProcess plugin;
                const std::string error = plugin.start(url);
                if (!error.empty()) return Report::failed(error);
                Report report;
                bool emptied = false;
                for (int i = 0; i < 1800 && !emptied; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    emptied = readFile(listPath()) == "[]";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                const std::vector<LogWatch::Line> lines = log.lines();
                std::string order;
                for (const std::string& cloudPath : cloudPaths) {
                    const std::string base = flatName(cloudPath);
                    int starts = 0, completes = 0, firstParts = 0;
                    for (const LogWatch::Line& line : lines) {
                        starts += line.message == "S3UploadItem::start: " + cacheCopyOf(cloudPath);
                        completes += line.message == "Upload Complete: " + base;
                        firstParts += line.message == "Upload Part Complete: 1 " + base;
                    }
                    report.set("starts " + cloudPath, starts);
                    report.set("completes " + cloudPath, completes);
                    report.set("part1 " + cloudPath, firstParts);
                }
                for (const LogWatch::Line& line : lines) {
                    if (line.message.rfind("Upload Complete: ", 0) == 0) order += line.message.substr(17) + " ";
                }
                report.set("order", order);
                report.set("emptied", emptied ? 1 : 0);
                report.save();
                // Ends as a crash would: nothing is torn down.
                ::_exit(emptied ? 0 : 3);
            },
            kChildTimeout);
        std::map<std::string, std::string> report = Report::load();
        EXPECT_TRUE(end.ok()) << end.describe() << " " << report["error"];
        return report;
    }

    // The next process sends cloudPath's file once, whole from part 1, and
    // leaves the upload list empty.
    void restartSendsWholeOnce(const std::string& cloudPath)
    {
        std::map<std::string, std::string> report = restart({cloudPath});
        EXPECT_EQ(report["starts " + cloudPath], "1");
        EXPECT_EQ(report["part1 " + cloudPath], "1");
        EXPECT_EQ(report["completes " + cloudPath], "1");
        EXPECT_EQ(readFile(listPath()), "[]");
    }

    Inventory inventory()
    {
        int status = -1;
        const std::string out = server->boto3(
            "import hashlib\n"
            "b = sys.argv[1]\n"
            "for o in s3.list_objects_v2(Bucket=b).get('Contents', []):\n"
            "    g = s3.get_object(Bucket=b, Key=o['Key'])\n"
            "    print('object', o['Key'], hashlib.sha256(g['Body'].read()).hexdigest(), g['ETag'])\n"
            "for u in s3.list_multipart_uploads(Bucket=b).get('Uploads', []):\n"
            "    p = s3.list_parts(Bucket=b, Key=u['Key'], UploadId=u['UploadId']).get('Parts', [])\n"
            "    print('upload', u['Key'], u['UploadId'], len(p))\n",
            {bucket}, &status);
        EXPECT_EQ(status, 0) << out;
        Inventory found;
        std::istringstream in(out);
        std::string kind;
        while (in >> kind) {
            if (kind == "object") {
                std::string key, sha, etag;
                in >> key >> sha >> etag;
                found.objects[key] = {sha, etag};
            } else if (kind == "upload") {
                std::string key, id;
                int parts = 0;
                in >> key >> id >> parts;
                found.uploads[key + " " + id] = parts;
            }
        }
        return found;
    }

    S3TestServer* server = nullptr;
    std::unique_ptr<ScopedWorkDir> work;
    std::string bucket;
    std::string url;
};

// Written and released, and the process gone before the next tick could
// start the upload: the next process uploads it once, whole.
TEST_F(E2ERestart, FileReleasedJustBeforeExitIsUploadedByTheNextProcess)
{
    ASSERT_NO_FATAL_FAILURE(create("restart"));
    const std::string cloudPath = "/hi/cam1/big.bin";
    const std::string data = randomBytes(50 * MiB, 81);

    const ChildEnd first = runInChild(
        [&]() -> int {
            PluginProcess plugin;
            std::string error = plugin.start(url);
            if (error.empty()) error = plugin.put(cloudPath, data);
            if (!error.empty()) return Report::failed(error);
            ::_exit(0);
        },
        kChildTimeout);
    ASSERT_TRUE(first.ok()) << first.describe() << " " << Report::load()["error"];

    // Before the restart: listed, cached, and not in the bucket.
    EXPECT_EQ(readFile(listPath()), "[" + entry(cloudPath, data.size()) + "]");
    ASSERT_TRUE(readFile(cacheCopyOf(cloudPath)) == data);
    const std::string sha = TestSupport::sha256sumOf(cacheCopyOf(cloudPath));
    Inventory before = inventory();
    EXPECT_TRUE(before.objects.empty());

    std::map<std::string, std::string> report = restart({cloudPath});
    EXPECT_EQ(report["starts " + cloudPath], "1");
    EXPECT_EQ(report["completes " + cloudPath], "1");
    EXPECT_EQ(readFile(listPath()), "[]");

    Inventory after = inventory();
    ASSERT_EQ(after.objects.size(), 1u);
    ASSERT_EQ(after.objects.count("hi/cam1/big.bin"), 1u);
    EXPECT_EQ(after.objects["hi/cam1/big.bin"].first, sha);
    // 50 MiB in parts of 8 MiB.
    const std::string etag = after.objects["hi/cam1/big.bin"].second;
    EXPECT_EQ(etag.substr(etag.size() - 3), "-7\"") << etag;
    // Nothing with parts is left open. An upload the first process started
    // as it exited holds no part and is unknown to its list; it can show only
    // once the server has handled that last request, after the listing above.
    for (const auto& upload : after.uploads) {
        if (before.uploads.count(upload.first) == 0) EXPECT_EQ(upload.second, 0) << upload.first;
    }
}

// Killed while parts are on their way: the next process aborts the upload
// the kill left open, uploads the file again from part 1, and the object is
// the written bytes.
TEST_F(E2ERestart, UploadKilledMidWayStartsAgainFromPartOne)
{
    ASSERT_NO_FATAL_FAILURE(create("killed"));
    const std::string cloudPath = "/hi/cam1/killed.bin";
    const std::string data = randomBytes(50 * MiB, 82);

    const ChildEnd first = runInChild(
        [&]() -> int {
            // Killed on the log's thread the moment the first part is
            // answered: the others are still on their way.
            LogWatch log([&](const LogWatch::Line& line) {
                if (line.message.rfind("Upload Part Complete: ", 0) == 0) ::kill(::getpid(), SIGKILL);
            });
            PluginProcess plugin;
            std::string error = plugin.start(url);
            if (error.empty()) error = plugin.put(cloudPath, data);
            if (!error.empty()) return Report::failed(error);
            std::this_thread::sleep_for(std::chrono::seconds(120));
            return 4;
        },
        kChildTimeout);
    ASSERT_TRUE(first.signalled && first.signal == SIGKILL) << first.describe() << " " << Report::load()["error"];

    EXPECT_EQ(readFile(listPath()), "[" + entry(cloudPath, data.size()) + "]");
    ASSERT_TRUE(readFile(cacheCopyOf(cloudPath)) == data);
    const std::string sha = TestSupport::sha256sumOf(cacheCopyOf(cloudPath));
    Inventory before = inventory();
    EXPECT_TRUE(before.objects.empty());
    ASSERT_EQ(before.uploads.size(), 1u);
    const std::string killedUpload = before.uploads.begin()->first;
    EXPECT_EQ(killedUpload.substr(0, killedUpload.find(' ')), "hi/cam1/killed.bin");
    EXPECT_GE(before.uploads.begin()->second, 1);
    EXPECT_LT(before.uploads.begin()->second, 7);

    restartSendsWholeOnce(cloudPath);

    Inventory after = inventory();
    ASSERT_EQ(after.objects.size(), 1u);
    EXPECT_EQ(after.objects["hi/cam1/killed.bin"].first, sha);
    const std::string etag = after.objects["hi/cam1/killed.bin"].second;
    EXPECT_EQ(etag.substr(etag.size() - 3), "-7\"") << etag;
    // The killed process's upload is aborted; the new one completed.
    EXPECT_TRUE(after.uploads.empty()) << after.uploads.begin()->first;
}

// Several files queued when the process is killed: the next process reads
// its upload list back and sends each file exactly once, in list order.
TEST_F(E2ERestart, QueuedFilesResumeFromTheUploadListOnceEach)
{
    ASSERT_NO_FATAL_FAILURE(create("queued"));
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (int i = 0; i < 5; ++i) {
        paths.push_back("/hi/cam" + std::to_string(i % 2) + "/file" + std::to_string(i) + ".txt");
        contents.push_back(randomBytes(300 * 1024 + 1000 * i, 90 + i));
    }

    const ChildEnd first = runInChild(
        [&]() -> int {
            PluginProcess plugin;
            std::string error = plugin.start(url);
            for (size_t i = 0; i < paths.size() && error.empty(); ++i) error = plugin.put(paths[i], contents[i]);
            if (!error.empty()) return Report::failed(error);
            ::kill(::getpid(), SIGKILL);
            return 4;
        },
        kChildTimeout);
    ASSERT_TRUE(first.signalled && first.signal == SIGKILL) << first.describe() << " " << Report::load()["error"];

    // A tick of the killed process may have sent the first files already.
    // What a kill leaves: no file lost (each is in the bucket, whole, or
    // still listed, or both: the kill may fall between an upload's
    // completion and the removal of its entry), and the list in the order
    // of the releases.
    const std::string listed = readFile(listPath());
    Inventory before = inventory();
    std::vector<std::string> pending;
    std::string expectedList;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string key = paths[i].substr(1);
        const bool inList = listed.find(entry(paths[i], contents[i].size())) != std::string::npos;
        const bool inBucket = before.objects.count(key) == 1;
        EXPECT_TRUE(inList || inBucket) << paths[i] << " lost";
        if (inBucket) {
            EXPECT_EQ(key + " " + before.objects[key].first + "\n", TestSupport::hashLine(key, contents[i]))
                << paths[i] << " not whole";
        }
        if (inList) {
            pending.push_back(paths[i]);
            expectedList += std::string(expectedList.empty() ? "" : ",") + entry(paths[i], contents[i].size());
        }
    }
    EXPECT_EQ(listed, "[" + expectedList + "]");
    ASSERT_FALSE(pending.empty()) << "every file was uploaded before the kill";

    // Every listed file is sent once more, whole, also one already in the
    // bucket; a file off the list is not sent again.
    std::map<std::string, std::string> report = restart(paths);
    std::string expectedOrder;
    for (const std::string& path : paths) {
        const bool wasPending = std::find(pending.begin(), pending.end(), path) != pending.end();
        EXPECT_EQ(report["starts " + path], wasPending ? "1" : "0") << path;
        EXPECT_EQ(report["completes " + path], wasPending ? "1" : "0") << path;
        if (wasPending) expectedOrder += flatName(path) + " ";
    }
    EXPECT_EQ(report["order"], expectedOrder);
    EXPECT_EQ(readFile(listPath()), "[]");

    Inventory after = inventory();
    EXPECT_EQ(after.objects.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(after.objects.count(paths[i].substr(1)), 1u) << paths[i];
        EXPECT_EQ(after.objects[paths[i].substr(1)].first, TestSupport::sha256sumOf(cacheCopyOf(paths[i]))) << paths[i];
        EXPECT_TRUE(readFile(cacheCopyOf(paths[i])) == contents[i]) << paths[i];
    }
    // The restart leaves no upload open, not even one cut short by the kill.
    EXPECT_TRUE(after.uploads.empty()) << after.uploads.begin()->first;
}

// The state a kill leaves between an upload's completion and the removal of
// its entry: the object whole in the bucket and the file still listed. The
// next process sends it again, whole, once, and the object stays the
// written bytes.
TEST_F(E2ERestart, UploadedButStillListedIsSentAgainWhole)
{
    ASSERT_NO_FATAL_FAILURE(create("relisted"));
    const std::string cloudPath = "/hi/cam0/done.bin";
    const std::string data = randomBytes(9 * MiB + 5, 97);

    const ChildEnd first = runInChild(
        [&]() -> int {
            PluginProcess plugin;
            std::string error = plugin.start(url);
            if (error.empty()) error = plugin.put(cloudPath, data);
            if (!error.empty()) return Report::failed(error);
            // Until the upload has completed and its entry is gone.
            while (readFile(listPath()) != "[]") std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::_exit(0);
        },
        kChildTimeout);
    ASSERT_TRUE(first.ok()) << first.describe() << " " << Report::load()["error"];
    Inventory before = inventory();
    ASSERT_EQ(before.objects.size(), 1u);
    EXPECT_EQ("hi/cam0/done.bin " + before.objects["hi/cam0/done.bin"].first + "\n",
              TestSupport::hashLine("hi/cam0/done.bin", data));
    // The entry back as it stood before the completion.
    writeFile(listPath(), "[" + entry(cloudPath, data.size()) + "]");

    restartSendsWholeOnce(cloudPath);

    Inventory after = inventory();
    ASSERT_EQ(after.objects.size(), 1u);
    EXPECT_EQ("hi/cam0/done.bin " + after.objects["hi/cam0/done.bin"].first + "\n",
              TestSupport::hashLine("hi/cam0/done.bin", data));
    // 9 MiB in parts of 8 MiB, sent anew: no upload left open.
    const std::string etag = after.objects["hi/cam0/done.bin"].second;
    EXPECT_EQ(etag.substr(etag.size() - 3), "-2\"") << etag;
    EXPECT_TRUE(after.uploads.empty()) << after.uploads.begin()->first;
}
