#pragma once
// What the end-to-end tests of the storage plug-in share: the storage URL
// the server hands to createStorage, and whether this machine's disks would
// take the cache folder away from the test's working folder.

#include "S3TestServer.h"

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

}  // namespace TestSupport
