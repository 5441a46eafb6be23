#pragma once
// What the end-to-end tests of the storage plug-in share: the storage URL
// the server hands to createStorage, the settings file, and whether this
// machine's disks would take the cache folder away from the test's working
// folder.

#include "S3TestServer.h"
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace TestSupport {

// Percent-encodes everything but letters and digits (the plug-in decodes the
// user and password of its URL).
inline std::string urlEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof(escape), "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// "https://KEY:SECRET@HOST/BUCKET" for the server's credentials; host
// defaults to the server's own (a proxy in front of it may stand in).
inline std::string storageUrl(const S3ServerInfo& server, const std::string& bucket, const std::string& host = "")
{
    return "https://" + urlEncoded(server.accessKey) + ":" + urlEncoded(server.secretKey) + "@" +
           (host.empty() ? server.host : host) + "/" + bucket;
}

// The plug-in keeps its cache on the first /mnt/ssd_N disk when there is
// one; tests that look into the working folder's cache skip then.
inline bool anyMountedDisk()
{
    for (int n = 0; n < 10; ++n) {
        if (::access(("/mnt/ssd_" + std::to_string(n)).c_str(), F_OK) == 0) return true;
    }
    return false;
}

// Writes the storage plug-in's settings file below the working folder, as
// the configuration plug-in leaves it.
inline void writeStorageSettings(const std::string& json)
{
    ::mkdir("qkplugin_config", 0755);
    writeFile("qkplugin_config/storage_config.json", json);
}

}  // namespace TestSupport

// Skips a test that looks into the working folder's cache when a disk would
// hold the cache instead.
#define SKIP_IF_CACHE_ON_MOUNTED_DISK()                                                        \
    if (TestSupport::anyMountedDisk())                                                         \
    GTEST_SKIP() << "a /mnt/ssd_N disk holds the cache folder on this machine"
