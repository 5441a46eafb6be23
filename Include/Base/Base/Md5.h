#ifndef __QKBASE_MD5_H__
#define __QKBASE_MD5_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

#include <cstddef>
#include <string>

namespace Public {
namespace Base {

// Incremental MD5 (RFC 1321). final and hex finish the message once and
// may be called again for the same digest; an update after that starts a
// new message. One thread uses an object at a time.
class BASE_API Md5 {
public:
    Md5();
    ~Md5();

    // Back to the initial state; a taken digest is forgotten.
    void init();
    // Ignored for null data or a zero length.
    void update(const char* data, size_t len);
    void update(const SharedBuffer& buf);
    // Feeds the whole file. A missing, empty or unreadable file feeds
    // nothing: a read error leaves the state as it was.
    void updateFile(const std::string& path);

    // The 16 digest bytes; empty if the digest engine fails.
    SharedBuffer final();
    // The digest as 32 lower-case hex digits.
    SharedBuffer hex();

    static SharedBuffer md5Hex(const SharedBuffer& buf);
    // Hex digest of the file's bytes; empty when the file cannot be opened
    // or a read fails part-way.
    static SharedBuffer md5HexFile(const std::string& path);

private:
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    struct Md5Internal;
    Md5Internal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
