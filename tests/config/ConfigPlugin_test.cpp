// ctest-link: taliverde_config_plugin_host
//
// Loads the built configuration plug-in the way the VMS server does (dlopen,
// createNxPlugin, interface queries) in a fresh working folder, and checks
// its manifests, the settings responses and the exact bytes of the settings
// file it writes.

#include "Eventually.h"
#include "TestSupport.h"

#include "Base/BaseSystem.h"
#include "nx/sdk/DeviceInfo.h"
#include "nx/sdk/Plugin.h"
#include "nx/sdk/SettingsResponse.h"
#include "nx/sdk/String.h"
#include "nx/sdk/analytics/ConsumingDeviceAgent.h"
#include "nx/sdk/analytics/Engine.h"
#include "nx/sdk/analytics/Integration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nx::sdk;
using namespace nx::sdk::analytics;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the plug-in's text, so the missing blanks after the comma, the full
// stop and the semicolon belong to it.
const std::string kDescription =
    "Unable to obtain the actual quota size of the bucket,please confirm the correctness of the configuration "
    "again.If the filled value is greater than the actual value,it will cause the bucket to stop uploading;If the "
    "filled value is smaller than the actual value,it will cause Nx to start overwriting execution too early and "
    "cannot fully utilize the space.";

// Relative to the current folder, like the path the plug-in uses. It only points into the
// temporary folder after SetUpTestSuite has changed directory.
const std::string kSettingsPath = "qkplugin_config/storage_config.json";

// The settings model as the engine answers it (json11 form of the model).
const std::string kModelDump =
    "{\"items\": [{\"caption\": \"Bucket Storage Quota(GB)\", \"defaultValue\": 1024, \"description\": \"" +
    kDescription + "\", \"name\": \"text\", \"type\": \"SpinBox\"}], \"type\": \"Settings\"}";

// Takes over the reference held in the result, so the string is released on return. A null string
// becomes "<null>", which makes the caller's comparison fail with a readable text.
std::string takeString(Result<const IString*> result)
{
    EXPECT_TRUE(result.isOk());
    Ptr<const IString> text = toPtr(result.value);
    return text ? std::string(text->str()) : std::string("<null>");
}

// A settings response copied into plain values, so that tests can compare them after the plug-in's
// objects have been released. When present is false the engine answered no response object, and
// the maps and the model stay empty.
struct Response {
    bool ok = false;
    bool present = false;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> errors;
    std::string model;
};

// Sends the settings through the engine's public call and unpacks the answer. Both halves of the
// result are wrapped, the error message too, although no test looks at it, so that neither
// reference is leaked.
Response applySettings(IEngine* engine, const std::map<std::string, std::string>& settings)
{
    auto map = makePtr<StringMap>(settings);
    Result<const ISettingsResponse*> result = engine->setSettings(map.get());
    Ptr<const IString> message = toPtr(result.error.errorMessage);
    Ptr<const ISettingsResponse> response = toPtr(result.value);

    Response answer;
    answer.ok = result.isOk();
    // Recorded apart from ok, because a call can succeed and still answer a null response.
    answer.present = static_cast<bool>(response);
    if (response) {
        answer.values = toStdMap(response->values().get());
        answer.errors = toStdMap(response->errors().get());
        Ptr<IString> model = response->model();
        // A missing model is marked with "<null>", which differs from the empty text left when
        // there was no response.
        answer.model = model ? model->str() : "<null>";
    }
    return answer;
}

