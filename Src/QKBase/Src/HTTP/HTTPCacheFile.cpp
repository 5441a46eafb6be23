#include "Socket/HTTPCacheFile.h"

#include "Base/File.h"
#include "Base/FileInfo.h"
#include "Base/PrintLog.h"
#include "Base/Thread.h"

#include <algorithm>
#include <memory>
#include <mutex>

using Public::Base::File;
using Public::Base::FileInfo;
using Public::Base::SharedBuffer;
using Public::Base::Thread;

namespace Public {
namespace Network {

namespace {

const unsigned int PopPieceMax = 1048576;
const int RemoveAttempts = 11;

}  // namespace

struct HTTPCacheFile::HTTPCacheFileInternal {
    unsigned int total = 0;
    std::string path;
    bool deleteOnClose = false;
    std::shared_ptr<File> file;
    unsigned int popPosition = 0;
    // write, read and pop each move the one file position.
    mutable std::mutex mutex;

    unsigned int readAt(unsigned int pos, char* buf, unsigned int len)
    {
        if (!file || buf == nullptr || len == 0 || pos >= total) return 0;
        len = std::min(len, total - pos);
        if (file->seek(pos, File::Seek_Begin) != (int64_t)pos) return 0;
        int64_t got = file->read(buf, len);
        return got > 0 ? (unsigned int)got : 0;
    }
};

HTTPCacheFile::HTTPCacheFile(const std::string& path, bool deleteOnClose, bool openExisting)
    : internal(new HTTPCacheFileInternal)
{
    internal->path = path;
    internal->deleteOnClose = deleteOnClose;
    if (openExisting) {
        FileInfo info;
        if (File::stat(path, info)) {
            if (info.size > 0xFFFFFFFFull) {
                logerror("HTTP body file %s holds %llu bytes, more than a body can carry", path,
                         (unsigned long long)info.size);
                return;
            }
            internal->total = (unsigned int)info.size;
        }
    }
    std::shared_ptr<File> file = std::make_shared<File>();
    if (file->open(path, openExisting ? File::OpenFlag_Read : (File::OpenFlag_Write | File::OpenFlag_Create))) {
        internal->file = file;
    }
}

HTTPCacheFile::~HTTPCacheFile()
{
    if (internal->file) {
        internal->file->close();
        internal->file.reset();
    }
    if (internal->deleteOnClose && !internal->path.empty()) {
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
    if (!internal->file) return 0;
    // A body stays below 4 GiB: take what still fits, then nothing.
    len = std::min(len, 0xFFFFFFFFu - internal->total);
    if (len == 0) return 0;
    if (internal->file->seek(internal->total, File::Seek_Begin) != (int64_t)internal->total) return 0;
    int64_t written = internal->file->write(data, len);
    internal->file->flush();
    if (written <= 0) return 0;
    internal->total += (unsigned int)written;
    return (unsigned int)written;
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
    if (!internal->file || internal->popPosition >= internal->total) return SharedBuffer();
    unsigned int want = std::min(PopPieceMax, internal->total - internal->popPosition);
    SharedBuffer piece;
    char* room = piece.__reserve(want, __FUNCTION__, __LINE__);
    if (room == nullptr) return SharedBuffer();
    unsigned int got = internal->readAt(internal->popPosition, room, want);
    if (got == 0) return SharedBuffer();
    piece.__resize(got, __FUNCTION__, __LINE__);
    internal->popPosition += got;
    return piece;
}

bool HTTPCacheFile::isOpen() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->file != nullptr;
}

}  // namespace Network
}  // namespace Public
