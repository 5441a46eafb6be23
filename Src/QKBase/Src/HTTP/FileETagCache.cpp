/*
 * Looks up a file's stat result among the kept digests and reads the file through only on a miss.
 * The digest is taken outside the lock, so threads that miss on the same file at once each read
 * it. The result is kept only if the file was quiet before the read and shows the same identity
 * after it. One mutex guards the list, while the clock and the digest counter are atomics.
 */
#include "HTTP/FileETagCache.h"

#include "Base/Md5.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

using Public::Base::Md5;

namespace Public {
namespace Network {

namespace {

const int64_t NanosPerSecond = 1000000000;

int64_t systemWallClock()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * NanosPerSecond + now.tv_nsec;
}

int64_t nanos(const struct timespec& t) { return (int64_t)t.tv_sec * NanosPerSecond + t.tv_nsec; }

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
};

// Follows symbolic links, so different paths to one file share an identity. On false, identity is
// left as it was.
bool identify(const std::string& path, FileIdentity& identity)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = nanos(info.st_mtim);
    identity.changed = nanos(info.st_ctim);
    return true;
}

struct Entry {
    FileIdentity identity;
    std::string etag;
};

}  // namespace

struct FileETagCache::FileETagCacheInternal {
    std::mutex mutex;
    // Most recently used first.
    std::list<Entry> entries;
    std::atomic<WallClock> clock{nullptr};
    std::atomic<uint64_t> digests{0};

    int64_t now() const
    {
        // Loaded once, so a setWallClock(nullptr) from another thread cannot fall between the test
        // and the call.
        WallClock current = clock.load();
        return current != nullptr ? current() : systemWallClock();
    }

    bool find(const FileIdentity& identity, std::string& etag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->identity == identity) {
                // Splicing relinks the node without copying it, so the iterator still points to
                // this entry below.
                entries.splice(entries.begin(), entries, it);
                etag = it->etag;
                return true;
            }
        }
        return false;
    }

    void keep(const FileIdentity& identity, const std::string& etag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Entry& entry : entries) {
            // Another thread may have digested the same file meanwhile; its entry stays.
            if (entry.identity == identity) return;
        }
        entries.push_front(Entry{identity, etag});
        // The 65th entry pushes out the least recently used one, which is also how identities of
        // changed files leave.
        if (entries.size() > Capacity) entries.pop_back();
    }
};

FileETagCache& FileETagCache::instance()
{
    // Never destroyed: workers may still serve files while the process exits.
    static FileETagCache* cache = new FileETagCache;
    return *cache;
}

FileETagCache::FileETagCache() : internal(new FileETagCacheInternal) {}

FileETagCache::~FileETagCache() { delete internal; }

std::string FileETagCache::etag(const std::string& path)
{
    FileIdentity before;
    const bool known = identify(path, before);
    std::string etag;
    if (known && internal->find(before, etag)) return etag;

    // Taken before the read, so that a long read does not count as quiet time.
    const int64_t started = internal->now();
    internal->digests++;
    etag = Md5::md5HexFile(path).toStdString();
    if (!known || etag.empty()) return etag;

    FileIdentity after;
    // With the later time at 100 s, a digest started at 102 s is not kept and one started at 103 s
    // may be. A time in the future fails as well.
    const bool settled = std::max(before.modified, before.changed) + SettleSeconds * NanosPerSecond <= started;
    // The second stat catches a file that was changed or replaced during the read.
    if (settled && identify(path, after) && after == before) internal->keep(before, etag);
    return etag;
}

void FileETagCache::setWallClock(WallClock clock) { internal->clock.store(clock); }

uint64_t FileETagCache::digestsTaken() const { return internal->digests.load(); }

void FileETagCache::clear()
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->entries.clear();
}

}  // namespace Network
}  // namespace Public
