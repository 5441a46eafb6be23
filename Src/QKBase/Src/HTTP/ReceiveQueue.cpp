/*
 * Turns a list of received buffers into one stream whose position 0 is the first byte not yet
 * erased. Appending adds to total, erasing lowers it and moves head and frontOffset, and searches
 * and reads find their place by one shared walk from head. The bounds are checked against total,
 * so it must change together with the other two.
 */
#include "HTTP/ReceiveQueue.h"

#include <algorithm>
#include <cstring>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

void ReceiveQueue::append(const SharedBuffer& piece)
{
    // An empty piece at head would make front report 0 bytes while total is above 0.
    if (piece.size() == 0) return;
    pieces.push_back(piece);
    total += piece.size();
}

size_t ReceiveQueue::locate(uint64_t pos, uint64_t& inner) const
{
    // With frontOffset 4 in a 10 byte piece, pos 8 becomes 12, which is offset 2 of the next
    // piece.
    pos += frontOffset;
    size_t at = head;
    while (at < pieces.size() && pos >= pieces[at].size()) {
        pos -= pieces[at].size();
        ++at;
    }
    inner = pos;
    return at;
}

const char* ReceiveQueue::front(uint64_t len, uint64_t& count) const
{
    count = 0;
    if (total == 0) return nullptr;
    const SharedBuffer& first = pieces[head];
    count = std::min<uint64_t>(len, first.size() - frontOffset);
    return first.buf() + frontOffset;
}

void ReceiveQueue::copyAt(uint64_t pos, char* dst, uint64_t len) const
{
    uint64_t inner = 0;
    // Only the first piece is entered partway. The loop has no check on at, so callers must keep
    // pos + len within total.
    for (size_t at = locate(pos, inner); len > 0; ++at, inner = 0) {
        uint64_t part = std::min<uint64_t>(len, pieces[at].size() - inner);
        ::memcpy(dst, pieces[at].buf() + inner, (size_t)part);
        dst += part;
        len -= part;
    }
}

void ReceiveQueue::copyFront(char* dst, uint64_t len) const { copyAt(0, dst, std::min(len, total)); }

void ReceiveQueue::erase(uint64_t count)
{
    count = std::min(count, total);
    total -= count;
    // Counted from the start of the head piece from here on: with pieces of 10 and 5 bytes and
    // frontOffset 4, erasing 8 gives 12, drops the first piece and leaves frontOffset 2.
    count += frontOffset;
    while (head < pieces.size() && count >= pieces[head].size()) {
        count -= pieces[head].size();
        pieces[head++] = SharedBuffer();
    }
    frontOffset = count;
    // Consumed slots are reused: an emptied queue starts over, a long
    // consumed front is moved out once it outweighs the rest.
    if (head == pieces.size()) {
        pieces.clear();
        head = 0;
    } else if (head >= 16 && head * 2 >= pieces.size()) {
        // At least as many slots are dropped as are moved, so the cost of moving stays in
        // proportion to what was consumed.
        pieces.erase(pieces.begin(), pieces.begin() + (std::ptrdiff_t)head);
        head = 0;
    }
}

int64_t ReceiveQueue::indexof(uint32_t start, const std::string& text) const
{
    if (text.empty() || start >= total) return -1;
    uint64_t inner = 0;
    size_t at = locate(start, inner);
    if (text.size() == 1) {
        uint64_t passed = 0;
        for (; at < pieces.size(); ++at, inner = 0) {
            const char* piece = pieces[at].buf() + inner;
            uint64_t count = pieces[at].size() - inner;
            const void* hit = ::memchr(piece, text[0], (size_t)count);
            // The result counts from start, not from the front: 7 bytes passed and a hit at offset
            // 1 of the next piece give 8.
            if (hit != nullptr) return (int64_t)(passed + (uint64_t)(static_cast<const char*>(hit) - piece));
            passed += count;
        }
        return -1;
    }
    // Longer texts: compared from each position on (heads search one byte).
    for (uint64_t pos = start; pos + text.size() <= total; ++pos) {
        if (read((uint32_t)pos, text.size()) == text) return (int64_t)(pos - start);
    }
    return -1;
}

std::string ReceiveQueue::read(uint32_t start, uint64_t len) const
{
    // A range not fully received gives an empty string, never a shortened one. Subtracting avoids
    // the overflow that start + len could have.
    if (start >= total || len > total - start) return std::string();
    std::string bytes((size_t)len, '\0');
    if (len > 0) copyAt(start, &bytes[0], len);
    return bytes;
}

}  // namespace Network
}  // namespace Public
