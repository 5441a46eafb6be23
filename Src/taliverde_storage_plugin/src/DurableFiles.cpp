/*
 * Flushes a file, or the folder holding it, through a descriptor opened just for that call.
 */
#include "DurableFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DurableFiles {

bool syncData(const std::string& path, uint64_t* length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fdatasync(fd) == 0;
    // Read even after a failed sync, so only a true result vouches for length.
    if (length) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            *length = static_cast<uint64_t>(st.st_size);
        } else {
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

bool syncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace DurableFiles
