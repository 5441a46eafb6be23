#ifndef __QKBASE_HTTP_FILEETAGCACHE_H__
#define __QKBASE_HTTP_FILEETAGCACHE_H__

// Private: the ETag (MD5) of served files, kept so that a file served again
// is not read through once more before its first byte goes out.

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Network {

// Digests are kept per file identity: device, inode, size, and the
// modification and status-change times in nanoseconds. A file whose times
// lie less than SettleSeconds before its digest starts is not kept: a write
// in the same timestamp tick could change it without changing its times.
// Every write after that moves the status-change time, so a kept digest is
// never served for other content. Process-wide; any thread.
class BASE_API FileETagCache {
public:
    // Nanoseconds since 1970-01-01 UTC.
    typedef int64_t (*WallClock)();

    static const int64_t SettleSeconds = 3;
    static const unsigned int Capacity = 64;

    static FileETagCache& instance();

    // The file's MD5 as 32 lower-case hexadecimal digits; "" when it cannot
    // be read.
    std::string etag(const std::string& path);

    // nullptr restores the system's clock.
    void setWallClock(WallClock clock);
    // Files read for their digest so far.
    uint64_t digestsTaken() const;
    void clear();

private:
    FileETagCache();
    ~FileETagCache();
    FileETagCache(const FileETagCache&) = delete;
    FileETagCache& operator=(const FileETagCache&) = delete;

    struct FileETagCacheInternal;
    FileETagCacheInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