// Lists files in the settings folder whose name contains ".tmp.", the traces of a write that was
// not finished or cleaned up. A missing folder gives an empty list, since directory_iterator would
// throw on it. If qkplugin_config exists, it has to be a folder.
std::vector<std::string> leftoverTempFiles()
{
    std::vector<std::string> names;
    if (!fs::exists("qkplugin_config")) return names;
    for (const auto& entry: fs::directory_iterator("qkplugin_config")) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Loads the plug-in once and shares one engine between the tests of the suite. What separates the
// tests is the settings folder, which SetUp removes before each of them; other files a test
// creates are its own to clean up.
class ConfigPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sWorkDir = std::make_unique<TestSupport::TempDir>();
        ASSERT_FALSE(sWorkDir->path().empty());
        // Noted before the chdir, so that TearDownTestSuite can find the way back.
        sOldDir = fs::current_path().string();
        // The plug-in works with relative paths, so the process has to be in the temporary folder
        // before the library is loaded. Otherwise its files would land in the folder the tests
        // were started from.
        ASSERT_EQ(::chdir(sWorkDir->path().c_str()), 0);

        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test, and
        // RTLD_LOCAL keeps the plug-in's symbols out of later lookups. The handle is not closed,
        // because the code behind sIntegration and sEngine has to stay mapped. A relative library
        // path would be looked up from the new working folder.
        void* handle = ::dlopen(TALIVERDE_CONFIG_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        auto create = reinterpret_cast<CreatePluginFunc>(::dlsym(handle, kCreatePluginFuncName));
        ASSERT_NE(create, nullptr) << ::dlerror();

        // This reference ends with the function. The integration interface queried from it below
        // carries its own, which keeps the object alive for the tests.
        Ptr<IPlugin> plugin = toPtr(create());
        ASSERT_TRUE(plugin);
        // The tests have no server to offer, so the plug-in has to get along without a utility
        // provider.
        plugin->setUtilityProvider(nullptr);
        sIntegration = queryInterfacePtr<IIntegration>(plugin);
        ASSERT_TRUE(sIntegration);

        Result<IEngine*> engine = sIntegration->createEngine();
        ASSERT_TRUE(engine.isOk());
        // Takes over the reference that createEngine handed out; the engine then lives until
        // TearDownTestSuite resets it.
        sEngine = toPtr(engine.value);
        ASSERT_TRUE(sEngine);
    }

    // Also runs after a set-up that stopped halfway, so each step has to cope with members that
    // were not filled. The order matters: first the plug-in's objects are released, then the log
    // is stopped, then the process leaves the folder, and last the folder object goes.
    static void TearDownTestSuite()
    {
        sEngine.reset();
        sIntegration.reset();
        Public::Base::BaseSystem::stopSaveLog();
        // Empty when set-up ended before the old folder was noted; there is nothing to return to
        // then.
        if (!sOldDir.empty()) {
            EXPECT_EQ(::chdir(sOldDir.c_str()), 0);
        }
        sWorkDir.reset();
    }

    void SetUp() override
    {
        // If the suite's set-up failed, each test ends here and does not call through a null
        // engine.
        ASSERT_TRUE(sEngine);
        // Works for a missing path, a folder with content and a plain file alike, and a test may
        // leave any of these behind.
        fs::remove_all("qkplugin_config");
    }

    // Static because SetUpTestSuite runs without a test object; the values have to outlive the
    // single tests.
    static std::unique_ptr<TestSupport::TempDir> sWorkDir;
    static std::string sOldDir;
    static Ptr<IIntegration> sIntegration;
    static Ptr<IEngine> sEngine;
};

std::unique_ptr<TestSupport::TempDir> ConfigPluginTest::sWorkDir;
std::string ConfigPluginTest::sOldDir;
Ptr<IIntegration> ConfigPluginTest::sIntegration;
Ptr<IEngine> ConfigPluginTest::sEngine;

