#pragma once
// One working folder for a whole test program over the plug-in's factory
// (// ctest-link: taliverde_storage_core): the factory reads its settings
// once, and its cache folder is the relative one there.

#include "PluginWorkDir.h"
#include "S3Storage.h"
#include "S3StorageFactory.h"

#include "Base/BaseSystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace TestSupport {

class FactoryEnvironment : public ::testing::Environment {
public:
    explicit FactoryEnvironment(const std::string& settings) : settings_(settings) {}

    void SetUp() override { work = enterPluginWorkDir(settings_); }

    void TearDown() override
    {
        // The entry's reference: the factory stops its timer and goes.
        S3StorageFactory::getInstance()->releaseRef();
        S3Storage::setClientMakerForTest(S3Storage::ClientMaker());
        PluginPathsTest::setMountRoot(std::string());
        Public::Base::BaseSystem::stopSaveLog();
        work.reset();
    }

    std::unique_ptr<ScopedWorkDir> work;

private:
    std::string settings_;
};

}  // namespace TestSupport
