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

// True when path is a folder of ours that only we may enter, made now or
// left by an earlier process of the same id (then emptied).
bool makePrivateFolder(const std::string& path)
{
    File::removeDirectory(path);
    if (::mkdir(path.c_str(), 0700) != 0) return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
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
    std::atomic<unsigned int> counter{0};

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
            if (!File::access(base, File::AccessMode_Exist) && !File::makeDirectory(base)) continue;
            removeDeadFolders(base);
            const std::string own = base + "/" + pid;
            if (makePrivateFolder(own)) {
                folder = own;
                return true;
            }
        }
        logerror("HTTP cache folder: none of %s/%s or the temporary folder can be made", exe, CacheFolderName);
        return false;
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
    if (!internal->prepare()) return std::string();
    // Our folder may have been removed under us: make it again.
    if (!File::access(internal->folder, File::AccessMode_Exist)) ::mkdir(internal->folder.c_str(), 0700);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        snprintf(name, sizeof(name), "%llu_%06x.md", (unsigned long long)Time::getCurrentMilliSecond(),
                 internal->counter.fetch_add(1));
        std::string path = internal->folder + "/" + name;
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) break;
    }
    logerror("HTTP cache file in %s cannot be made: %s", internal->folder, strerror(errno));
    return std::string();
}

}  // namespace Network
}  // namespace Public
