#ifndef __QKBASE_SOCKET_HTTPPARSERBUFFER2_H__
#define __QKBASE_SOCKET_HTTPPARSERBUFFER2_H__

#include "Base/SharedBufferArray.h"
#include "Socket/IHTTPParserBuffer.h"

namespace Public {
namespace Network {

// Buffered received bytes seen by the head parser; the copy shares the
// buffers.
class BASE_API HTTPParserBuffer2 : public IHTTPParserBuffer {
public:
    explicit HTTPParserBuffer2(const Public::Base::SharedBufferArray& array) : array(array) {}

    int64_t indexof(uint32_t start, const std::string& text) const override;
    std::string read(uint32_t start, uint64_t count) const override;
    uint64_t size() const override { return array.size(); }

private:
    Public::Base::SharedBufferArray array;
};

}  // namespace Network
}  // namespace Public

#endif
