/*
 * Gives two byte stores the same search and read operations: one is a contiguous block, the other
 * an array walked piece by piece. A read is all or nothing, so an empty result to a one-byte read
 * means that byte is not there. The generic size() rests on that alone and probes whichever read
 * the object provides.
 */
#include "Socket/HTTPParserBuffer1.h"
#include "Socket/HTTPParserBuffer2.h"
#include "Socket/IHTTPParserBuffer.h"

#include "Base/StringEx.h"

#include <cstring>

namespace Public {
namespace Network {

using Public::Base::StringEx;

uint64_t IHTTPParserBuffer::size() const
{
    // Whether the first count bytes are there: a doubling search for a
    // count that is not, then halving between the two.
    auto holds = [this](uint64_t count) {
        // read takes a 32-bit start, so the cap keeps count - 1 from wrapping and also ends the
        // doubling.
        return count == 0 || (count <= 0x100000000ull && !read((uint32_t)(count - 1), 1).empty());
    };
    uint64_t there = 0;
    uint64_t missing = 1;
    while (holds(missing)) {
        there = missing;
        missing *= 2;
    }
    // there is always held and missing never is. With 5 bytes the doubling leaves 4 and 8; 6
    // fails, 5 holds, and 5 is returned.
    while (missing - there > 1) {
        const uint64_t middle = there + (missing - there) / 2;
        if (holds(middle)) {
            there = middle;
        } else {
            missing = middle;
        }
    }
    return there;
}

int64_t HTTPParserBuffer1::indexof(uint32_t start, const std::string& text) const
{
    if (data == nullptr || start >= len) return -1;
    return StringEx::indexOf(data + start, len - start, text);
}

std::string HTTPParserBuffer1::read(uint32_t start, uint64_t count) const
{
    // start is checked first so that len - start cannot wrap.
    if (data == nullptr || start >= len || count > len - start) return std::string();
    return std::string(data + start, (size_t)count);
}

int64_t HTTPParserBuffer2::indexof(uint32_t start, const std::string& text) const
{
    if (text.size() == 1) {
        // One byte: searched piece by piece, one lock of the array a piece.
        unsigned long total = array.size();
        for (unsigned long at = start; at < total;) {
            void* piece = nullptr;
            unsigned long count = 0;
            if (!array.getAddr(at, total - at, piece, count) || count == 0) break;
            const void* hit = ::memchr(piece, text[0], count);
            // The offset counts from start: with start 10, a first piece of 4 bytes and a hit at
            // index 2 of the second, it is 4 + 2 = 6.
            if (hit != nullptr) return (int64_t)(at - start) + (static_cast<const char*>(hit) - static_cast<char*>(piece));
            at += count;
        }
        return -1;
    }
    unsigned long found = array.indexOf(start, text);
    return found == (unsigned long)-1 ? -1 : (int64_t)found;
}

std::string HTTPParserBuffer2::read(uint32_t start, uint64_t count) const
{
    if (start >= array.size()) return std::string();
    std::string bytes((size_t)count, '\0');
    if (count > 0 && array.read(start, &bytes[0], (unsigned long)count) != count) return std::string();
    return bytes;
}

}  // namespace Network
}  // namespace Public
