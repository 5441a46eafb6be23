/*
 * Static File helpers that work on paths, with no open stream: splitting a path as text, querying
 * and changing the file system, and finding the temporary, executable and current folders. path(),
 * baseName() and suffix() accept both "/" and "\" and never touch the disk. The queries hand the
 * path to a system call that follows links, so they describe the target and not the link.
 */
#include "Base/File.h"
#include "Base/Guid.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

const char* const kSeparators = "/\\";

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Target of /proc/self/exe; "" when it cannot be read whole.
std::string executablePath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink adds no terminator and cuts silently, so a full buffer may be a shortened path and
    // is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string File::path(const std::string& p)
{
    if (p.empty()) return std::string();
    // A trailing separator is simply dropped: "/a/b/" gives "/a/b", while "/a/b" gives "/a" and
    // "/a" gives "".
    if (isSeparator(p.back())) return p.substr(0, p.size() - 1);
    size_t pos = p.find_last_of(kSeparators);
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

std::string File::baseName(const std::string& p)
{
    size_t pos = p.find_last_of(kSeparators);
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string File::suffix(const std::string& p)
{
    // Work on the last part only, so the dot in "/v1.2/readme" is not taken for a suffix;
    // "a.tar.gz" gives "gz".
    std::string name = baseName(p);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

int File::getAttributeType(const std::string& p)
{
    struct ::stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 2;
}

bool File::rename(const std::string& oldPath, const std::string& newPath)
{
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool File::remove(const std::string& p)
{
    if (p.empty()) return false;
    return ::remove(p.c_str()) == 0;
}

bool File::access(const std::string& p, AccessMode mode)
{
    return ::access(p.c_str(), static_cast<int>(mode)) == 0;
}

bool File::stat(const std::string& p, FileInfo& info)
{
    struct ::stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    info.path = p;
    // File type and permission bits fit in 16 bits, so S_ISDIR still works on info.mode.
    info.mode = static_cast<uint16_t>(st.st_mode);
    info.ctime = static_cast<int64_t>(st.st_ctime);
    info.atime = static_cast<int64_t>(st.st_atime);
    info.mtime = static_cast<int64_t>(st.st_mtime);
    info.size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool File::statFS(const std::string& p, uint64_t& available, uint64_t& total, uint64_t& freeBytes)
{
    available = total = freeBytes = 0;
    struct ::statfs fs;
    if (::statfs(p.c_str(), &fs) != 0) return true;
    // Widened before multiplying: 4096 * 2,000,000 blocks is 8,192,000,000, past 32 bits.
    uint64_t block = static_cast<uint64_t>(fs.f_bsize);
    available = block * static_cast<uint64_t>(fs.f_bavail);
    total = block * static_cast<uint64_t>(fs.f_blocks);
    freeBytes = block * static_cast<uint64_t>(fs.f_bfree);
    return true;
}

uint64_t File::getLength(const std::string& p)
{
    struct ::stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::string File::absPath(const std::string& p)
{
    // "" on failure: callers compare the result with a root prefix, and a
    // partial resolution must not pass that check.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string result(resolved);
    ::free(resolved);
    return result;
}

std::string File::getTmpPath()
{
    return "/tmp";
}

// Only makes up a name; no file is created. The suffix is added as given, so it needs its own dot,
// as in ".tmp".
std::string File::getTmpFile(const std::string& suffix)
{
    return getTmpPath() + "/" + Guid::createGuid().getStringStream() + suffix;
}

std::string File::getExcutableFileName()
{
    std::string exe = executablePath();
    size_t pos = exe.rfind('/');
    return pos == std::string::npos ? exe : exe.substr(pos + 1);
}

// Gives the folder, not the file: "/opt/app/run" yields "/opt/app", and getExcutableFileName()
// yields "run".
std::string File::getExcutableFileFullPath()
{
    std::string exe = executablePath();
    size_t pos = exe.rfind('/');
    return pos == std::string::npos ? std::string() : exe.substr(0, pos);
}

std::string File::getCurrentDirectory()
{
    // Room for 255 characters and the terminator; a longer path makes getcwd fail and gives "".
    char buf[256];
    if (::getcwd(buf, sizeof(buf)) == nullptr) return std::string();
    return std::string(buf);
}

// Changes the folder for the whole process, so relative paths used by other threads move too.
bool File::setCurrentDirectory(const std::string& p)
{
    return ::chdir(p.c_str()) == 0;
}

}  // namespace Base
}  // namespace Public
