#include "HTTP/HTTPRootPath.h"

#include "Base/URLEncoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace Public {
namespace Network {

namespace {

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string result(resolved);
    ::free(resolved);
    return result;
}

// path with repeated and trailing "/" dropped; "" for "/".
std::string tidyAbsolute(const std::string& path)
{
    std::string tidy;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) tidy.append("/").append(path, start, end - start);
        start = end + 1;
    }
    return tidy;
}

// Calls step with each non-empty segment of path; stops when it says false.
template <typename Step>
bool eachSegment(std::string_view rest, Step step)
{
    while (!rest.empty()) {
        size_t end = rest.find('/');
        std::string_view segment = rest.substr(0, end);
        if (!segment.empty() && !step(segment)) return false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

// A segment that turns into a path step or a separator only once decoded
// would mean one thing to our check and another to whoever decodes it.
bool hiddenSegment(std::string_view raw)
{
    // Without escapes the segment decodes to itself.
    if (raw.find('%') == std::string_view::npos) return raw.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos;
    std::string decoded = Public::Base::URLEncoding::decode(std::string(raw));
    if (decoded.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return true;
    return (decoded == "." || decoded == "..") && decoded != raw;
}

// The bytes that may hide a segment: an escape, "\", NUL.
struct HidingBytes {
    bool hides[256];
    constexpr HidingBytes() : hides()
    {
        hides[(unsigned char)'%'] = true;
        hides[(unsigned char)'\\'] = true;
        hides[0] = true;
    }
};
constexpr HidingBytes hidingBytes;

// No byte of path can make a segment hidden.
bool plainPath(std::string_view path)
{
    for (char c : path) {
        if (hidingBytes.hides[(unsigned char)c]) return false;
    }
    return true;
}

}  // namespace

HTTPRootPath::HTTPRootPath(const std::string& root)
{
    std::string real = realPath(root.empty() ? "/" : root);
    rootText = tidyAbsolute(real.empty() ? root : real);
    if (!real.empty()) rootHandle = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

HTTPRootPath::~HTTPRootPath()
{
    if (rootHandle >= 0) ::close(rootHandle);
}

bool HTTPRootPath::isLink(const std::string& full, bool& exists) const
{
    struct ::stat info;
    const bool below = rootHandle >= 0 && full.size() > rootText.size() + 1 &&
                       full.compare(0, rootText.size(), rootText) == 0 && full[rootText.size()] == '/';
    if (below) {
        exists = ::fstatat(rootHandle, full.c_str() + rootText.size() + 1, &info, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
        exists = ::lstat(full.c_str(), &info) == 0;
    }
    return exists && S_ISLNK(info.st_mode);
}

bool HTTPRootPath::resolve(const std::string& pathName, std::string& relative) const
{
    if (!plainPath(pathName) &&
        !eachSegment(pathName, [](std::string_view segment) { return !hiddenSegment(segment); })) {
        return false;
    }

    // Below the root the walk is kept relative to it and names are looked
    // up from the open root folder; the root's own path is joined only
    // once a step climbs above it or a link is met.
    relative.clear();
    size_t realLength = 0;
    std::string_view rest(pathName);
    while (rootHandle >= 0) {
        const size_t start = rest.find_first_not_of('/');
        if (start == std::string_view::npos) {
            rest = std::string_view();
            break;
        }
        rest.remove_prefix(start);
        const std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment == "..") {
            if (relative.empty()) break;
            relative.resize(relative.rfind('/'));
            if (realLength > relative.size()) realLength = relative.size();
        } else if (segment != ".") {
            const bool parentReal = realLength == relative.size();
            const size_t parentLength = relative.size();
            relative.push_back('/');
            relative.append(segment.data(), segment.size());
            if (parentReal) {
                struct ::stat info;
                const bool exists = ::fstatat(rootHandle, relative.c_str() + 1, &info, AT_SYMLINK_NOFOLLOW) == 0;
                if (exists && S_ISLNK(info.st_mode)) {
                    relative.resize(parentLength);
                    break;
                }
                if (exists) realLength = relative.size();
            }
        }
        rest.remove_prefix(segment.size());
    }
    if (rootHandle >= 0 && rest.empty()) {
        if (relative.empty()) relative = "/";
        return true;
    }

    // The path so far, absolute, without a trailing "/" ("" for "/"); its
    // first realLength characters are known to exist, links resolved.
    // Below a part that does not exist the rest is taken as written.
    std::string full;
    full.reserve(rootText.size() + relative.size() + rest.size() + 1);
    full.append(rootText).append(relative);
    realLength += rootText.size();
    eachSegment(rest, [&](std::string_view segment) {
        if (segment == ".") return true;
        if (segment == "..") {
            size_t slash = full.rfind('/');
            full.resize(slash == std::string::npos ? 0 : slash);
            if (realLength > full.size()) realLength = full.size();
            return true;
        }
        const bool parentReal = realLength == full.size();
        full.append("/").append(segment);
        if (!parentReal) return true;
        bool exists = false;
        if (isLink(full, exists)) {
            std::string target = realPath(full);
            if (target.empty()) return true;  // dangling: as written
            full = tidyAbsolute(target);
        }
        if (exists) realLength = full.size();
        return true;
    });

    if (full.compare(0, rootText.size(), rootText) != 0) return false;
    if (full.size() > rootText.size() && full[rootText.size()] != '/') return false;
    relative.assign(full, rootText.size(), std::string::npos);
    if (relative.empty()) relative = "/";
    return true;
}

}  // namespace Network
}  // namespace Public
