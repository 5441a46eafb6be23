#include "Base/Directory.h"
#include "Base/File.h"

#include "FileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Public {
namespace Base {

namespace {

// Open flags of the whole-file helpers.
const uint32_t kReadFlags = File::OpenFlag_Read;
const uint32_t kCreateFlags = File::OpenFlag_Write | File::OpenFlag_Create;

// The text before a leading "/" stands for the root folder.
bool prefixExists(const std::string& prefix)
{
    return prefix.empty() || ::access(prefix.c_str(), F_OK) == 0;
}

bool isFolder(const std::string& p)
{
    struct ::stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct ::stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int chmodEntry(const char* path, const struct ::stat*, int type, struct FTW*)
{
    if (type == FTW_SL || type == FTW_SLN) return 0;
    ::fchmodat(AT_FDCWD, path, 0777, AT_SYMLINK_NOFOLLOW);
    // A folder that could not be read is readable now: walk it too.
    if (type == FTW_DNR) ::nftw(path, chmodEntry, 16, FTW_PHYS);
    return 0;
}

}  // namespace

bool File::copy(const std::string& src, const std::string& dst)
{
    // Opening dst empties it, which would lose the source.
    if (sameFile(src, dst)) return false;

    FILE* in = openFileStream(src, kReadFlags);
    if (in == nullptr) return false;
    FILE* out = openFileStream(dst, kCreateFlags);
    if (out == nullptr) {
        ::fclose(in);
        return false;
    }

    bool ok = true;
    char block[1024];
    for (;;) {
        size_t n = ::fread(block, 1, sizeof(block), in);
        if (n == 0) {
            ok = ::ferror(in) == 0;
            break;
        }
        if (::fwrite(block, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    if (::fclose(out) != 0) ok = false;
    ::fclose(in);
    return ok;
}

bool File::makeDirectory(const std::string& p)
{
    if (p.empty()) return false;

    std::string full = p;
    for (char& c : full) {
        if (c == '\\') c = '/';
    }
    full += '/';

    std::vector<size_t> slashes;
    for (size_t i = 0; i < full.size(); ++i) {
        if (full[i] == '/') slashes.push_back(i);
    }

    // Find the longest prefix that exists, then create what follows it.
    size_t start = 0;
    for (size_t k = slashes.size(); k-- > 0;) {
        if (prefixExists(full.substr(0, slashes[k]))) {
            start = k + 1;
            break;
        }
    }
    for (size_t k = start; k < slashes.size(); ++k) {
        std::string prefix = full.substr(0, slashes[k]);
        if (prefixExists(prefix)) continue;
        // Another thread or process may have made it meanwhile.
        if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && isFolder(prefix))) return false;
    }
    return true;
}

bool File::removeDirectory(const std::string& p)
{
    if (p.empty()) return false;

    struct ::stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is removed as a link; what it points to stays.
        ::unlink(p.c_str());
        return ::lstat(p.c_str(), &st) != 0;
    }

    {
        Directory dir(p);
        Dirent entry;
        while (dir.read(entry)) {
            if (entry.isFile == 1)
                remove(entry.fullPath);
            else
                removeDirectory(entry.fullPath);
        }
    }
    ::rmdir(p.c_str());
    return ::lstat(p.c_str(), &st) != 0;
}

bool File::copyDir(const std::string& src, const std::string& dst)
{
    if (!access(dst, AccessMode_Exist)) makeDirectory(dst);

    Directory dir(src);
    if (!dir.isOpen()) return false;

    Dirent entry;
    while (dir.read(entry)) {
        if (entry.name.empty()) continue;
        std::string from = src + "/" + entry.name;
        std::string to = dst + "/" + entry.name;
        bool ok = entry.isFile == 1 ? copy(from, to) : copyDir(from, to);
        if (!ok) return false;
    }
    return true;
}

SharedBuffer File::load(const std::string& p)
{
    // Sized from the opened file, not the path: a file renamed over between
    // a stat of the path and the open would otherwise load cut short.
    File file(p);
    if (!file.open(kReadFlags)) return SharedBuffer();
    int64_t length = file.seek(0, Seek_End);
    // A SharedBuffer holds less than 4 GiB, with room for its own margin.
    if (length <= 0 || static_cast<uint64_t>(length) > 0xFFFF0000ull) return SharedBuffer();
    if (file.seek(0, Seek_Begin) != 0) return SharedBuffer();

    SharedBuffer buffer;
    char* data = buffer.__reserve(static_cast<unsigned long>(length), __FUNCTION__, __LINE__);
    if (data == nullptr) return SharedBuffer();
    if (file.read(data, static_cast<size_t>(length)) != length) return SharedBuffer();
    buffer.__resize(static_cast<unsigned long>(length), __FUNCTION__, __LINE__);
    return buffer;
}

bool File::save(const std::string& p, const SharedBuffer& buffer)
{
    FILE* out = openFileStream(p, kCreateFlags);
    if (out == nullptr) return false;

    bool ok = true;
    size_t length = static_cast<size_t>(buffer.size());
    if (length > 0 && ::fwrite(buffer.buf(), 1, length, out) != length) ok = false;
    if (::fclose(out) != 0) ok = false;
    return ok;
}

bool File::chmod_777(const std::string& p)
{
    ::nftw(p.c_str(), chmodEntry, 16, FTW_PHYS);
    return true;
}

}  // namespace Base
}  // namespace Public
