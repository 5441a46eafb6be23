#pragma once
// The process-wide setting of the storage tests that work without the
// factory: a plug-in working folder (// ctest-link:
// taliverde_storage_core), and no upload started by a close, so that
// queued files stay until a test's own tick starts one.

#include "PluginPaths.h"
#include "PluginWorkDir.h"
#include "S3UploadManager.h"

#include <gtest/gtest.h>

#include <memory>

namespace TestSupport {

class HeldUploadsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        work = enterPluginWorkDir("{\"logLevel\":6}");
        S3UploadManager::setStartAtCloseForTest(false);
    }
    void TearDown() override
    {
        S3UploadManager::setStartAtCloseForTest(true);
        PluginPathsTest::setMountRoot(std::string());
        work.reset();
    }

private:
    std::unique_ptr<ScopedWorkDir> work;
};

}  // namespace TestSupport
