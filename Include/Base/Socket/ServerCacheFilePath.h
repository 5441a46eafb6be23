#ifndef __QKBASE_SOCKET_SERVERCACHEFILEPATH_H__
#define __QKBASE_SOCKET_SERVERCACHEFILEPATH_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Network {

// Names the generated cache files of message bodies. They live in
// ".httpcache/<pid>" (mode 0700) next to the running executable, or in
// ".httpcache-<uid>/<pid>" under the temporary folder when that cannot be
// used. A ".httpcache" folder is used only when it is this user's and
// nobody else may write to it (made 0700 when missing); files are made and
// removed relative to the folder's descriptor. A process empties only its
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
    // A new cache file made as above and left open for reading and writing:
    // its descriptor (the caller closes it) with path set, or -1.
    int createCacheFile(std::string& path);
    // Removes a file of the folder by its name within the folder; false for
    // a path outside it.
    bool removeCacheFile(const std::string& path);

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
