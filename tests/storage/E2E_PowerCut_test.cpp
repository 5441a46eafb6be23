// ctest-link: vmshost_program;qk_powercut_layer
// ctest-fixtures: s3server
// ctest-timeout: 300
// A few simulated power cuts of a recording server (the long run is
// tools/powercut/powercut_soak): vmshost records with the power-cut layer
// under its cache folder and is cut 2-4 s after its cameras start; the
// folder is put back to what the disk would hold (unsynced bytes and entries
// lost, now and then part of them written back), the next session starts on
// it, and a session that records nothing drains the queue. Every recording closed and renamed
// before a cut is then in the bucket byte for byte, or an ERROR names it;
// no object differs from what was written and no upload stays open.
//
// QK_POWERCUT_SEED=S replays a run (the seed is printed).
#include "PowerCutSoak.h"
#include "S3TestServer.h"
#include "StorageUrl.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace TestSupport;

TEST(E2EPowerCut, ClosedRecordingsSurviveCutsOrAreReported)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);
    TempDir work;
    const std::string bucket = server->createBucket("powercut");
    ASSERT_FALSE(bucket.empty());

    PowerCutSoakOptions options;
    options.vmshost = VMSHOST_PROGRAM_PATH;
    options.layer = QK_POWERCUT_LAYER;
    options.work = work.path();
    options.cuts = 4;
    options.drainEvery = 0;  // one drain, after the last cut
    options.minCameras = 2;
    options.maxCameras = 4;
    options.minFileMiB = 1;
    options.maxFileMiB = 2;
    options.minChunkSec = 1;
    options.maxChunkSec = 1;
    options.minCutMs = 2000;
    options.maxCutMs = 4000;
    options.cutAfterRecordingStarts = true;
    options.drainTimeoutSec = 120;
    options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    if (const char* text = std::getenv("QK_POWERCUT_SEED")) options.seed = std::strtoull(text, nullptr, 10);
    std::printf("power-cut seed %llu (replay: QK_POWERCUT_SEED=%llu)\n", static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.seed));

    const PowerCutSoakResult result = runPowerCutSoak(*server, bucket, options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.failures, "");
    EXPECT_EQ(result.missingSilent, 0) << result.summary;
    EXPECT_EQ(result.differ, 0) << result.summary;
    EXPECT_EQ(result.queued, 0) << result.summary;
    EXPECT_EQ(result.openUploads, 0) << result.summary;
    EXPECT_GT(result.journalled, 0) << "no recording was closed before a cut";
}
