// ctest-link: taliverde_storage_core
// The settings file and the cache folder shared by the two plug-ins.
#include "PluginPaths.h"

#include "Base/File.h"
#include "Base/JsonValue.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <sstream>

using namespace Public::Base;
using TestSupport::ScopedWorkDir;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::writeFile;

namespace {

const uint64_t GiB = 1ULL << 30;

JsonValue parse(const std::string& text)
{
    JsonValue root;
    EXPECT_FALSE(root.read(text.c_str(), text.size())) << text;
    return root;
}

// The hardware address as the system reports it: the first interface with
// an IPv4 address that is not loopback, read from /sys.
std::string systemHardwareAddress()
{
    std::istringstream lines(runCommand("ip -4 -o addr show 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name.empty() || name == "lo") continue;
        std::string mac = readFile("/sys/class/net/" + name + "/address");
        std::string digits;
        for (char c : mac) {
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
        }
        return digits;
    }
    return std::string();
}

}  // namespace

TEST(PluginPaths, NamesAreTheSharedOnes)
{
    EXPECT_EQ(PLUGIN_CONFIG_DIR, "qkplugin_config");
    EXPECT_EQ(PLUGIN_CACHE_DIR, "qkplugin_cache");
    EXPECT_EQ(STORAGE_CONFIG_NAME, "storage_config.json");
    EXPECT_EQ(GetStorageConfigPath(), "qkplugin_config/storage_config.json");
}

// Plug-in-wide keys, top level only. Each row: settings text, expected cache
// limit in bytes and log level, starting from the defaults 6 GiB and 3.
TEST(Settings, FactoryKeys)
{
    struct Row {
        const char* json;
        uint64_t cacheSize;
        int logLevel;
    } rows[] = {
        {"{}", 6 * GiB, 3},
        {"{\"cacheSize\":0}", 6 * GiB, 3},
        {"{\"cacheSize\":2}", 2 * GiB, 3},
        {"{\"cacheSize\":\"2\"}", 2 * GiB, 3},
        {"{\"cacheSize\":\"10GB\"}", 10 * GiB, 3},
        {"{\"cacheSize\":\"abc\"}", 6 * GiB, 3},
        {"{\"cacheSize\":null}", 6 * GiB, 3},
        {"{\"cacheSize\":true}", 6 * GiB, 3},
        {"{\"cacheSize\":{\"a\":1}}", 6 * GiB, 3},
        // Too large for bytes in 64 bits: the limit saturates, never wraps.
        {"{\"cacheSize\":\"17179869184\"}", std::numeric_limits<uint64_t>::max(), 3},
        {"{\"archive\":{\"cacheSize\":2,\"logLevel\":6}}", 6 * GiB, 3},
        {"{\"logLevel\":6}", 6 * GiB, 6},
        {"{\"logLevel\":\"5\"}", 6 * GiB, 5},
        {"{\"logLevel\":0}", 6 * GiB, 3},
        {"{\"logLevel\":-2}", 6 * GiB, 3},
        {"{\"logLevel\":\"x\"}", 6 * GiB, 3},
        {"{\"cacheSize\":1,\"logLevel\":4}", 1 * GiB, 4},
    };
    for (const Row& row : rows) {
        uint64_t cacheSize = 6 * GiB;
        int logLevel = 3;
        ApplyFactorySettings(parse(row.json), cacheSize, logLevel);
        EXPECT_EQ(cacheSize, row.cacheSize) << row.json;
        EXPECT_EQ(logLevel, row.logLevel) << row.json;
    }
}

// "totalSize": the bucket object first, then the top level, then 1024 GiB.
TEST(Settings, BucketQuota)
{
    struct Row {
        const char* json;
        const char* bucket;
        uint64_t gib;
    } rows[] = {
        {"{}", "archive", 1024},
        {"{\"totalSize\":0}", "archive", 1024},
        {"{\"totalSize\":\"100\"}", "archive", 100},
        {"{\"totalSize\":\"100\"}", "other", 100},
        // What the configuration plug-in writes.
        {"{\"totalSize\": \"2048\"}", "archive", 2048},
        {"{\"totalSize\":\"100\",\"archive\":{\"totalSize\":5}}", "archive", 5},
        {"{\"totalSize\":\"100\",\"archive\":{\"totalSize\":5}}", "other", 100},
        {"{\"archive\":{\"totalSize\":5}}", "other", 1024},
        {"{\"archive\":{\"totalSize\":0},\"totalSize\":7}", "archive", 7},
        {"{\"archive\":{\"totalSize\":\"abc\"},\"totalSize\":7}", "archive", 7},
        {"{\"archive\":{\"totalSize\":null},\"totalSize\":7}", "archive", 7},
        {"{\"archive\":\"5\",\"totalSize\":9}", "archive", 9},
        {"{\"totalSize\":\"500GB\"}", "archive", 500},
        {"{\"totalSize\":false}", "archive", 1024},
        // Member names are matched exactly.
        {"{\"Archive\":{\"totalSize\":5},\"totalSize\":9}", "archive", 9},
        {"{\"totalSize\":9}", "", 9},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BucketTotalSizeGiB(parse(row.json), row.bucket), row.gib) << row.json << " bucket " << row.bucket;
    }
    EXPECT_EQ(GiBToBytes(5), 5 * GiB);
    EXPECT_EQ(GiBToBytes(0), 0u);
    EXPECT_EQ(GiBToBytes(1ULL << 34), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(GiBToBytes((1ULL << 34) - 1), ((1ULL << 34) - 1) << 30);
}

// The re-listing schedule: each key from the bucket object first, then the
// top level; out-of-range results fall back to 7 days, 00:00.
TEST(Settings, BucketSchedule)
{
    struct Row {
        const char* json;
        const char* bucket;
        int days, hour, minute;
    } rows[] = {
        {"{}", "archive", 7, 0, 0},
        {"{\"hour\":25,\"minute\":75}", "archive", 7, 0, 0},
        {"{\"hour\":24,\"minute\":60}", "archive", 7, 0, 0},
        {"{\"hour\":23,\"minute\":59}", "archive", 7, 23, 59},
        {"{\"hour\":6,\"archive\":{\"hour\":0}}", "archive", 7, 6, 0},
        {"{\"hour\":5,\"archive\":{\"hour\":24}}", "archive", 7, 0, 0},
        {"{\"interval_days\":-1}", "archive", 7, 0, 0},
        {"{\"interval_days\":0}", "archive", 7, 0, 0},
        {"{\"interval_days\":2147483647}", "archive", 2147483647, 0, 0},
        {"{\"interval_days\":\"2147483648\"}", "archive", 7, 0, 0},
        {"{\"interval_days\":\"3\",\"hour\":\"23\",\"minute\":\"59\"}", "archive", 3, 23, 59},
        {"{\"archive\":{\"hour\":9,\"minute\":30,\"interval_days\":1},\"hour\":3}", "archive", 1, 9, 30},
        {"{\"archive\":{\"hour\":9,\"minute\":30,\"interval_days\":1},\"hour\":3}", "other", 7, 3, 0},
        {"{\"interval_days\":true,\"hour\":[1],\"minute\":{}}", "archive", 7, 0, 0},
    };
    for (const Row& row : rows) {
        int days = -5, hour = -5, minute = -5;
        BucketSyncTimeSet(parse(row.json), row.bucket, days, hour, minute);
        EXPECT_EQ(days, row.days) << row.json << " bucket " << row.bucket;
        EXPECT_EQ(hour, row.hour) << row.json << " bucket " << row.bucket;
        EXPECT_EQ(minute, row.minute) << row.json << " bucket " << row.bucket;
    }
}

// A string is read as the decimal digits it starts with (after white
// space): one that starts with anything else, a sign included, or whose
// number does not fit the key's type reads as 0, so the key takes the top
// level's value or its default. The same for every key, numbers below 0 too.
TEST(Settings, ValuesThatAreNoCountReadAsZero)
{
    struct Row {
        const char* value;
        uint64_t asUInt64;
        uint32_t asUInt32;
        int asInt;
    } rows[] = {
        {"\"-5\"", 0, 0, 0},
        {"\"-1\"", 0, 0, 0},
        {"\"+5\"", 0, 0, 0},
        {"\"-0\"", 0, 0, 0},
        {"\"\"", 0, 0, 0},
        {"\" \"", 0, 0, 0},
        {"\"GB5\"", 0, 0, 0},
        {"\"0x10\"", 0, 0, 0},
        {"\" 12\"", 12, 12, 12},
        {"\"\\t\\n7 GiB\"", 7, 7, 7},
        {"\"5-3\"", 5, 5, 5},
        {"\"2147483647\"", 2147483647, 2147483647, 2147483647},
        {"\"2147483648\"", 2147483648ULL, 2147483648U, 0},
        {"\"4294967296\"", 4294967296ULL, 0, 0},
        {"\"18446744073709551615\"", std::numeric_limits<uint64_t>::max(), 0, 0},
        {"\"18446744073709551616\"", 0, 0, 0},
        {"\"99999999999999999999999\"", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"-0.5", 0, 0, 0},
        {"7.9", 7, 7, 7},
        {"4294967296", 4294967296ULL, 0, 0},
    };
    for (const Row& row : rows) {
        const JsonValue node = parse(std::string("{\"k\":") + row.value + "}");
        EXPECT_EQ(SettingUInt64(node, "k"), row.asUInt64) << row.value;
        EXPECT_EQ(SettingUInt32(node, "k"), row.asUInt32) << row.value;
        EXPECT_EQ(SettingInt(node, "k"), row.asInt) << row.value;
    }

    // Through each key's rule: the bucket's "-5" does not override the top
    // level, a top-level "-5" gives the default.
    EXPECT_EQ(BucketTotalSizeGiB(parse("{\"totalSize\":\"-5\"}"), "archive"), 1024u);
    EXPECT_EQ(BucketTotalSizeGiB(parse("{\"archive\":{\"totalSize\":\"-5\"},\"totalSize\":\"9\"}"), "archive"),
              9u);
    EXPECT_EQ(BucketTotalSizeGiB(parse("{\"totalSize\":-5}"), "archive"), 1024u);
    uint64_t cacheSize = 6 * GiB;
    int logLevel = 3;
    ApplyFactorySettings(parse("{\"cacheSize\":\"-5\",\"logLevel\":\"-1\"}"), cacheSize, logLevel);
    EXPECT_EQ(cacheSize, 6 * GiB);
    EXPECT_EQ(logLevel, 3);
    ApplyFactorySettings(parse("{\"cacheSize\":\" 2\",\"logLevel\":\"+6\"}"), cacheSize, logLevel);
    EXPECT_EQ(cacheSize, 2 * GiB);
    EXPECT_EQ(logLevel, 3);
    int days = 0, hour = 0, minute = 0;
    BucketSyncTimeSet(parse("{\"archive\":{\"interval_days\":\"-2\",\"hour\":\"-5\",\"minute\":\"-1\"},"
                            "\"interval_days\":2,\"hour\":3,\"minute\":4}"),
                      "archive", days, hour, minute);
    EXPECT_EQ(days, 2);
    EXPECT_EQ(hour, 3);
    EXPECT_EQ(minute, 4);
}

TEST(Settings, ReadingTheFile)
{
    ScopedWorkDir work;
    JsonValue root;

    // Missing: the folder is made, the file read fails, nothing changes.
    EXPECT_FALSE(ReadStorageConfig(root));
    EXPECT_EQ(File::getAttributeType("qkplugin_config"), 1);
    EXPECT_FALSE(File::access("qkplugin_config/storage_config.json"));

    writeFile("qkplugin_config/storage_config.json", "not json");
    EXPECT_FALSE(ReadStorageConfig(root));
    writeFile("qkplugin_config/storage_config.json", "");
    EXPECT_FALSE(ReadStorageConfig(root));

    // Exactly what the configuration plug-in writes.
    writeFile("qkplugin_config/storage_config.json", "{\"totalSize\": \"2048\"}\n");
    ASSERT_TRUE(ReadStorageConfig(root));
    EXPECT_EQ(BucketTotalSizeGiB(root, "archive"), 2048u);
    EXPECT_EQ(SettingUInt64(root, "totalSize"), 2048u);
    EXPECT_EQ(SettingUInt32(root, "totalSize"), 2048u);
    EXPECT_EQ(SettingInt(root, "totalSize"), 2048);
    EXPECT_EQ(SettingUInt64(root, "missing"), 0u);
}

class CacheDir : public ::testing::Test {
protected:
    void SetUp() override { PluginPathsTest::setMountRoot(mnt.path()); }
    void TearDown() override { PluginPathsTest::setMountRoot(std::string()); }

