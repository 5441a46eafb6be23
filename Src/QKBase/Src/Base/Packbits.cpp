/*
 * Run-length coding in packets of a header byte plus data, with two helpers that append to a
 * string. A header below 0x80 announces header + 1 literal bytes; one above it repeats the next
 * byte 257 - header times. encode emits these packets and decode expands them.
 */
#include "Base/Packbits.h"

#include <stdexcept>

namespace Public {
namespace Base {
namespace {

const size_t kMaxPacket = 128;

// True when three equal bytes start at p.
bool runStarts(const unsigned char* in, size_t p, size_t end)
{
    // The bound is tested first, so nothing at or past end is read.
    return p + 3 <= end && in[p] == in[p + 1] && in[p] == in[p + 2];
}

}  // namespace

std::string Packbits::encode(const std::string& data)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    std::string out;
    out.reserve(n + n / kMaxPacket + 1);

    size_t p = 0;
    while (p < n) {
        const size_t window = p + (n - p < kMaxPacket ? n - p : kMaxPacket);
        if (runStarts(in, p, n)) {
            size_t end = p + 3;
            while (end < window && in[end] == in[p]) ++end;
            const size_t length = end - p;
            // A run of 3 gives -2, stored as 0xFE, which decode reads as 257 - 254 = 3. The
            // longest run, 128, gives 0x81, so 0x80 is never written.
            out += static_cast<char>(1 - static_cast<int>(length));
            out += static_cast<char>(in[p]);
            p = end;
        } else {
            // A literal stops where three equal bytes begin; two equal
            // bytes stay inside it.
            size_t end = p + 1;
            while (end < window && !runStarts(in, end, n)) ++end;
            const size_t length = end - p;
            out += static_cast<char>(length - 1);
            out.append(reinterpret_cast<const char*>(in + p), length);
            p = end;
        }
    }
    return out;
}

std::string Packbits::decode(const std::string& packed)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(packed.data());
    size_t left = packed.size();
    std::string out;

    // A packet needs at least two bytes, so a lone last byte is ignored.
    while (left >= 2) {
        const unsigned char h = *in++;
        --left;
        if (h == 0x80) continue;  // no-op; the loop test stops at < 2 bytes
        if (h > 0x80) {
            // The loop test guarantees this byte exists after the header.
            out.append(257 - h, static_cast<char>(*in++));
            --left;
        } else {
            const size_t length = size_t(h) + 1;
            if (length > left) break;  // truncated literal: dropped
            out.append(reinterpret_cast<const char*>(in), length);
            in += length;
            left -= length;
        }
    }
    return out;
}

void copyBufferToString(std::string& str, unsigned char* buf, int len)
{
    // Tested before the pointer, so a null buffer with length 0 is accepted.
    if (len <= 0) return;
    if (buf == nullptr) throw std::logic_error("copyBufferToString: null buffer with a non-zero length");
    str.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

void setBufferToString(std::string& str, unsigned char c, int len)
{
    if (len <= 0) return;
    str.append(static_cast<size_t>(len), static_cast<char>(c));
}

}  // namespace Base
}  // namespace Public