// The manifest is written without blanks and with the members sorted by name. That differs from
// the model in the settings response, kModelDump, which has a blank after each comma and colon.
TEST_F(ConfigPluginTest, PluginManifestIsTheCompactJsonOfTheListedMembers)
{
    const std::string manifest = takeString(sIntegration->manifest());
    EXPECT_EQ(manifest,
              "{\"description\":\"Plugin for S3 Storage\",\"engineSettingsModel\":{\"items\":[{\"caption\":"
              "\"Bucket Storage Quota(GB)\",\"defaultValue\":1024,\"description\":\"" + kDescription +
              "\",\"name\":\"text\",\"type\":\"SpinBox\"}],\"type\":\"Settings\"},\"id\":"
              "\"taliverde_plugin_config_v20006\",\"name\":\"Storage plugin\",\"vendor\":\"Taliverde\","
              "\"version\":\"1.0.3\"}");

    // Read by a JSON reader we did not write; the integer stays an integer.
    const std::string check = TestSupport::runPython(
        "import json, sys\n"
        "m = json.loads(sys.argv[1])\n"
        "item = {'type': 'SpinBox', 'name': 'text', 'caption': 'Bucket Storage Quota(GB)',\n"
        "        'description': sys.argv[2], 'defaultValue': 1024}\n"
        "want = {'id': 'taliverde_plugin_config_v20006', 'name': 'Storage plugin',\n"
        "        'description': 'Plugin for S3 Storage', 'version': '1.0.3', 'vendor': 'Taliverde',\n"
        "        'engineSettingsModel': {'type': 'Settings', 'items': [item]}}\n"
        "print(m == want and type(m['engineSettingsModel']['items'][0]['defaultValue']) is int)\n",
        {manifest, kDescription});
    // The separate type check is needed because Python treats 1024 and 1024.0 as equal, so m ==
    // want would accept a default value written as a float.
    EXPECT_EQ(check, "True\n");
}

TEST_F(ConfigPluginTest, EngineManifestIsTheFixedText)
{
    const std::string manifest = takeString(sEngine->manifest());
    EXPECT_EQ(manifest, "{\n    \"capabilities\": \"\"\n}\n");
    // The three lines have 2, 23 and 2 characters, line feeds included. The terminating zero is
    // not part of the count.
    EXPECT_EQ(manifest.size(), 27u);
}

