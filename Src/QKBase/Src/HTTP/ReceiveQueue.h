#ifndef __QKBASE_HTTP_RECEIVEQUEUE_H__
#define __QKBASE_HTTP_RECEIVEQUEUE_H__

// Private: the connection engine's received bytes.

#include "Base/SharedBuffer.h"
#include "Socket/IHTTPParserBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Public {
namespace Network {

// Received pieces read and consumed from the front as one byte stream. No
// lock of its own: its owner serialises every use. The pieces are held, not
// copied; consumed bytes only move the front.
class ReceiveQueue : public IHTTPParserBuffer {
public:
    // Empty pieces are not listed.
    void append(const Public::Base::SharedBuffer& piece);
    uint64_t size() const override { return total; }
    // The bytes at the front that sit in one piece, at most len of them
    // (count); valid until they are erased.
    const char* front(uint64_t len, uint64_t& count) const;
    // Copies the first len bytes (at most size()) to dst.
    void copyFront(char* dst, uint64_t len) const;
    void erase(uint64_t count);

    int64_t indexof(uint32_t start, const std::string& text) const override;
    std::string read(uint32_t start, uint64_t len) const override;

private:
    // The piece holding stream position pos (head.. when pos < total) and
    // the offset inside it.
    size_t locate(uint64_t pos, uint64_t& inner) const;
    // Copies len bytes from pos (all there).
    void copyAt(uint64_t pos, char* dst, uint64_t len) const;

    // Live pieces are pieces[head..]; the first starts frontOffset bytes in.
    std::vector<Public::Base::SharedBuffer> pieces;
    size_t head = 0;
    uint64_t frontOffset = 0;
    uint64_t total = 0;
};

}  // namespace Network
}  // namespace Public

#endif
