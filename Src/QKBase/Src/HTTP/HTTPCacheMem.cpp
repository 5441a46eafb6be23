#include "Socket/HTTPCacheMem.h"

#include <cstring>
#include <list>
#include <mutex>

using Public::Base::SharedBuffer;

namespace Public {
namespace Network {

struct HTTPCacheMem::HTTPCacheMemInternal {
    unsigned int total = 0;
    std::mutex mutex;
    std::list<SharedBuffer> pieces;
};

HTTPCacheMem::HTTPCacheMem() : internal(new HTTPCacheMemInternal) {}

HTTPCacheMem::~HTTPCacheMem() { delete internal; }

unsigned int HTTPCacheMem::write(const char* data, unsigned int len)
{
    if (data == nullptr || len == 0) return 0;
    // The copy of a large body takes long (fresh pages): it is made before
    // the lock, so a pop from the send pump never waits for it.
    SharedBuffer piece(data, len);
    if (piece.size() != len) return 0;
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (len > 0xFFFFFFFFu - internal->total) return 0;
    internal->pieces.push_back(std::move(piece));
    internal->total += len;
    return len;
}

unsigned int HTTPCacheMem::read(unsigned int pos, char* buf, unsigned int len) const
{
    if (len == 0 || buf == nullptr) return 0;
    std::lock_guard<std::mutex> lock(internal->mutex);
    unsigned int copied = 0;
    // Position of the current piece's first byte; 64-bit so a sum near
    // 4 GiB cannot wrap.
    uint64_t start = 0;
    for (const SharedBuffer& piece : internal->pieces) {
        uint64_t end = start + piece.size();
        if (end > pos) {
            uint64_t from = pos > start ? pos - start : 0;
            unsigned int take = (unsigned int)std::min<uint64_t>(piece.size() - from, len - copied);
            memcpy(buf + copied, piece.buf() + from, take);
            copied += take;
            if (copied == len) break;
        }
        start = end;
    }
    return copied;
}

unsigned int HTTPCacheMem::totalsize() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->total;
}

SharedBuffer HTTPCacheMem::pop() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (internal->pieces.empty()) return SharedBuffer();
    SharedBuffer piece = internal->pieces.front();
    internal->pieces.pop_front();
    internal->total -= (unsigned int)piece.size();
    return piece;
}

}  // namespace Network
}  // namespace Public
