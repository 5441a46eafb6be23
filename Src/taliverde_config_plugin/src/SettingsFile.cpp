#include "SettingsFile.h"

#include "PluginPaths.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "nx/kit/json.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

using nx::kit::detail::json11::Json;
using Public::Base::File;

namespace {

// Tells apart the temporary files of writers in this process.
std::atomic<unsigned long> gTempFileCounter{0};

bool writeAll(int fd, const std::string& bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename in folder durable; a failure only weakens that.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A new file next to path, opened for writing; -1 when none could be made.
// A name left behind by a crashed writer with the same process id is skipped.
int createTempFile(const std::string& path, mode_t mode, std::string& tempPath)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++gTempFileCounter);
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The whole file, read to its end through one descriptor. File::load sizes
// the buffer from the path before it opens it, so a file renamed over in
// between would come back cut short.
bool readWholeFile(const std::string& path, std::string& text)
{
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[16384];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    const int readError = errno;
    ::close(fd);
    errno = readError;
    if (!ok) text.clear();
    return ok;
}

}  // namespace

bool replaceFileContent(const std::string& linkOrPath, const std::string& bytes)
{
    // A settings file linked from elsewhere is replaced where it lives, and
    // the link stays.
    std::string path = linkOrPath;
    struct stat linkInfo;
    if (::lstat(linkOrPath.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        char* resolved = ::realpath(linkOrPath.c_str(), nullptr);
        if (resolved != nullptr) {
            path = resolved;
            std::free(resolved);
        }
    }

    mode_t mode = 0666;
    struct stat old;
    const bool existed = ::stat(path.c_str(), &old) == 0;
    if (existed) mode = old.st_mode & 07777;

    std::string tempPath;
    const int fd = createTempFile(path, mode, tempPath);
    if (fd < 0) return false;

    // open() applied the umask; the replaced file's own bits win.
    bool ok = writeAll(fd, bytes) && (!existed || ::fchmod(fd, mode) == 0) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncFolder(File::path(path));
    return true;
}

std::string writeStorageTotalSize(const std::string& totalSize)
{
    if (!File::access(PLUGIN_CONFIG_DIR, File::AccessMode_Exist)) File::makeDirectory(PLUGIN_CONFIG_DIR);

    const std::string path = GetStorageConfigPath();
    Json::object members;
    if (File::access(path, File::AccessMode_Exist)) {
        std::string text;
        if (!readWholeFile(path, text)) {
            // What it holds is unknown: writing the quota alone would lose it.
            const std::string error = path + " cannot be read (" + std::strerror(errno) + "); quota not saved";
            logerror("%s", error);
            return error;
        }
        std::string parseError;
        const Json parsed = Json::parse(text, parseError);
        if (parsed.is_object()) {
            members = parsed.object_items();
        } else if (!text.empty()) {
            // The file is about to lose everything set by hand in it: keep
            // it where an administrator can find it.
            const std::string keptPath = path + ".bad";
            if (!replaceFileContent(keptPath, text)) {
                const std::string error =
                    path + " holds no JSON object and could not be kept as " + keptPath + "; quota not saved";
                logwarn("%s holds no JSON object and could not be kept as %s; left unchanged", path, keptPath);
                return error;
            }
            logwarn("%s holds no JSON object (%s); kept as %s and replaced", path,
                    parseError.empty() ? std::string("not an object") : parseError, keptPath);
        }
    }

    members["totalSize"] = Json(totalSize);
    if (!replaceFileContent(path, Json(std::move(members)).dump() + "\n")) {
        const std::string error = path + " cannot be written; quota not saved";
        logerror("%s", error);
        return error;
    }
    return std::string();
}

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx
