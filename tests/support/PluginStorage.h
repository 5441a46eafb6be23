#pragma once
// A storage of the built plug-in as the server adds one, for the end-to-end
// tests that load the plug-in in the test process (// ctest-link:
// vmshost_support). The helpers fail the test on the way and return; call
// them under ASSERT_NO_FATAL_FAILURE.

#include "PluginHost.h"

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

// createStorage of url on the factory of a started host; fails the test
// unless it gives a storage with code 0.
inline void addStorage(const vmshost::PluginHost& host, const std::string& url,
                       vmshost::PluginRef<nx_spl::Storage>& storage)
{
    int code = -1;
    storage = host.createStorage(url, code);
    ASSERT_TRUE(storage);
    ASSERT_EQ(code, 0);
}

// Starts host as the server starts the plug-in, then adds the storage of
// url (addStorage).
inline void startWithStorage(vmshost::PluginHost& host, const std::string& url,
                             vmshost::PluginRef<nx_spl::Storage>& storage)
{
    ASSERT_TRUE(host.start()) << host.lastError();
    addStorage(host, url, storage);
}

}  // namespace TestSupport
