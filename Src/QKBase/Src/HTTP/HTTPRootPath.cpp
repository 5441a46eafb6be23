#include "HTTP/HTTPRootPath.h"

#include "Base/URLEncoding.h"

#include <sys/stat.h>

#include <cstdlib>

namespace Public {
namespace Network {

namespace {

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts, size_t from)
{
    std::string path;
    for (size_t i = from; i < parts.size(); ++i) path += "/" + parts[i];
    return path.empty() ? "/" : path;
}

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string result(resolved);
    ::free(resolved);
    return result;
}

// A segment that turns into a path step or a separator only once decoded
// would mean one thing to our check and another to whoever decodes it.
bool hiddenSegment(const std::string& raw)
{
    std::string decoded = Public::Base::URLEncoding::decode(raw);
    if (decoded.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return true;
    return (decoded == "." || decoded == "..") && decoded != raw;
}

}  // namespace

HTTPRootPath::HTTPRootPath(const std::string& root)
{
    std::string real = realPath(root.empty() ? "/" : root);
    rootParts = splitPath(real.empty() ? root : real);
    rootText = rootParts.empty() ? std::string() : joinPath(rootParts, 0);
}

bool HTTPRootPath::resolve(const std::string& pathName, std::string& relative) const
{
    std::vector<std::string> segments = splitPath(pathName);
    for (const std::string& segment : segments) {
        if (hiddenSegment(segment)) return false;
    }

    std::vector<std::string> parts = rootParts;
    // The leading parts known to exist, links resolved; below a part that
    // does not exist the rest is taken as written.
    size_t realCount = parts.size();
    for (const std::string& segment : segments) {
        if (segment == ".") continue;
        if (segment == "..") {
            if (!parts.empty()) parts.pop_back();
            if (realCount > parts.size()) realCount = parts.size();
            continue;
        }
        parts.push_back(segment);
        if (realCount + 1 != parts.size()) continue;
        std::string full = joinPath(parts, 0);
        struct ::stat info;
        if (::lstat(full.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            std::string target = realPath(full);
            if (target.empty()) continue;  // dangling: as written
            parts = splitPath(target);
        }
        realCount = parts.size();
    }

    if (parts.size() < rootParts.size()) return false;
    for (size_t i = 0; i < rootParts.size(); ++i) {
        if (parts[i] != rootParts[i]) return false;
    }
    relative = joinPath(parts, rootParts.size());
    return true;
}

}  // namespace Network
}  // namespace Public
