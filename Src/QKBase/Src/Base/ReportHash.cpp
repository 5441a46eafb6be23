#include "Base/ReportHash.h"

#include <cstring>

namespace Public {
namespace Base {
namespace {

// One byte in the form's per-byte pattern (" %02X", "%02x", "%u" or " %u")
// into scratch; returns its length. Hand-made: snprintf per byte cost more
// than the digest of a short message.
size_t formatByte(unsigned char b, SHA_REPORT_TYPE type, bool first, char* scratch)
{
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    size_t n = 0;
    switch (type) {
    case SHA_REPORT_HEX:
        scratch[n++] = ' ';
        scratch[n++] = kUpper[b >> 4];
        scratch[n++] = kUpper[b & 0x0F];
        break;
    case SHA_REPORT_HEX_SHORT:
        scratch[n++] = kLower[b >> 4];
        scratch[n++] = kLower[b & 0x0F];
        break;
    default:
        // Decimal bytes are joined by spaces, with none before the first.
        if (!first) scratch[n++] = ' ';
        if (b >= 100) scratch[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) scratch[n++] = static_cast<char>('0' + b / 10 % 10);
        scratch[n++] = static_cast<char>('0' + b % 10);
        break;
    }
    return n;
}

}  // namespace

int ReportHash(const unsigned char* digest, int len, char* out, SHA_REPORT_TYPE type)
{
    if (digest == nullptr || out == nullptr || len <= 0) return 0;

    size_t end = 0;
    switch (type) {
    case SHA_REPORT_RAW:
        std::memcpy(out, digest, static_cast<size_t>(len));
        return len;
    case SHA_REPORT_HEX:
    case SHA_REPORT_HEX_SHORT:
        end = std::strlen(out);  // these append to the caller's text
        break;
    case SHA_REPORT_DIGIT:
        break;  // replaces it
    default:
        return 0;
    }

    for (int i = 0; i < len; ++i) {
        char scratch[16];
        const size_t n = formatByte(digest[i], type, i == 0, scratch);
        std::memcpy(out + end, scratch, n);
        end += n;
    }
    out[end] = '\0';
    return static_cast<int>(end);
}

}  // namespace Base
}  // namespace Public
