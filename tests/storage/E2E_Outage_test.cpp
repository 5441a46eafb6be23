// ctest-link: vmshost_support
// ctest-timeout: 3600
// The S3 server going away for a while under the built plug-in: files
// queued meanwhile fail to start their uploads (and say so in the log),
// then all go up once the server is back on the same folder and port.
// Runs its own server, so that stopping it disturbs no other test.
#include "BucketContents.h"
#include "Eventually.h"
#include "PluginHost.h"
#include "PluginStorage.h"
#include "PrivateS3Bucket.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "LogWatch.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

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
using TestSupport::LogWatch;
using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::randomBytes;
using TestSupport::readFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const char kCache[] = "qkplugin_cache";

}  // namespace

TEST(E2EOutage, QueuedFilesWaitOutAServerOutageAndThenAllUpload)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    TestSupport::PrivateS3Bucket s3;
    ASSERT_NO_FATAL_FAILURE(s3.start("outage"));
    S3TestServer* server = s3.server();
    const std::string& bucket = s3.bucket();
    const int port = server->info().port;

    ScopedWorkDir work;
    TestSupport::writeStorageSettings("{\"logLevel\":6}");
    LogWatch log;
    PluginHost host;
    PluginRef<nx_spl::Storage> storage;
    ASSERT_NO_FATAL_FAILURE(TestSupport::startWithStorage(host, s3.url(), storage));
    int code = -1;

    // The server goes; three files are written and released meanwhile.
    ASSERT_TRUE(server->stop());
    const auto stopped = std::chrono::steady_clock::now();
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    std::map<std::string, std::string> written;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = "/hi/cam1/" + names[i];
        const std::string data = randomBytes(200 * 1024 + 7 * i, 40 + i);
        nx_spl::IODevice* device = storage->open(path.c_str(), nx_spl::io::WriteAccess, &code);
        ASSERT_NE(device, nullptr) << path;
        ASSERT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
        device->releaseRef();
        written["hi/cam1/" + names[i]] = data;
    }
    const std::string listPath = std::string(kCache) + "/" + bucket + "_upload.json";
    std::string expectedList;
    for (const std::string& name : names) {
        expectedList += std::string(expectedList.empty() ? "" : ",") + "{\"bucket\":\"" + bucket +
                        "\",\"cloudPath\":\"/hi/cam1/" + name + "\",\"length\":\"" +
                        std::to_string(written["hi/cam1/" + name].size()) +
                        "\",\"localPath\":\"qkplugin_cache/_hi_cam1_" + name + "\"}";
    }
    EXPECT_EQ(readFile(listPath), "[" + expectedList + "]");

    // The queue's first try fails while the server is away.
    ASSERT_TRUE(log.waitFor("CreateMultipartUpload Error..._hi_cam1_a.txt ", std::chrono::minutes(10)));
    std::this_thread::sleep_until(stopped + std::chrono::seconds(5));
    EXPECT_EQ(readFile(listPath), "[" + expectedList + "]");
    ASSERT_TRUE(server->start());
    ASSERT_EQ(server->info().port, port);

    const bool emptied = TestSupport::eventually([&] { return readFile(listPath) == "[]"; }, 600000, 100);
    EXPECT_TRUE(emptied) << readFile(listPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // The failures were logged at level 2; every file completed once, and
    // they completed in queue order. (A released file joins the back of the
    // queue and a failed one goes back there when the queue next looks at
    // it, so when the server comes back the queue holds the files in the
    // order of their last release or return; how these interleave depends
    // on how long each open waited for the server.)
    int failures = 0;
    std::vector<std::string> completions;
    std::vector<std::string> queueOrder;
    const auto toBack = [&](const std::string& name) {
        queueOrder.erase(std::remove(queueOrder.begin(), queueOrder.end(), name), queueOrder.end());
        queueOrder.push_back(name);
    };
    const std::string released = "S3IODevice::~S3IODevice: url:_hi_cam1_";
    const std::string failed = "CreateMultipartUpload Error..._hi_cam1_";
    const std::string queuedAgain = "S3UploadManager::nextToStart file:qkplugin_cache/_hi_cam1_";
    for (const LogWatch::Line& line : log.lines()) {
        if (line.message.rfind(released, 0) == 0 && line.message.find(" mode:4 ") != std::string::npos)
            toBack(line.message.substr(released.size(), line.message.find(' ', released.size()) - released.size()));
        if (line.message.rfind("CreateMultipartUpload Error...", 0) == 0) {
            ++failures;
            EXPECT_EQ(line.level, LOG_Level_ERROR) << line.message;
            EXPECT_EQ(line.message.rfind(failed, 0), 0u) << line.message;
        }
        if (line.message.rfind(queuedAgain, 0) == 0)
            toBack(line.message.substr(queuedAgain.size(),
                                       line.message.find(' ', queuedAgain.size()) - queuedAgain.size()));
        if (line.message.rfind("Upload Complete: _hi_cam1_", 0) == 0) completions.push_back(line.message.substr(26));
    }
    EXPECT_GE(failures, 1);
    ASSERT_EQ(completions.size(), names.size());
    EXPECT_EQ(completions, queueOrder);

    // The bucket holds exactly the written bytes, and no upload is left open.
    int status = -1;
    const std::string out = server->boto3(
        "import hashlib\n"
        "b = sys.argv[1]\n"
        "for o in s3.list_objects_v2(Bucket=b).get('Contents', []):\n"
        "    print(o['Key'], hashlib.sha256(s3.get_object(Bucket=b, Key=o['Key'])['Body'].read()).hexdigest())\n"
        "print('uploads', len(s3.list_multipart_uploads(Bucket=b).get('Uploads', [])))\n",
        {bucket}, &status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (const auto& object : written) expected += TestSupport::hashLine(object.first, object.second);
    EXPECT_EQ(out, expected + "uploads 0\n");
    EXPECT_EQ(readFile(listPath), "[]");

    storage.reset();
}
