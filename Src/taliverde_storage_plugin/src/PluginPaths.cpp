/*
 * Finds the cache folder on the machine's disks and reads numeric settings out of a JSON document.
 * The path half probes the file system under a mount root and shares one remembered folder between
 * callers, guarded by a mutex. In the settings half the typed readers go through one range-checked
 * reader that turns unusable input into 0. The bucket readers take that 0 as "not set" and ask the
 * top level, and the functions built on them put a default in place of a value that is still
 * missing or out of range.
 */
#include "PluginPaths.h"

#include "Base/File.h"

#include <limits>
#include <mutex>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

using Public::Base::File;
using Public::Base::JsonValue;

const std::string PLUGIN_CONFIG_DIR = "qkplugin_config";
const std::string PLUGIN_CACHE_DIR = "qkplugin_cache";
const std::string STORAGE_CONFIG_NAME = "storage_config.json";

namespace {

// Guards the two strings below; it is not held while the disks are probed.
std::mutex gCacheDirMutex;
std::string gMountRoot = "/mnt";
std::string gRememberedCacheDir;

// Twelve upper-case hex digits of the first non-loopback interface that has
// a hardware address, in the order the kernel lists them.
std::string readHardwareAddress()
{
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::string();

    // Holds 25 entries of 40 bytes on 64-bit Linux; the kernel leaves out interfaces that do not
    // fit. SIOCGIFCONF reports only interfaces with an IPv4 address.
    char buffer[1024];
    struct ifconf ifc;
    std::memset(&ifc, 0, sizeof(ifc));
    ifc.ifc_len = sizeof(buffer);
    ifc.ifc_buf = buffer;

    std::string address;
    if (::ioctl(sock, SIOCGIFCONF, &ifc) == 0) {
        const int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
        for (int i = 0; i < count && address.empty(); ++i) {
            struct ifreq req;
            std::memset(&req, 0, sizeof(req));
            // One byte less than the field, so the zero from memset still ends the name.
            std::memcpy(req.ifr_name, ifc.ifc_req[i].ifr_name, IFNAMSIZ - 1);
            if (::ioctl(sock, SIOCGIFFLAGS, &req) != 0) continue;
            // The flags and the hardware address share a union in ifreq, so the flags must be
            // tested before the next ioctl overwrites them.
            if (req.ifr_flags & IFF_LOOPBACK) continue;
            if (::ioctl(sock, SIOCGIFHWADDR, &req) != 0) continue;

            const unsigned char* mac = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
            char text[13];
            std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                          mac[4], mac[5]);
            address = text;
        }
    }
    ::close(sock);
    return address;
}

bool folderExists(const std::string& path) { return File::access(path, File::AccessMode_Exist); }

