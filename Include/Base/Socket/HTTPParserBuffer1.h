#ifndef __QKBASE_SOCKET_HTTPPARSERBUFFER1_H__
#define __QKBASE_SOCKET_HTTPPARSERBUFFER1_H__

#include "Socket/IHTTPParserBuffer.h"

namespace Public {
namespace Network {

// A byte range seen by the head parser; the bytes are not copied.
class BASE_API HTTPParserBuffer1 : public IHTTPParserBuffer {
public:
    HTTPParserBuffer1(const char* data, uint32_t len) : data(data), len(len) {}

    int64_t indexof(uint32_t start, const std::string& text) const override;
    std::string read(uint32_t start, uint64_t count) const override;
    uint64_t size() const override { return len; }

private:
    const char* data;
    uint32_t len;
};

}  // namespace Network
}  // namespace Public

#endif
