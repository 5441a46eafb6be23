/*
 * Keeps an HTTP body in a disk file. The constructors open an existing file to serve, create or
 * empty one at a given path, or ask the cache folder for a generated one; the destructor closes it
 * and removes it where that was asked. Writes append at the running total, reads take any
 * position, and pop walks forward with a cursor of its own, leaving the bytes in the file. The
 * data methods share one mutex, so a pop sees only bytes whose write has ended.
 */
#include "Socket/HTTPCacheFile.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Thread.h"
#include "Socket/ServerCacheFilePath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

using Public::Base::File;
using Public::Base::SharedBuffer;
using Public::Base::Thread;

namespace Public {
namespace Network {

namespace {

// Upper bound of one pop: a body of 2500000 bytes leaves as pieces of 1048576, 1048576 and 402848.
const unsigned int PopPieceMax = 1048576;
const int RemoveAttempts = 11;
const uint64_t LargestBody = 0xFFFFFFFFull;

// A file to serve: opened without waiting (a FIFO would block the open) and
// kept only when it is a regular file of less than 4 GiB.
int openToServe(const std::string& path, unsigned int& size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Sizes are kept in unsigned int: without this check the cast below would wrap, and a file of
    // 4294967297 bytes would claim to hold 1.
    if ((uint64_t)info.st_size > LargestBody) {
        logerror("HTTP body file %s holds %llu bytes, more than a body can carry", path,
                 (unsigned long long)info.st_size);
        ::close(fd);
        return -1;
    }
    size = (unsigned int)info.st_size;
    return fd;
}

}  // namespace

struct HTTPCacheFile::HTTPCacheFileInternal {
    unsigned int total = 0;
    std::string path;
    bool deleteOnClose = false;
    // A generated cache file: removed within the cache folder.
    bool generated = false;
    int fd = -1;
    // Next byte pop hands out; it only moves forward and stays at or below total.
    unsigned int popPosition = 0;
    // Guards the counts; reads and writes carry their own positions.
    mutable std::mutex mutex;

    // The caller holds the mutex. The request is clipped to the counted bytes: with total 100, pos
    // 90 and len 50 it reads 10.
    unsigned int readAt(unsigned int pos, char* buf, unsigned int len) const
    {
        if (fd < 0 || buf == nullptr || len == 0 || pos >= total) return 0;
        len = std::min(len, total - pos);
        unsigned int got = 0;
        while (got < len) {
            ssize_t n = ::pread(fd, buf + got, len - got, (off_t)pos + got);
            if (n < 0 && errno == EINTR) continue;
            // An error, or the end of a file that has shrunk since it was counted: the bytes got
            // so far are still returned.
            if (n <= 0) break;
            got += (unsigned int)n;
        }
        return got;
    }
};

HTTPCacheFile::HTTPCacheFile(const std::string& path, bool deleteOnClose, bool openExisting)
    : internal(new HTTPCacheFileInternal)
{
    internal->path = path;
    internal->deleteOnClose = deleteOnClose;
    if (openExisting) {
        // The descriptor is read-only, so a later write takes nothing. On failure fd is -1 and
        // total stays 0, which makes reads and pops come back empty.
        internal->fd = openToServe(path, internal->total);
    } else {
        internal->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
}

HTTPCacheFile::HTTPCacheFile() : internal(new HTTPCacheFileInternal)
{
    internal->deleteOnClose = true;
    internal->generated = true;
    internal->fd = ServerCacheFilePath::instance()->createCacheFile(internal->path);
}

HTTPCacheFile::~HTTPCacheFile()
{
    // A file that was never opened is not the store's to remove.
    const bool opened = internal->fd >= 0;
    if (opened) ::close(internal->fd);
    if (opened && internal->generated) {
        ServerCacheFilePath::instance()->removeCacheFile(internal->path);
    } else if (opened && internal->deleteOnClose && !internal->path.empty()) {
        // The access checks decide, not the result of remove: a file already gone ends the loop
        // without a pause, and one that stays is given up after the last attempt.
        for (int attempt = 0; attempt < RemoveAttempts; ++attempt) {
            if (!File::access(internal->path, File::AccessMode_Exist)) break;
            File::remove(internal->path);
            if (!File::access(internal->path, File::AccessMode_Exist)) break;
            Thread::sleep(100);
        }
    }
    delete internal;
}

unsigned int HTTPCacheFile::write(const char* data, unsigned int len)
{
    if (data == nullptr || len == 0) return 0;
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (internal->fd < 0) return 0;
    // A body stays below 4 GiB: take what still fits, then nothing.
    len = std::min(len, 0xFFFFFFFFu - internal->total);
    unsigned int written = 0;
    while (written < len) {
        ssize_t n = ::pwrite(internal->fd, data + written, len - written, (off_t)internal->total + written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += (unsigned int)n;
    }
    // A partial write counts too: when 300 of 1000 bytes went in, 300 is returned and the next
    // write continues right behind them.
    internal->total += written;
    return written;
}

unsigned int HTTPCacheFile::read(unsigned int pos, char* buf, unsigned int len) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->readAt(pos, buf, len);
}

unsigned int HTTPCacheFile::totalsize() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->total;
}

SharedBuffer HTTPCacheFile::pop() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (internal->fd < 0 || internal->popPosition >= internal->total) return SharedBuffer();
    unsigned int want = std::min(PopPieceMax, internal->total - internal->popPosition);
    SharedBuffer piece;
    char* room = piece.__reserve(want, __FUNCTION__, __LINE__);
    if (room == nullptr) return SharedBuffer();
    unsigned int got = internal->readAt(internal->popPosition, room, want);
    if (got == 0) return SharedBuffer();
    piece.__resize(got, __FUNCTION__, __LINE__);
    // Advances by what was read, not by what was wanted, so the rest of a short read is left for
    // the next pop.
    internal->popPosition += got;
    return piece;
}

bool HTTPCacheFile::isOpen() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->fd >= 0;
}

// Takes no lock because the path is set during construction and not changed afterwards.
std::string HTTPCacheFile::path() const { return internal->path; }

}  // namespace Network
}  // namespace Public