// Leading decimal digits after white space, as a number no larger than max;
// 0 when text starts with no digit (a sign included) or the number is
// larger than max.
uint64_t leadingNumber(const std::string& text, uint64_t max)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so value neither wraps nor passes max. With max 4294967295,
        // 429496729 may take a further 5 but not a 6, and then the whole number reads as 0 instead
        // of being cut short.
        if (value > (max - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// A key's value as a number no larger than max: a JSON number (a fraction
// dropped) or a string read by leadingNumber. Absent keys, other kinds and
// numbers out of range (negative ones too) read as 0.
uint64_t settingNumber(const JsonValue& node, const std::string& key, uint64_t max)
{
    if (!node.isObject() || !node.isMember(key)) return 0;
    const JsonValue value = node[key];
    if (value.isString()) return leadingNumber(value->toString(), max);
    // The sign is tested before the unsigned conversion below, which has no way to show a negative
    // number.
    if (!value.isNumeric() || static_cast<double>(*value) < 0) return 0;
    const uint64_t number = value->toUint64();
    return number > max ? 0 : number;
}

}  // namespace

std::string GetCacheDir()
{
    std::string root;
    {
        std::lock_guard<std::mutex> lock(gCacheDirMutex);
        if (!gRememberedCacheDir.empty()) return gRememberedCacheDir;
        // Copied under the lock, so the slow probing below runs without it.
        root = gMountRoot;
    }

    const std::string address = readHardwareAddress();
    if (!address.empty()) {
        for (int n = 0; n < 10; ++n) {
            const std::string dataDir = root + "/ssd_" + std::to_string(n) + "/data/" + address + "/data";
            if (!folderExists(dataDir)) continue;

            const std::string cacheDir = dataDir + "/" + PLUGIN_CACHE_DIR;
            // A data folder that cannot take the cache folder ends the search: later disks are not
            // tried for one, and the fallback below answers.
            if (!folderExists(cacheDir) && !File::makeDirectory(cacheDir)) break;

            std::lock_guard<std::mutex> lock(gCacheDirMutex);
            // Another thread may have finished its probe first; its folder stands, so both get the
            // same answer.
            if (gRememberedCacheDir.empty()) gRememberedCacheDir = cacheDir;
            return gRememberedCacheDir;
        }
    }

    // Reached without an address, a data folder or a usable cache folder. The answer is the disk's
    // own folder, with no cache folder made in it.
    for (int n = 0; n < 10; ++n) {
        const std::string disk = root + "/ssd_" + std::to_string(n);
        if (folderExists(disk)) return disk;
    }

    if (!folderExists(PLUGIN_CACHE_DIR)) File::makeDirectory(PLUGIN_CACHE_DIR);
    return PLUGIN_CACHE_DIR;
}

std::string GetCacheFile(const std::string& name) { return GetCacheDir() + "/" + name; }

std::string GetStorageConfigPath() { return PLUGIN_CONFIG_DIR + "/" + STORAGE_CONFIG_NAME; }

bool ReadStorageConfig(JsonValue& root)
{
    if (!File::access(PLUGIN_CONFIG_DIR, File::AccessMode_Exist)) File::makeDirectory(PLUGIN_CONFIG_DIR);

    JsonValue parsed;
    // readFile answers true on failure. Parsing into a separate value keeps a failed read from
    // touching root.
    if (parsed.readFile(GetStorageConfigPath())) return false;
    root = parsed;
    return true;
}

uint64_t SettingUInt64(const JsonValue& node, const std::string& key)
{
    return settingNumber(node, key, std::numeric_limits<uint64_t>::max());
}

uint32_t SettingUInt32(const JsonValue& node, const std::string& key)
{
    return static_cast<uint32_t>(settingNumber(node, key, std::numeric_limits<uint32_t>::max()));
}

int SettingInt(const JsonValue& node, const std::string& key)
{
    // The limit is the largest signed 32-bit value, so the cast cannot turn a big setting
    // negative.
    return static_cast<int>(settingNumber(node, key, std::numeric_limits<int32_t>::max()));
}

uint64_t BucketSettingUInt64(const JsonValue& root, const std::string& bucket, const std::string& key)
{
    // An empty bucket name never names a member: the lookup would find
    // nothing sensible and must not fall on a top-level key.
    if (!bucket.empty()) {
        // A member that is not an object reads as 0 too, which leads on to the top level.
        const uint64_t own = SettingUInt64(root[bucket], key);
        if (own != 0) return own;
    }
    return SettingUInt64(root, key);
}

uint32_t BucketSettingUInt32(const JsonValue& root, const std::string& bucket, const std::string& key)
{
    if (!bucket.empty()) {
        const uint32_t own = SettingUInt32(root[bucket], key);
        if (own != 0) return own;
    }
    return SettingUInt32(root, key);
}

uint64_t GiBToBytes(uint64_t gib)
{
    // The largest count that fits is 17179869183 (2^34 - 1); one more, shifted by 30, would come
    // out as 0.
    if (gib > (std::numeric_limits<uint64_t>::max() >> 30)) return std::numeric_limits<uint64_t>::max();
    return gib << 30;
}

void ApplyFactorySettings(const JsonValue& root, uint64_t& cacheSize, int& logLevel)
{
    const uint64_t cacheGiB = SettingUInt64(root, "cacheSize");
    if (cacheGiB != 0) cacheSize = GiBToBytes(cacheGiB);
    const int level = SettingInt(root, "logLevel");
    if (level > 0) logLevel = level;
}

uint64_t BucketTotalSizeGiB(const JsonValue& root, const std::string& bucket)
{
    const uint64_t gib = BucketSettingUInt64(root, bucket, "totalSize");
    return gib != 0 ? gib : 1024;
}

void BucketSyncTimeSet(const JsonValue& root, const std::string& bucket, int& days, int& hour, int& minute)
{
    const uint32_t configuredDays = BucketSettingUInt32(root, bucket, "interval_days");
    // The reader admits values up to 4294967295, more than an int holds, so 3000000000 gives 7
    // here instead of a negative interval.
    days = configuredDays == 0 || configuredDays > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
               ? 7
               : static_cast<int>(configuredDays);
    // A 0 counts as not set: hour 0 in the bucket object gives way to a top-level 3, and midnight
    // results only when the top level has no usable hour either.
    const uint32_t configuredHour = BucketSettingUInt32(root, bucket, "hour");
    hour = configuredHour >= 24 ? 0 : static_cast<int>(configuredHour);
    const uint32_t configuredMinute = BucketSettingUInt32(root, bucket, "minute");
    minute = configuredMinute >= 60 ? 0 : static_cast<int>(configuredMinute);
}

namespace PluginPathsTest {

void setMountRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(gCacheDirMutex);
    gMountRoot = root.empty() ? std::string("/mnt") : root;
    // The remembered folder lies under the old root and would otherwise keep being returned.
    gRememberedCacheDir.clear();
}

void resetCacheDir()
{
    std::lock_guard<std::mutex> lock(gCacheDirMutex);
    gRememberedCacheDir.clear();
}

std::string hardwareAddress() { return readHardwareAddress(); }

}  // namespace PluginPathsTest
