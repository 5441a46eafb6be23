#ifndef __QKBASE_SOCKET_SERVERCACHEFILEPATH_H__
#define __QKBASE_SOCKET_SERVERCACHEFILEPATH_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Network {

// Names the generated cache files of message bodies. They live in
// ".httpcache/<pid>" (mode 0700) next to the running executable, or under
// the temporary folder when that cannot be used. A process empties only its
// own folder and those left by processes that no longer run, so programs
// started from one folder keep each other's files.
class BASE_API ServerCacheFilePath {
public:
    // The one object, made on the first call; its folder goes at exit.
    static ServerCacheFilePath* instance();

    // A new cache file path "<folder>/<ms>_<n>.md", unique in the process.
    // The file is created empty (exclusively, never through a link), so no
    // other process can take the name; "" when no folder can be made.
    std::string cachefilename();

    // The process's own cache folder.
    std::string folder() const;

private:
    ServerCacheFilePath();
    ~ServerCacheFilePath();
    ServerCacheFilePath(const ServerCacheFilePath&) = delete;
    ServerCacheFilePath& operator=(const ServerCacheFilePath&) = delete;

    struct ServerCacheFilePathInternal;
    ServerCacheFilePathInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
