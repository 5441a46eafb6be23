// ctest-link: confighost_support;vmshost_program
// ctest-fixtures: s3server
// The quota entered on the server's settings page reaches the storage
// plug-in: the configuration plug-in's engine, loaded as the server loads
// it, writes the settings file; a storage created afterwards by the storage
// plug-in, in a new process as after a server restart (vmshost), reports
// that quota as its total space against the local S3 server.
#include "ConfigHost.h"
#include "S3TestServer.h"
#include "StorageUrl.h"

#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using TestSupport::S3TestServer;
using TestSupport::ScopedWorkDir;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using TestSupport::writeFile;
using vmshost::ConfigHost;

namespace {

const uint64_t GiB = 1ULL << 30;
const char kSettings[] = "qkplugin_config/storage_config.json";

struct Created {
    int code = -1;
    uint64_t total = 0;
    std::string output;
};

// createStorage in a new vmshost process working in dir; the URL travels in
// the environment, so the secret never shows on a command line.
Created createStorageInNewProcess(const std::string& dir, const std::string& url)
{
    ::setenv("QK_QUOTA_TEST_URL", url.c_str(), 1);
    int status = -1;
    Created out;
    out.output = runCommand(shellQuote(VMSHOST_PROGRAM_PATH) + " --chdir " + shellQuote(dir) +
                                " --url-env QK_QUOTA_TEST_URL 2>&1",
                            &status);
    ::unsetenv("QK_QUOTA_TEST_URL");
    EXPECT_EQ(status, 0) << out.output;
    const std::string codeTag = "storage #1: code=";
    const std::string totalTag = "storage #1: available=1 total=";
    size_t at = out.output.find(codeTag);
    if (at != std::string::npos) out.code = std::atoi(out.output.c_str() + at + codeTag.size());
    at = out.output.find(totalTag);
    if (at != std::string::npos) out.total = std::strtoull(out.output.c_str() + at + totalTag.size(), nullptr, 10);
    return out;
}

}  // namespace

class E2EQuota : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work.reset(new ScopedWorkDir);
        config.reset(new ConfigHost);
        ASSERT_TRUE(config->load()) << config->lastError();
    }

    static void TearDownTestSuite()
    {
        config.reset();
        work.reset();
    }

    void SetUp() override
    {
        SKIP_IF_CACHE_ON_MOUNTED_DISK();
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
    }

    std::string urlOf(const std::string& bucket) const
    {
        const auto& info = server->info();
        return TestSupport::storageUrl(info, bucket);
    }

    static std::unique_ptr<ScopedWorkDir> work;
    static std::unique_ptr<ConfigHost> config;
    S3TestServer* server = nullptr;
};

std::unique_ptr<ScopedWorkDir> E2EQuota::work;
std::unique_ptr<ConfigHost> E2EQuota::config;

TEST_F(E2EQuota, QuotaSetOnTheSettingsPageIsTheTotalSpaceOfTheNextStorage)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;  // settings file before; "@" stands for the bucket's name
        std::string entered;                // the quota typed on the settings page
        std::string after;                  // exact bytes the engine writes
        uint64_t totalGiB;                  // total space the new storage reports
    };
    const std::vector<Case> cases = {
        {"no settings file yet", std::nullopt, "2048", "{\"totalSize\": \"2048\"}\n", 2048},
        {"other members are kept", std::string("{\"cacheSize\": 8, \"logLevel\": 5, \"totalSize\": 100}"), "2048",
         "{\"cacheSize\": 8, \"logLevel\": 5, \"totalSize\": \"2048\"}\n", 2048},
        {"zero is taken as one", std::nullopt, "0", "{\"totalSize\": \"1\"}\n", 1},
        {"the bucket's own quota comes first", std::string("{\"@\": {\"totalSize\": 5}, \"totalSize\": 100}"),
         "2048", "{\"@\": {\"totalSize\": 5}, \"totalSize\": \"2048\"}\n", 5},
    };

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string bucket = server->createBucket("quota");
        ASSERT_FALSE(bucket.empty());
        auto withBucket = [&bucket](std::string text) {
            for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + bucket.size())) {
                text.replace(at, 1, bucket);
            }
            return text;
        };

        // A server folder of its own per case; the engine writes relative to
        // the working folder.
        const std::string dir = work->path() + "/server" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        if (c.before) {
            ASSERT_EQ(::mkdir("qkplugin_config", 0755), 0);
            writeFile(kSettings, withBucket(*c.before));
        }

        std::map<std::string, std::string> values;
        ASSERT_TRUE(config->setQuota(c.entered, &values)) << config->lastError();
        EXPECT_EQ(values["text"], c.entered == "0" ? "1" : c.entered);
        const std::string written = readFile(kSettings);
        EXPECT_EQ(written, withBucket(c.after));

        const Created created = createStorageInNewProcess(dir, urlOf(bucket));
        EXPECT_EQ(created.code, 0) << created.output;
        EXPECT_EQ(created.total, c.totalGiB * GiB) << created.output;
        // The storage plug-in only reads the settings file.
        EXPECT_EQ(readFile(kSettings), written);
        // Nor does the secret show in what the new process printed.
        EXPECT_EQ(created.output.find(server->info().secretKey), std::string::npos);
    }
    ASSERT_EQ(::chdir(work->path().c_str()), 0);
}
