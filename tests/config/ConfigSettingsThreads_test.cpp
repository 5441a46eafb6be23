// ctest-labels: threaded
// ctest-link: taliverde_config_plugin_host
//
// Several threads pass settings to the loaded plug-in's engines while readers
// read the settings file: every read sees one whole file, and no hand-set key
// is ever lost.

#include "TestSupport.h"

#include "Base/BaseSystem.h"
#include "Base/JsonValue.h"
#include "nx/sdk/Plugin.h"
#include "nx/sdk/SettingsResponse.h"
#include "nx/sdk/String.h"
#include "nx/sdk/analytics/Engine.h"
#include "nx/sdk/analytics/Integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nx::sdk;
using namespace nx::sdk::analytics;
namespace fs = std::filesystem;

namespace {

const std::string kSettingsPath = "qkplugin_config/storage_config.json";

std::string settingsText(const std::string& quota)
{
    return "{\"archive\": {\"hour\": 3, \"totalSize\": 300}, \"cacheSize\": 8, \"logLevel\": 5, \"totalSize\": \"" +
           quota + "\"}\n";
}

// One open, read to the end: what any reader of the file can get at once.
bool readWhole(const std::string& path, std::string& text)
{
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Loads the plug-in in a fresh working folder, starts kWriters threads that
// pass settings to its engines, and calls readOnce on this thread until they
// are done. Checks the file left behind.
class SettingsRace {
public:
    static constexpr int kWriters = 4;
    static constexpr int kWritesEach = 150;

    template <class Reader>
    void run(Reader readOnce)
    {
        const std::string oldDir = fs::current_path().string();
        ASSERT_FALSE(m_workDir.path().empty());
        ASSERT_EQ(::chdir(m_workDir.path().c_str()), 0);
        runInWorkDir(readOnce);
        ASSERT_EQ(::chdir(oldDir.c_str()), 0);
    }

    std::set<std::string> wholeFiles;

private:
    template <class Reader>
    void runInWorkDir(Reader& readOnce)
    {
        void* handle = ::dlopen(TALIVERDE_CONFIG_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        auto create = reinterpret_cast<CreatePluginFunc>(::dlsym(handle, kCreatePluginFuncName));
        ASSERT_NE(create, nullptr);
        Ptr<IPlugin> plugin = toPtr(create());
        Ptr<IIntegration> integration = queryInterfacePtr<IIntegration>(plugin);
        ASSERT_TRUE(integration);

        // Two threads share one engine (the server may call one engine from
        // several threads); the others have one each.
        std::vector<Ptr<IEngine>> engines;
        for (int i = 0; i < kWriters - 1; ++i) {
            Result<IEngine*> engine = integration->createEngine();
            ASSERT_TRUE(engine.isOk());
            engines.push_back(toPtr(engine.value));
        }

        const std::vector<std::string> quotas = {"1", "22", "333", "4444", "55555", "0"};
        for (const std::string& quota: quotas) wholeFiles.insert(settingsText(quota == "0" ? "1" : quota));

        fs::create_directory("qkplugin_config");
        TestSupport::writeFile(kSettingsPath, settingsText("1"));

        std::atomic<int> writersLeft{kWriters};
        std::atomic<int> failedResponses{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            IEngine* engine = engines[static_cast<size_t>(w == 0 ? 0 : w - 1)].get();
            writers.emplace_back([&, engine, w] {
                for (int i = 0; i < kWritesEach; ++i) {
                    auto settings = makePtr<StringMap>();
                    settings->setItem("text", quotas[static_cast<size_t>(w + i) % quotas.size()]);
                    Result<const ISettingsResponse*> result = engine->setSettings(settings.get());
                    Ptr<const ISettingsResponse> response = toPtr(result.value);
                    if (!result.isOk() || !response) ++failedResponses;
                }
                --writersLeft;
            });
        }
        while (writersLeft.load() > 0) readOnce();
        for (auto& writer: writers) writer.join();

        EXPECT_EQ(failedResponses.load(), 0);
        std::string last;
        ASSERT_TRUE(readWhole(kSettingsPath, last));
        EXPECT_EQ(wholeFiles.count(last), 1u) << last;
        // Nothing was ever unreadable, so nothing was kept aside; no
        // temporary file is left behind.
        EXPECT_FALSE(fs::exists(kSettingsPath + ".bad"));
        for (const auto& entry: fs::directory_iterator("qkplugin_config")) {
            EXPECT_EQ(entry.path().filename().string(), "storage_config.json");
        }

        engines.clear();
        integration.reset();
        plugin.reset();
        Public::Base::BaseSystem::stopSaveLog();
    }

    TestSupport::TempDir m_workDir;
};

TEST(ConfigSettingsThreads, WritersAndReadersNeverMeetAPartialFile)
{
    SettingsRace race;
    int reads = 0;
    std::vector<std::string> partial;
    std::string text;
    race.run([&] {
        ++reads;
        if (!readWhole(kSettingsPath, text)) {
            partial.push_back("<cannot open: " + std::to_string(errno) + ">");
        } else if (race.wholeFiles.count(text) == 0) {
            partial.push_back(text);
        }
    });
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(partial.empty()) << partial.size() << " of " << reads << " reads saw a partial file, first: \""
                                 << partial.front() << "\"";
}

// The storage plug-in reads the file through JsonValue::readFile, which
// File::load serves: a file renamed over while it is read must still come
// back whole, old or new.
TEST(ConfigSettingsThreads, JsonValueReaderNeverFailsWhileTheFileIsReplaced)
{
    SettingsRace race;
    int reads = 0;
    int failures = 0;
    race.run([&] {
        ++reads;
        Public::Base::JsonValue root;
        if (root.readFile(kSettingsPath) || root["cacheSize"]->toUint64() != 8 ||
            root["archive"]["totalSize"]->toUint64() != 300) {
            ++failures;
        }
    });
    EXPECT_GT(reads, 0);
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
}

}  // namespace