// Each case puts a file (or nothing) in place, applies settings and checks the answer, the bytes
// of the file, the copy kept aside and the absence of temporary files. The engine is the same
// throughout, so the cases also show that the outcome depends on the file on disk and not on an
// earlier quota.
TEST_F(ConfigPluginTest, SettingsWriteTheQuotaIntoTheSettingsFile)
{
    struct Case {
        const char* name;
        std::optional<std::string> existing;  // file content before; nullopt: no folder at all
        std::map<std::string, std::string> settings;
        std::string file;                      // expected content after
        // What the response should carry. It holds all settings that were sent, with the quota
        // after its correction, so "0" is answered as "1". The key text has to be present, since
        // the loop reads it with at().
        std::map<std::string, std::string> values;
        bool keptAside;                        // the old content lands in storage_config.json.bad
    };
    const std::vector<Case> cases = {
        {"first write creates folder and file", std::nullopt, {{"text", "2048"}},
         "{\"totalSize\": \"2048\"}\n", {{"text", "2048"}}, false},
        {"zero becomes one", std::nullopt, {{"text", "0"}}, "{\"totalSize\": \"1\"}\n", {{"text", "1"}}, false},
        {"only the exact text 0 is changed", std::nullopt, {{"text", "00"}}, "{\"totalSize\": \"00\"}\n",
         {{"text", "00"}}, false},
        {"blank before 0 stays", std::nullopt, {{"text", " 0"}}, "{\"totalSize\": \" 0\"}\n", {{"text", " 0"}},
         false},
        {"non-numeric input is written as it is", std::nullopt, {{"text", "abc"}},
         "{\"totalSize\": \"abc\"}\n", {{"text", "abc"}}, false},
        {"missing setting writes the empty text", std::nullopt, {}, "{\"totalSize\": \"\"}\n", {{"text", ""}},
         false},
        {"other settings answered, not written", std::nullopt, {{"text", "5"}, {"zzz", "q"}},
         "{\"totalSize\": \"5\"}\n", {{"text", "5"}, {"zzz", "q"}}, false},
        {"quotes, backslash and line feed escaped", std::nullopt, {{"text", "1\"2\\3\n"}},
         "{\"totalSize\": \"1\\\"2\\\\3\\n\"}\n", {{"text", "1\"2\\3\n"}}, false},
        {"update keeps other keys", std::string("{\"cacheSize\": 8, \"logLevel\": 5, \"totalSize\": 100}"),
         {{"text", "2048"}}, "{\"cacheSize\": 8, \"logLevel\": 5, \"totalSize\": \"2048\"}\n",
         {{"text", "2048"}}, false},
        {"update keeps bucket objects",
         std::string("{\n  \"totalSize\": \"5\",\n  \"archive\": {\"totalSize\": 300, \"minute\": 30, \"hour\": 3},\n"
                     "  \"interval_days\": 2\n}\n"),
         {{"text", "7"}},
         "{\"archive\": {\"hour\": 3, \"minute\": 30, \"totalSize\": 300}, \"interval_days\": 2, "
         "\"totalSize\": \"7\"}\n",
         {{"text", "7"}}, false},
        {"values of other kinds written back in the same form",
         std::string("{\"a\": 8.5, \"b\": 0.1, \"c\": 12345678901, \"d\": -0, \"e\": true, \"f\": null, "
                     "\"g\": \"\\u00e9\\u2028\", \"h\": [1, {}], \"i\": -123456789}"),
         {{"text", "3"}},
         "{\"a\": 8.5, \"b\": 0.10000000000000001, \"c\": 12345678901, \"d\": 0, \"e\": true, \"f\": null, "
         "\"g\": \"\xC3\xA9\\u2028\", \"h\": [1, {}], \"i\": -123456789, \"totalSize\": \"3\"}\n",
         {{"text", "3"}}, false},
        {"invalid JSON is kept aside and replaced", std::string("{\"cacheSize\": 8, \"logLevel\": 5,"),
         {{"text", "2048"}}, "{\"totalSize\": \"2048\"}\n", {{"text", "2048"}}, true},
        {"trailing garbage counts as invalid", std::string("{\"cacheSize\": 8} x"), {{"text", "9"}},
         "{\"totalSize\": \"9\"}\n", {{"text", "9"}}, true},
        {"JSON that is no object is kept aside", std::string("[1, 2]"), {{"text", "0"}},
         "{\"totalSize\": \"1\"}\n", {{"text", "1"}}, true},
        {"empty file is replaced, nothing to keep", std::string(""), {{"text", "4"}},
         "{\"totalSize\": \"4\"}\n", {{"text", "4"}}, false},
    };

    std::vector<std::string> written;  // file, quota, file, quota...
    for (const Case& c: cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("qkplugin_config");
        // No value and an empty string are different starting points: without a value even the
        // folder is missing and the plug-in has to create it, while "" makes a file of zero bytes.
        if (c.existing) {
            fs::create_directory("qkplugin_config");
            TestSupport::writeFile(kSettingsPath, *c.existing);
        }

        const Response response = applySettings(sEngine.get(), c.settings);
        EXPECT_TRUE(response.ok);
        // Stops the test here, because the checks below would only repeat the same failure for a
        // response that is not there.
        ASSERT_TRUE(response.present);
        EXPECT_EQ(response.values, c.values);
        EXPECT_TRUE(response.errors.empty());
        // The model is answered unchanged whatever quota was entered; its defaultValue remains
        // 1024.
        EXPECT_EQ(response.model, kModelDump);

        EXPECT_EQ(TestSupport::readFile(kSettingsPath), c.file);
        // Checked in both directions, so a copy made without need fails as well as a missing one.
        EXPECT_EQ(fs::exists(kSettingsPath + ".bad"), c.keptAside);
        if (c.keptAside) {
            EXPECT_EQ(TestSupport::readFile(kSettingsPath + ".bad"), *c.existing);
        }
        EXPECT_TRUE(leftoverTempFiles().empty());

        // Two entries per case, the file's text and the quota expected in it; the script below
        // walks the list in steps of two.
        written.push_back(TestSupport::readFile(kSettingsPath));
        written.push_back(c.values.at("text"));
    }

    // A JSON reader we did not write finds the quota as the entered text in
    // every file.
    const std::string check = TestSupport::runPython(
        "import json, sys\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 2):\n"
        "    print(json.loads(a[i])['totalSize'] == a[i + 1])\n",
        written);
    // One line for each case, so a script that ends early fails the comparison too.
    std::string allTrue;
    for (size_t i = 0; i < cases.size(); ++i) allTrue += "True\n";
    EXPECT_EQ(check, allTrue);
}