    ScopedWorkDir work;
    TempDir mnt;
};

TEST_F(CacheDir, HardwareAddressIsTheFirstNonLoopbackInterface)
{
    EXPECT_EQ(PluginPathsTest::hardwareAddress(), systemHardwareAddress());
}

TEST_F(CacheDir, RelativeFolderWithoutDisks)
{
    EXPECT_EQ(GetCacheDir(), "qkplugin_cache");
    EXPECT_EQ(File::getAttributeType("qkplugin_cache"), 1);
    EXPECT_EQ(GetCacheFile("archive_cache.db"), "qkplugin_cache/archive_cache.db");
}

TEST_F(CacheDir, FirstDiskWithoutDataFolder)
{
    ASSERT_TRUE(File::makeDirectory(mnt.file("ssd_4")));
    ASSERT_TRUE(File::makeDirectory(mnt.file("ssd_7")));
    EXPECT_EQ(GetCacheDir(), mnt.file("ssd_4"));
    EXPECT_FALSE(File::access("qkplugin_cache"));
    // Not remembered: a disk that appears later is taken.
    ASSERT_TRUE(File::makeDirectory(mnt.file("ssd_0")));
    EXPECT_EQ(GetCacheDir(), mnt.file("ssd_0"));
    EXPECT_EQ(GetCacheFile("x"), mnt.file("ssd_0") + "/x");
}

TEST_F(CacheDir, DataFolderOfThisMachineIsRemembered)
{
    const std::string address = PluginPathsTest::hardwareAddress();
    if (address.empty()) GTEST_SKIP() << "no interface with a hardware address";

    ASSERT_TRUE(File::makeDirectory(mnt.file("ssd_0")));
    const std::string data = mnt.file("ssd_3/data/" + address + "/data");
    ASSERT_TRUE(File::makeDirectory(data));
    // Another machine's data folder does not count.
    ASSERT_TRUE(File::makeDirectory(mnt.file("ssd_1/data/000000000000/data")));

    const std::string expected = data + "/qkplugin_cache";
    EXPECT_EQ(GetCacheDir(), expected);
    EXPECT_EQ(File::getAttributeType(expected), 1);
    EXPECT_EQ(GetCacheFile("a.mkv"), expected + "/a.mkv");

    // The folder stays put once found, even when the disk goes away, so
    // files waiting for upload are not stranded.
    ASSERT_TRUE(File::removeDirectory(mnt.file("ssd_3")));
    EXPECT_EQ(GetCacheDir(), expected);

    PluginPathsTest::resetCacheDir();
    EXPECT_EQ(GetCacheDir(), mnt.file("ssd_0"));
}
