#pragma once
// A test suite over the built plug-in loaded once, as the server loads it,
// in a working folder of its own, against the local S3 server (// ctest-link:
// vmshost_support; // ctest-fixtures: s3server). Each test takes the
// storage factory.

#include "PluginHost.h"
#include "S3TestServer.h"
#include "StorageUrl.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace TestSupport {

class LoadedPluginSuite : public ::testing::Test {
protected:
    // From the suite's SetUpTestSuite: enters a fresh working folder, writes
    // the plug-in's settings there, loads the plug-in and takes the entry
    // object.
    static void loadPlugin(const std::string& settings)
    {
        work.reset(new ScopedWorkDir);
        writeStorageSettings(settings);

        host.reset(new vmshost::PluginHost);
        ASSERT_TRUE(host->load()) << host->lastError();
        // The process's first call owns the factory's first reference.
        instance = vmshost::PluginRef<nxpl::PluginInterface>::adopt(host->callEntry());
        ASSERT_TRUE(instance);
    }

    static void TearDownTestSuite()
    {
        instance.reset();
        host.reset();
        work.reset();
    }

    void SetUp() override
    {
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
        factory = host->factory();
        ASSERT_TRUE(factory);
    }

    static inline std::unique_ptr<ScopedWorkDir> work;
    static inline std::unique_ptr<vmshost::PluginHost> host;
    static inline vmshost::PluginRef<nxpl::PluginInterface> instance;

    S3TestServer* server = nullptr;
    vmshost::PluginRef<nx_spl::StorageFactory> factory;
};

}  // namespace TestSupport
