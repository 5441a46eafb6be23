// ctest-link: vmshost_support
// ctest-fixtures: s3server
// Uploads through a proxy that fails, resets and delays requests: every
// closed file still ends in the bucket once, byte-identical.
#include "FaultProxy.h"
#include "StorageAccess.h"
#include "PluginHost.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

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
    FaultProxy proxy(server->info(), work.path() + "/proxy.log", seed);
    ASSERT_NE(proxy.port(), 0) << "the fault proxy did not start";

    TestSupport::writeStorageSettings("{\"logLevel\":6,\"totalSize\":\"10\"}");
    PluginHost host;
    ASSERT_TRUE(host.start()) << host.lastError();

    const auto& info = server->info();
    const std::string url = TestSupport::storageUrl(info, bucket, proxy.host());
    int code = -1;
    PluginRef<nx_spl::Storage> storage = host.createStorage(url, code);
    ASSERT_TRUE(storage);
    ASSERT_EQ(code, 0);

    proxy.faultsOn();
    // Two recordings of two parts each, renamed as the server does, and a
    // few small files.
    std::map<std::string, std::string> expected;
    for (int camera = 1; camera <= 2; ++camera) {
        const std::string dir = "/hi/cam" + std::to_string(camera) + "/";
        const std::string data = randomBytes(9 * MiB, static_cast<uint32_t>(camera));
        ASSERT_EQ(TestSupport::writeThroughDevice(storage.get(), dir + "1700000000000.mkv", data), "");
        storage->renameFile((dir + "1700000000000.mkv").c_str(), (dir + "1700000000000_60000.mkv").c_str(), &code);
        ASSERT_EQ(code, 0);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (readFile(list) != "[]" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readFile(list), "[]") << "uploads did not finish through the faults";
    storage.reset();

    // Checked straight at the server: the keys written, each once and
    // byte-identical, and no other object.
    const std::string listing = server->boto3(
        "import hashlib\n"
        "for o in s3.list_objects_v2(Bucket=sys.argv[1]).get('Contents', []):\n"
        "    body = s3.get_object(Bucket=sys.argv[1], Key=o['Key'])['Body'].read()\n"
        "    print(o['Key'], hashlib.sha256(body).hexdigest())\n",
        {bucket});
    std::string want;
    for (const auto& entry : expected) {
        const std::string body = work.path() + "/body";
        writeFile(body, entry.second);
        want += entry.first + " " + TestSupport::sha256sumOf(body) + "\n";
    }
    EXPECT_EQ(listing, want);

    // The proxy really did misbehave on the upload requests.
    const std::string log = readFile(work.path() + "/proxy.log");
    for (const char* kind : {" 500 ", " 503 ", " reset ", " delay "}) {
        EXPECT_NE(log.find(kind), std::string::npos) << "nothing like \"" << kind << "\" in the proxy log:\n" << log;
    }
}
