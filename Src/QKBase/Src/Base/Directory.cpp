#include "Base/Directory.h"
#include "Base/File.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace Public {
namespace Base {

struct Directory::DirectoryInternal {
    DIR* listing = nullptr;
    std::string path;
};

Directory::Directory(const std::string& path) : internal(new DirectoryInternal)
{
    internal->path = path;
    internal->listing = ::opendir(path.c_str());
}

Directory::~Directory()
{
    if (internal->listing != nullptr) ::closedir(internal->listing);
    delete internal;
}

bool Directory::read(Dirent& entry)
{
    if (internal->listing == nullptr) return false;

    struct dirent* d = nullptr;
    for (;;) {
        d = ::readdir(internal->listing);
        if (d == nullptr) return false;
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) break;
    }

    entry.name = d->d_name;
    entry.dirPath = internal->path;
    entry.fullPath = internal->path + "/" + entry.name;

    size_t dot = entry.name.rfind('.');
    entry.suffix = dot == std::string::npos ? std::string() : entry.name.substr(dot + 1);

    bool isFolder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
        // Some file systems do not report the type; a folder taken for a
        // file would be copied as an empty file and never descended into.
        struct ::stat st;
        isFolder = ::lstat(entry.fullPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entry.isFile = isFolder ? 0 : 1;

    FileInfo info;
    if (File::stat(entry.fullPath, info)) {
        entry.size = info.size;
        entry.ctime = info.ctime;
    } else {
        entry.size = 0;
        entry.ctime = 0;
    }
    return true;
}

uint64_t Directory::size() const
{
    return directoryFileSize(internal->path);
}

bool Directory::isOpen() const
{
    return internal->listing != nullptr;
}

uint64_t directoryFileSize(const std::string& path)
{
    uint64_t total = 0;
    Directory dir(path);
    Dirent entry;
    while (dir.read(entry)) {
        // Only real folders are descended: links count as files, so a tree
        // of links cannot make the walk loop.
        total += entry.isFile == 0 ? directoryFileSize(entry.fullPath) : entry.size;
    }
    return total;
}

}  // namespace Base
}  // namespace Public