// A rewrite that puts a new file in place of the old one would give it default permissions, unless
// the old mode is carried over.
TEST_F(ConfigPluginTest, RewriteKeepsThePermissionsOfTheFile)
{
    fs::create_directory("qkplugin_config");
    TestSupport::writeFile(kSettingsPath, "{\"cacheSize\": 8}");
    // Set explicitly, because the mode of a newly created file depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(::chmod(kSettingsPath.c_str(), 0640), 0);

    EXPECT_TRUE(applySettings(sEngine.get(), {{"text", "12"}}).ok);

    struct stat info;
    ASSERT_EQ(::stat(kSettingsPath.c_str(), &info), 0);
    // The mask drops the bits for the file type, which st_mode holds next to the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(TestSupport::readFile(kSettingsPath), "{\"cacheSize\": 8, \"totalSize\": \"12\"}\n");
}

TEST_F(ConfigPluginTest, LinkedSettingsFileIsUpdatedWhereItLives)
{
    fs::create_directory("qkplugin_config");
    fs::create_directory("elsewhere");
    TestSupport::writeFile("elsewhere/settings.json", "{\"cacheSize\": 8}");
    // A relative link target is resolved from the folder that holds the link, hence the leading
    // "..".
    fs::create_symlink("../elsewhere/settings.json", kSettingsPath);

    EXPECT_TRUE(applySettings(sEngine.get(), {{"text", "6"}}).ok);

    // Renaming a new file onto the link's own path would have replaced the link and left the real
    // file with its old content.
    EXPECT_TRUE(fs::is_symlink(kSettingsPath));
    EXPECT_EQ(TestSupport::readFile("elsewhere/settings.json"), "{\"cacheSize\": 8, \"totalSize\": \"6\"}\n");
    // The folder of the real file has to be clean as well, as a temporary file could have been
    // made there. leftoverTempFiles only looks into qkplugin_config.
    for (const auto& entry: fs::directory_iterator("elsewhere")) {
        EXPECT_EQ(entry.path().filename().string(), "settings.json");
    }
    // SetUp only clears qkplugin_config, so this folder has to be removed here.
    fs::remove_all("elsewhere");
}

// The invalid text may be the only copy of the user's settings. When it cannot be saved under the
// .bad name, the plug-in has to give up the new quota and not the old content.
TEST_F(ConfigPluginTest, InvalidFileThatCannotBeKeptAsideIsLeftAlone)
{
    fs::create_directory("qkplugin_config");
    TestSupport::writeFile(kSettingsPath, "{\"cacheSize\": 8,");
    // A folder in the way of the copy.
    fs::create_directory(kSettingsPath + ".bad");

    const Response response = applySettings(sEngine.get(), {{"text", "5"}});
    // The call itself succeeds; the failure travels in the errors map under the name of the
    // setting.
    EXPECT_TRUE(response.ok);
    // The entered quota is answered even though it was not saved, so the error is the only sign
    // that the file still holds something else.
    EXPECT_EQ(response.values, (std::map<std::string, std::string>{{"text", "5"}}));
    EXPECT_EQ(response.errors, (std::map<std::string, std::string>{
                                   {"text", kSettingsPath + " holds no JSON object and could not be kept as " +
                                                kSettingsPath + ".bad; quota not saved"}}));
    EXPECT_EQ(TestSupport::readFile(kSettingsPath), "{\"cacheSize\": 8,");
    EXPECT_TRUE(leftoverTempFiles().empty());
}

TEST_F(ConfigPluginTest, FolderThatCannotBeMadeIsReportedOnTheSetting)
{
    // A plain file where the folder should be.
    TestSupport::writeFile("qkplugin_config", "not a folder");

    // Sending "0" shows that the correction to "1" does not depend on a successful write.
    const Response response = applySettings(sEngine.get(), {{"text", "0"}});
    EXPECT_TRUE(response.ok);
    ASSERT_TRUE(response.present);
    EXPECT_EQ(response.values, (std::map<std::string, std::string>{{"text", "1"}}));
    EXPECT_EQ(response.errors,
              (std::map<std::string, std::string>{{"text", kSettingsPath + " cannot be written; quota not saved"}}));
    EXPECT_EQ(TestSupport::readFile("qkplugin_config"), "not a folder");
    fs::remove("qkplugin_config");
}

