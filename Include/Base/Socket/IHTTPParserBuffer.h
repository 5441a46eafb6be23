#ifndef __QKBASE_SOCKET_IHTTPPARSERBUFFER_H__
#define __QKBASE_SOCKET_IHTTPPARSERBUFFER_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Network {

// The head parser's view of its input.
class BASE_API IHTTPParserBuffer {
public:
    virtual ~IHTTPParserBuffer() {}

    // Offset, counted from start, of the first text at or after start; -1
    // when there is none.
    virtual int64_t indexof(uint32_t start, const std::string& text) const = 0;
    // The len bytes from start; empty when start is past the end or fewer
    // bytes are there.
    virtual std::string read(uint32_t start, uint64_t len) const = 0;
    // The number of bytes read() reaches. By default found with reads of
    // single bytes; a buffer that knows it says so.
    virtual uint64_t size() const;
};

}  // namespace Network
}  // namespace Public

#endif
