#ifndef __TALIVERDE_PLUGINPATHS_H__
#define __TALIVERDE_PLUGINPATHS_H__

// Path names and settings-file readers shared by the storage plug-in and the
// configuration plug-in. Both compile this file; it depends on the base
// library only.

#include "Base/JsonValue.h"

#include <cstdint>
#include <string>

// Folder of the settings file, relative to the server's working folder.
extern const std::string PLUGIN_CONFIG_DIR;
// Name of the cache folder, also the relative fallback cache folder.
extern const std::string PLUGIN_CACHE_DIR;
// File name of the settings file inside PLUGIN_CONFIG_DIR.
extern const std::string STORAGE_CONFIG_NAME;

// The cache folder, without a trailing "/". A data folder of the machine's
// disks ("/mnt/ssd_N/data/<MAC>/data/qkplugin_cache") is remembered once
// found, so the folder cannot move while the process runs (files queued for
// upload would be stranded); the other answers are looked up on every call.
// Never fails: the last resort is the relative PLUGIN_CACHE_DIR.
std::string GetCacheDir();

// GetCacheDir() + "/" + name.
std::string GetCacheFile(const std::string& name);

// PLUGIN_CONFIG_DIR + "/" + STORAGE_CONFIG_NAME.
std::string GetStorageConfigPath();

// Reads the settings file into root, creating PLUGIN_CONFIG_DIR when it is
// missing. False (root untouched as far as the caller is concerned) when the
// file is missing or not JSON.
bool ReadStorageConfig(Public::Base::JsonValue& root);

// A settings value: a JSON number, or a string starting with decimal digits
// after white space ("500GB" reads 500). Absent keys, nulls, strings that
// start with no digit ("-5", "+5", "abc"), numbers out of the type's range
// (negative ones too), and values of any other kind (booleans, arrays,
// objects) read as 0.
uint64_t SettingUInt64(const Public::Base::JsonValue& node, const std::string& key);
uint32_t SettingUInt32(const Public::Base::JsonValue& node, const std::string& key);
int SettingInt(const Public::Base::JsonValue& node, const std::string& key);

// Per-bucket keys: the member of the object named after the bucket when it is
// non-zero, else the top-level member (0 when both are 0 or absent).
uint64_t BucketSettingUInt64(const Public::Base::JsonValue& root, const std::string& bucket,
                             const std::string& key);
uint32_t BucketSettingUInt32(const Public::Base::JsonValue& root, const std::string& bucket,
                             const std::string& key);

// The rules of the settings keys, applied to a settings document.

// GiB to bytes; values too large for 64 bits give the largest count rather
// than a wrapped, small one.
uint64_t GiBToBytes(uint64_t gib);

// "cacheSize" (GiB; 0 keeps cacheSize) and "logLevel" (taken when above 0)
// from the top level.
void ApplyFactorySettings(const Public::Base::JsonValue& root, uint64_t& cacheSize, int& logLevel);

// "totalSize" of the bucket in GiB: the bucket object's, else the top level's,
// else 1024.
uint64_t BucketTotalSizeGiB(const Public::Base::JsonValue& root, const std::string& bucket);

// "interval_days" (7 unless a positive signed 32-bit number), "hour" (0 when
// 24 or more) and "minute" (0 when 60 or more) of the bucket, each looked up
// in the bucket object first.
void BucketSyncTimeSet(const Public::Base::JsonValue& root, const std::string& bucket, int& days, int& hour,
                       int& minute);

// Seams for tests; never called by the plug-ins.
namespace PluginPathsTest {
// Replaces the "/mnt" root under which the disk folders are looked for.
// An empty root restores "/mnt". Also forgets a remembered folder.
void setMountRoot(const std::string& root);
// Forgets the remembered cache folder.
void resetCacheDir();
// The hardware address GetCacheDir uses ("" when there is none).
std::string hardwareAddress();
}  // namespace PluginPathsTest

#endif
