#ifndef __QKBASE_SOCKET_HTTPCACHEFILE_H__
#define __QKBASE_SOCKET_HTTPCACHEFILE_H__

#include "Socket/HTTPCache.h"

#include <string>

namespace Public {
namespace Network {

// A body store in a file: a save file or a file to serve that the caller
// names, or a generated cache file (ServerCacheFilePath) removed with the
// store. Writes go to the end of the data, straight into the file; pop
// reads up to 1 MiB from its own position and never shortens the file.
// The store has its own lock: the engine may pop while the owner writes.
class BASE_API HTTPCacheFile : public HTTPCache {
public:
    // openExisting true: the file is opened for reading only and its size
    // is the total (a file of 4 GiB or more is refused with an ERROR line:
    // the store then has no file). false: the file is created or emptied,
    // for reading and writing. A file that cannot be opened leaves the
    // store without a file: it takes nothing and gives nothing.
    // openExisting: only a regular file is taken (a folder, device or FIFO
    // leaves the store without a file).
    HTTPCacheFile(const std::string& path, bool deleteOnClose, bool openExisting);
    // A generated cache file (ServerCacheFilePath::createCacheFile), open
    // from its making on and removed with the store; without a file when
    // none can be made.
    HTTPCacheFile();
    // Closes the file; with deleteOnClose removes it (a caller's file: up
    // to 11 tries, 100 ms apart).
    virtual ~HTTPCacheFile();

    // 0 without a file, on a write error, or once the total would reach
    // 4 GiB (the part that still fits is taken).
    virtual unsigned int write(const char* data, unsigned int len);
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len) const;
    virtual unsigned int totalsize() const;
    virtual Public::Base::SharedBuffer pop() const;

    // True when the file was opened.
    bool isOpen() const;
    // The file's path; "" for a generated file that could not be made.
    std::string path() const;

private:
    HTTPCacheFile(const HTTPCacheFile&) = delete;
    HTTPCacheFile& operator=(const HTTPCacheFile&) = delete;

    struct HTTPCacheFileInternal;
    HTTPCacheFileInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
