#pragma once
// The descriptors a process holds, as the kernel shows them in /proc: what
// each refers to ("socket:[123]", "pipe:[45]", a path) and whether it is
// close-on-exec.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace TestSupport {

// Descriptor number -> what it refers to.
typedef std::map<int, std::string> OpenDescriptors;

// The descriptors of process pid ("self": this one); empty when its
// /proc/<pid>/fd cannot be read.
inline OpenDescriptors openDescriptors(const std::string& pid = "self")
{
    OpenDescriptors found;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target));
        if (length > 0) found[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(length));
    }
    ::closedir(dir);
    return found;
}

// The open flags of this process's descriptor fd as /proc/self/fdinfo
// gives them (octal there), or -1.
inline long descriptorFlags(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 6, "flags:") == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
    }
    return -1;
}

inline bool closeOnExec(int fd)
{
    const long flags = descriptorFlags(fd);
    return flags >= 0 && (flags & O_CLOEXEC) != 0;
}

}  // namespace TestSupport
