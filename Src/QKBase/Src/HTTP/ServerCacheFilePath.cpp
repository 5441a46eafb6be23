#include "Socket/ServerCacheFilePath.h"

#include "Base/Directory.h"
#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Process.h"
#include "Base/StringEx.h"
#include "Base/Time.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>

using Public::Base::File;
using Public::Base::Process;
using Public::Base::Time;

namespace Public {
namespace Network {

namespace {

const char* const CacheFolderName = ".httpcache";

bool processRuns(int pid)
{
    if (pid <= 0) return false;
    // EPERM: it runs under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The descriptor of base (made 0700 when missing) when it is a folder, not
// a link, owned by this user and writable by nobody else; -1 otherwise.
// Another user's folder (or one open to all) could have its entries swapped
// for links to files of that user's choosing.
int openSafeBase(const std::string& base)
{
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0022) == 0) {
        return fd;
    }
    logwarn("HTTP cache folder %s is not used: it is another user's or others may write to it", base);
    ::close(fd);
    return -1;
}

// The descriptor of base/name, a folder of ours that only we may enter,
// made now (an earlier process's of the same id is emptied first); -1
// when it cannot be made so.
int makePrivateFolder(int baseFd, const std::string& base, const std::string& name)
{
    File::removeDirectory(base + "/" + name);
    if (::mkdirat(baseFd, name.c_str(), 0700) != 0) return -1;
    int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0) return fd;
    ::close(fd);
    return -1;
}

// Removes the folders of processes that no longer run: they cannot remove
// their own any more. Live processes' folders stay.
void removeDeadFolders(const std::string& base)
{
    std::vector<std::string> dead;
    {
        Public::Base::Directory dir(base);
        Public::Base::Dirent entry;
        while (dir.read(entry)) {
            if (entry.name.empty() || !Public::Base::StringEx::isnum(entry.name)) continue;
            if (!processRuns(std::atoi(entry.name.c_str()))) dead.push_back(entry.fullPath);
        }
    }
    for (const std::string& path : dead) File::removeDirectory(path);
}

}  // namespace

struct ServerCacheFilePath::ServerCacheFilePathInternal {
    std::mutex mutex;
    bool prepared = false;
    std::string folder;
    std::string folderName;
    // Files are made and removed relative to these, never through a path
    // another user could redirect.
    int baseFd = -1;
    int folderFd = -1;
    std::atomic<unsigned int> counter{0};

    ~ServerCacheFilePathInternal()
    {
        if (folderFd >= 0) ::close(folderFd);
        if (baseFd >= 0) ::close(baseFd);
    }

    // Tries the executable's folder, then the temporary folder.
    bool prepare()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (prepared) return !folder.empty();
        prepared = true;
        const std::string pid = std::to_string(Process::getProcessId());
        std::vector<std::string> bases;
        const std::string exe = File::getExcutableFileFullPath();
        if (!exe.empty()) bases.push_back(exe + "/" + CacheFolderName);
        bases.push_back(File::getTmpPath() + "/" + CacheFolderName + "-" + std::to_string(::geteuid()));
        for (const std::string& base : bases) {
            int fd = openSafeBase(base);
            if (fd < 0) continue;
            removeDeadFolders(base);
            int own = makePrivateFolder(fd, base, pid);
            if (own >= 0) {
                baseFd = fd;
                folderFd = own;
                folderName = pid;
                folder = base + "/" + pid;
                return true;
            }
            ::close(fd);
        }
        logerror("HTTP cache folder: none of %s/%s or the temporary folder can be made", exe, CacheFolderName);
        return false;
    }

    // Under mutex: the folder made again when it was removed under us.
    int liveFolder()
    {
        struct stat info;
        if (folderFd >= 0 && ::fstat(folderFd, &info) == 0 && info.st_nlink > 0) return folderFd;
        if (::mkdirat(baseFd, folderName.c_str(), 0700) != 0 && errno != EEXIST) return folderFd;
        int fd = ::openat(baseFd, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return folderFd;
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
            ::close(fd);
            return folderFd;
        }
        ::close(folderFd);
        folderFd = fd;
        return folderFd;
    }

    // A new file in the folder, made exclusively and never through a link,
    // open for reading and writing; -1 when none can be made.
    int createFile(std::string& path)
    {
        if (!prepare()) return -1;
        std::lock_guard<std::mutex> lock(mutex);
        int dirFd = liveFolder();
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            snprintf(name, sizeof(name), "%llu_%06x.md", (unsigned long long)Time::getCurrentMilliSecond(),
                     counter.fetch_add(1));
            int fd = ::openat(dirFd, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0) {
                path = folder + "/" + name;
                return fd;
            }
            if (errno != EEXIST) break;
        }
        logerror("HTTP cache file in %s cannot be made: %s", folder, strerror(errno));
        return -1;
    }
};

ServerCacheFilePath* ServerCacheFilePath::instance()
{
    static ServerCacheFilePath sInstance;
    return &sInstance;
}

ServerCacheFilePath::ServerCacheFilePath() : internal(new ServerCacheFilePathInternal) {}

ServerCacheFilePath::~ServerCacheFilePath()
{
    if (!internal->folder.empty()) File::removeDirectory(internal->folder);
    delete internal;
}

std::string ServerCacheFilePath::folder() const
{
    return internal->prepare() ? internal->folder : std::string();
}

std::string ServerCacheFilePath::cachefilename()
{
    std::string path;
    int fd = internal->createFile(path);
    if (fd < 0) return std::string();
    ::close(fd);
    return path;
}

int ServerCacheFilePath::createCacheFile(std::string& path)
{
    path.clear();
    return internal->createFile(path);
}

bool ServerCacheFilePath::removeCacheFile(const std::string& path)
{
    if (!internal->prepare()) return false;
    const std::string prefix = internal->folder + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) return false;
    std::lock_guard<std::mutex> lock(internal->mutex);
    return ::unlinkat(internal->folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace Network
}  // namespace Public
