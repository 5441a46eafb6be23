// ctest-labels: threaded
// ctest-timeout: 120
#include "TestSupport.h"

#include "Base/File.h"
#include "Socket/HTTPCacheFile.h"
#include "Socket/ServerCacheFilePath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using Public::Base::SharedBuffer;
using Public::Network::HTTPCacheFile;
using Public::Network::ServerCacheFilePath;

TEST(CacheFileNames, UniqueFromEightThreads)
{
    const int threads = 8;
    const int perThread = 500;
    // Each thread fills its own inner list and the outer one keeps its size, so no lock is needed.
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&names, t] {
            for (int i = 0; i < perThread; ++i) names[t].push_back(ServerCacheFilePath::instance()->cachefilename());
        });
    }
    for (std::thread& w : workers) w.join();

    std::set<std::string> unique;
    for (const auto& list : names) {
        for (const std::string& name : list) {
            // The file must already exist when its name is handed out.
            EXPECT_EQ(0, ::access(name.c_str(), F_OK)) << name;
            unique.insert(name);
        }
    }
    // 8 threads with 500 names each give 4000; a name given twice would shrink the set.
    EXPECT_EQ((size_t)(threads * perThread), unique.size());
    // An empty name would mean that no file could be made.
    EXPECT_EQ(0u, unique.count(""));
    for (const std::string& name : unique) ::unlink(name.c_str());
}

// The owner writes while the engine pops on another thread: every byte
// comes out once, in order.
TEST(CacheFileNames, FileStoreWrittenWhilePopped)
{
    const std::string path = ServerCacheFilePath::instance()->cachefilename();
    ASSERT_FALSE(path.empty());
    HTTPCacheFile store(path, true, false);
    const std::string data = TestSupport::randomBytes(3 << 20, 7);
    std::thread writer([&] {
        // Steps of 4099 bytes do not line up with blocks of 4096, so the borders between writes
        // keep moving.
        for (size_t at = 0; at < data.size(); at += 4099) {
            size_t n = std::min<size_t>(4099, data.size() - at);
            ASSERT_EQ(n, store.write(data.data() + at, (unsigned int)n));
        }
    });
    std::string popped;
    // The end is known by the byte count alone: an empty pop only means that the reader has caught
    // up with the writer, so it yields and tries again.
    while (popped.size() < data.size()) {
        SharedBuffer piece = store.pop();
        if (piece.size() == 0) {
            std::this_thread::yield();
            continue;
        }
        popped += piece.toStdString();
    }
    writer.join();
    EXPECT_TRUE(popped == data);
}
