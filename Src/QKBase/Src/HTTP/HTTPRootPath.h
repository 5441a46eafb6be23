#ifndef __QKBASE_HTTP_HTTPROOTPATH_H__
#define __QKBASE_HTTP_HTTPROOTPATH_H__

// Private: request paths confined under the server's folder.

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Network {

class BASE_API HTTPRootPath {
public:
    // root: a folder; its real path is taken once, when it has one.
    explicit HTTPRootPath(const std::string& root);
    ~HTTPRootPath();

    HTTPRootPath(const HTTPRootPath&) = delete;
    HTTPRootPath& operator=(const HTTPRootPath&) = delete;

    const std::string& root() const { return rootText; }

    // pathName (as received, not decoded) resolved under the root as the
    // system resolves a path: "." and ".." applied, symbolic links followed
    // where they exist; the rest stays as written. relative gets the result
    // below the root, "/" for the root itself. False when the result leaves
    // the root, or a segment is "." or ".." or holds "/", "\" or NUL only
    // once percent-decoded.
    bool resolve(const std::string& pathName, std::string& relative) const;

private:
    // Whether full (absolute, as built by resolve) names a symbolic link;
    // false when it does not exist.
    bool isLink(const std::string& full, bool& exists) const;

    // The root's real path without a trailing "/" ("" for "/").
    std::string rootText;
    // The root folder, open: names below it are looked up from here rather
    // than through every folder above it again.
    int rootHandle = -1;
};

}  // namespace Network
}  // namespace Public

#endif