// A settings file that exists but cannot be read keeps every byte (its other
// keys and bucket objects are unknown), and the setting carries the error.
// Unreadable by permission for a user other than root; root's own access
// checks are dropped for the calling thread through its file-system ids.
TEST_F(ConfigPluginTest, UnreadableFileIsLeftUntouched)
{
    // Holds a key and a bucket object besides the quota, so a rewrite from scratch could not go
    // unnoticed.
    const std::string content = "{\"cacheSize\": 8, \"archive\": {\"totalSize\": 300}, \"totalSize\": \"5\"}";
    // Mode 0 stops an ordinary user, the owner included, but not root, who needs the extra step
    // around the call.
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* name;
        bool folderInTheWay;  // a folder where the file should be: read fails for anyone
        std::string error;
    };
    // The text in brackets is the system's message for the error: the first case fails for lack of
    // permission, the second because a folder cannot be read as a file.
    const std::vector<Case> cases = {
        {"no read permission", false,
         kSettingsPath + " cannot be read (Permission denied); quota not saved"},
        {"folder at the file's path", true, kSettingsPath + " cannot be read (Is a directory); quota not saved"},
    };
    for (const Case& c: cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("qkplugin_config");
        fs::create_directory("qkplugin_config");
        if (c.folderInTheWay) {
            fs::create_directory(kSettingsPath);
            // The file inside shows afterwards that the folder was neither emptied nor replaced.
            TestSupport::writeFile(kSettingsPath + "/inside", content);
        } else {
            TestSupport::writeFile(kSettingsPath, content);
            ASSERT_EQ(::chmod(kSettingsPath.c_str(), 0), 0);
        }
        // The folders stay open to the other user, who could replace the file.
        struct stat work;
        // The folder's mode is kept so that it can be put back after the call.
        ASSERT_EQ(::stat(".", &work), 0);
        // Others get only the right to pass through, which is enough to reach the settings folder
        // under the changed ids.
        ASSERT_EQ(::chmod(".", 0711), 0);
        // With write access to the folder a replacement would succeed, so the file survives only
        // if the plug-in decides against writing.
        ASSERT_EQ(::chmod("qkplugin_config", 0777), 0);

        Response response;
        // On Linux, a file-system user id other than 0 also takes away the thread's power to
        // override file permissions. It applies to this thread alone, so it covers what the engine
        // does within the call, and the rest of the process is unaffected.
        if (root) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
        response = applySettings(sEngine.get(), {{"text", "64"}});
        // Restored straight after the call, before any check can end the test, because the checks
        // and the clean-up need the old rights.
        if (root) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
        ASSERT_EQ(::chmod(".", work.st_mode & 07777), 0);

        EXPECT_TRUE(response.ok);
        EXPECT_EQ(response.values, (std::map<std::string, std::string>{{"text", "64"}}));
        EXPECT_EQ(response.errors, (std::map<std::string, std::string>{{"text", c.error}}));
        if (c.folderInTheWay) {
            EXPECT_TRUE(fs::is_directory(kSettingsPath));
            EXPECT_EQ(TestSupport::readFile(kSettingsPath + "/inside"), content);
        } else {
            // The test itself cannot read the content under mode 0 unless it runs as root, so
            // access is given back first.
            ASSERT_EQ(::chmod(kSettingsPath.c_str(), 0600), 0);
            EXPECT_EQ(TestSupport::readFile(kSettingsPath), content);
        }
        // Unreadable is not the same as invalid: nothing is known about the content, so there is
        // nothing to set aside.
        EXPECT_FALSE(fs::exists(kSettingsPath + ".bad"));
        EXPECT_TRUE(leftoverTempFiles().empty());
    }
}

TEST_F(ConfigPluginTest, LogFilesStartInTheCacheFolder)
{
    // No /mnt/ssd_N here: the cache folder is the relative qkplugin_cache.
    ASSERT_TRUE(fs::is_directory("qkplugin_cache/log"));

    // A settings file kept aside is reported at WARN, the level the files keep.
    fs::create_directory("qkplugin_config");
    // An unfinished object is invalid JSON, so this file takes the path that keeps the old content
    // aside and logs it.
    TestSupport::writeFile(kSettingsPath, "{broken");
    applySettings(sEngine.get(), {{"text", "1"}});

    // Looks through the log files for the name of the copy. It is polled, as the message may reach
    // the file some time after applySettings has returned.
    auto reported = [] {
        for (const auto& entry: fs::directory_iterator("qkplugin_cache/log")) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can only match at the start, so this is a test
            // for the prefix.
            if (name.rfind("logFile_", 0) != 0) continue;
            if (TestSupport::readFile(entry.path().string()).find("storage_config.json.bad") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(TestSupport::eventually(reported, TestSupport::kHangMs, 50));
}

// A video packet without picture data. Only its timestamp differs from frame to frame, which lets
// the test match each metadata packet to the frame that caused it.
class Frame : public RefCountable<ICompressedVideoPacket> {
public:
    explicit Frame(int64_t timestampUs) : m_timestampUs(timestampUs) {}
    int64_t timestampUs() const override { return m_timestampUs; }
    const char* codec() const override { return "h264"; }
    const char* data() const override { return ""; }
    int dataSize() const override { return 0; }

private:
    int64_t m_timestampUs;
};

class MetadataCollector : public RefCountable<IDeviceAgent::IHandler> {
public:
    // The packet belongs to the caller, so a reference of the collector's own is added; without it
    // the stored pointers could dangle once the agent lets go.
    void handleMetadata(IMetadataPacket* packet) override { packets.push_back(shareToPtr(packet)); }
    std::vector<Ptr<IMetadataPacket>> packets;
};

Ptr<DeviceInfo> makeDevice(const std::string& id)
{
    auto device = makePtr<DeviceInfo>();
    device->setId(id);
    device->setVendor("Vendor");
    device->setModel("Model");
    device->setName("Camera " + id);
    return device;
}

TEST_F(ConfigPluginTest, NoDeviceIsCompatible)
{
    EXPECT_FALSE(sEngine->isCompatible(makeDevice("1").get()));
    EXPECT_FALSE(sEngine->isCompatible(makeDevice("").get()));
    // A null device is answered like any other and must not be dereferenced.
    EXPECT_FALSE(sEngine->isCompatible(nullptr));
}

TEST_F(ConfigPluginTest, ActiveSettingChangesAnswerNothing)
{
    Result<const IActiveSettingChangedResponse*> result = sEngine->getSettingsOnActiveSettingChange(nullptr);
    // No error and no response object: both have to be checked, because a null value alone could
    // also come with a failure.
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(result.value, nullptr);
}

// Pushes 300 frames, past the first event at frame 256 and well short of a second at 512, so
// exactly one event is expected. The packets are collected in the order of arrival and checked
// after the loop.
TEST_F(ConfigPluginTest, DeviceAgentReportsObjectsAndAnEventEvery256Frames)
{
    auto device = makeDevice("cam");
    Result<IDeviceAgent*> obtained = sEngine->obtainDeviceAgent(device.get());
    ASSERT_TRUE(obtained.isOk());
    Ptr<IDeviceAgent> agent = toPtr(obtained.value);
    ASSERT_TRUE(agent);
    // Frames are accepted through the consuming interface, which has to be queried from the agent
    // that the engine hands out.
    Ptr<IConsumingDeviceAgent> consuming = queryInterfacePtr<IConsumingDeviceAgent>(agent);
    ASSERT_TRUE(consuming);

    // Compared as parsed data, so the layout of the agent's manifest is left open. Both type lists
    // hold one empty object.
    const std::string check = TestSupport::runPython(
        "import json, sys\nm = json.loads(sys.argv[1])\n"
        "print(m == {'supportedTypes': [], 'typeLibrary': {'eventTypes': [{}], 'objectTypes': [{}]}})\n",
        {takeString(agent->manifest())});
    EXPECT_EQ(check, "True\n");
    EXPECT_TRUE(agent->setNeededMetadataTypes(nullptr).isOk());

    auto collector = makePtr<MetadataCollector>();
    agent->setHandler(collector.get());
    for (int i = 1; i <= 300; ++i) {
        // Frame i carries the time 1000 * i, so frame 256 is found again as 256000.
        auto frame = makePtr<Frame>(1000 * i);
        ASSERT_TRUE(consuming->pushDataPacket(frame.get()).isOk());
    }

    std::vector<Ptr<IObjectMetadataPacket>> objects;
    std::vector<Ptr<IEventMetadataPacket>> events;
    std::vector<size_t> eventPositions;
    // Sorts the packets by kind and notes for each event how many objects came before it, which
    // preserves their order relative to each other.
    for (const auto& packet: collector->packets) {
        if (auto object = queryInterfacePtr<IObjectMetadataPacket>(packet)) objects.push_back(object);
        if (auto event = queryInterfacePtr<IEventMetadataPacket>(packet)) {
            events.push_back(event);
            eventPositions.push_back(objects.size());
        }
    }
    ASSERT_EQ(objects.size(), 300u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventPositions[0], 255u);  // pushed with frame 256, before that frame's object

    // The event takes its time from frame 256, the one that triggered it.
    EXPECT_EQ(events[0]->timestampUs(), 256000);
    EXPECT_EQ(events[0]->durationUs(), 0);
    ASSERT_EQ(events[0]->count(), 1);
    // getAt hands out a reference, which toPtr takes over and releases.
    Ptr<IEventMetadata> event = toPtr(events[0]->getAt(0));
    EXPECT_STREQ(event->typeId(), "nx.sample.newTrack");
    EXPECT_TRUE(event->isActive());
    EXPECT_STREQ(event->caption(), "New sample plugin track started");
    // The number counts the tracks announced so far and starts at 0.
    EXPECT_STREQ(event->description(), "New track #0 started");

    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(i);
        // Objects are stored from 0 but frames are counted from 1, so objects[0] belongs to frame
        // 1.
        const int frameIndex = static_cast<int>(i) + 1;
        EXPECT_EQ(objects[i]->timestampUs(), 1000 * frameIndex);
        ASSERT_EQ(objects[i]->count(), 1);
        Ptr<IObjectMetadata> object = toPtr(objects[i]->getAt(0));
        EXPECT_STREQ(object->typeId(), "nx.sample.helloWorld");
        const Rect box = object->boundingBox();
        // The box moves along the diagonal and jumps back every 256 frames: frame 255 gives
        // 255/512, frame 256 gives 0 and frame 300 gives 44/512. With a side of 0.5 it stays below
        // 1.
        EXPECT_FLOAT_EQ(box.x, static_cast<float>(frameIndex % 256) / 512.0f);
        EXPECT_FLOAT_EQ(box.y, box.x);
        EXPECT_FLOAT_EQ(box.width, 0.5f);
        EXPECT_FLOAT_EQ(box.height, 0.5f);
    }
    // A new track starts with the event.
    const Uuid before = toPtr(objects[254]->getAt(0))->trackId();
    // Index 254 is frame 255, the last of the first track, and index 255 is frame 256, the first
    // of the next.
    const Uuid after = toPtr(objects[255]->getAt(0))->trackId();
    EXPECT_FALSE(before.isNull());
    // The first object has the same id, so it was kept over the whole track and not drawn anew for
    // each frame.
    EXPECT_EQ(before, toPtr(objects[0]->getAt(0))->trackId());
    EXPECT_NE(before, after);

    consuming->finalize();
}

TEST(ConfigPluginExports, OnlyTheEntryPointIsExported)
{
    int status = -1;
    // nm prints address, type and name for each defined dynamic symbol, and awk keeps the third
    // column. One more visible symbol adds a line and fails the comparison.
    const std::string symbols = TestSupport::runCommand(
        "nm -D --defined-only " + TestSupport::shellQuote(TALIVERDE_CONFIG_PLUGIN_PATH) + " | awk '{print $3}'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(symbols, "createNxPlugin\n");
}

}  // namespace
