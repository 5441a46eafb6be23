// UCS-4 <-> UTF-8, and UCS-4 <-> the locale's multibyte code.

#include "Base/CodePage.h"
#include "CodePageInternal.h"

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <string>

static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wchar_t must hold one UCS-4 unit");

namespace {

int clampToInt(uint64_t v) {
    return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Length of the source up to `count` units or its first zero unit.
uint64_t unitsBefore(const uint32_t* src, uint64_t count) {
    uint64_t n = 0;
    while (n < count && src[n] != 0)
        ++n;
    return n;
}

// Bytes of one unit's UTF-8 form; 0 for a unit above U+10FFFF.
inline uint64_t utf8UnitLength(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp <= 0x10FFFF ? 4 : 0;
}

}  // namespace

uint64_t Public::Base::utf8Length(const uint32_t* src, uint64_t count) {
    // branch-free: text mixing ASCII and ideographs defeats prediction
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t cp = src[i];
        total += (cp <= 0x10FFFF) * (1u + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000));
    }
    return total;
}

extern "C" {

int unicode_to_utf8(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize) {
    if (src == nullptr || dst == nullptr)
        return 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    const uint64_t limit = dstSize > static_cast<uint64_t>(INT_MAX) ? INT_MAX : dstSize;
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t cp = src[i];
        const uint64_t need = utf8UnitLength(cp);
        if (need == 0)
            continue;
        // A sequence that does not fit ends the output; nothing is cut in half.
        if (limit - written < need)
            break;
        unsigned char* p = out + written;
        switch (need) {
        case 1:
            p[0] = static_cast<unsigned char>(cp);
            break;
        case 2:
            p[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            p[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            p[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        default:
            p[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        }
        written += need;
    }
    return static_cast<int>(written);
}

uint64_t unicode_from_utf8(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize) {
    if (src == nullptr || dst == nullptr)
        return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    uint64_t written = 0;
    uint64_t pos = 0;
    while (pos < len && written < dstSize) {
        const unsigned char lead = in[pos];
        uint64_t extra;
        uint32_t cp;
        if (lead >= 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else {
            extra = 0;
            cp = lead;
        }
        // A sequence cut short by the end of the input: the lead byte alone
        // becomes one unit, as any other byte met on its own.
        if (extra > len - pos - 1) {
            extra = 0;
            cp = lead;
        }
        for (uint64_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (in[pos + k] & 0x3F);
        dst[written++] = cp;
        pos += 1 + extra;
    }
    return written;
}

int unicode_to_mbcs(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize) {
    if (src == nullptr)
        return 0;
    if (dstSize != 0 && dstSize / 4 < count)
        return 0;
    // wcstombs needs a terminated source; the caller's may not be.
    const std::wstring wide(reinterpret_cast<const wchar_t*>(src), unitsBefore(src, count));
    const size_t n = wcstombs(dst, wide.c_str(), dstSize);
    if (n == static_cast<size_t>(-1))
        return 0;
    return clampToInt(n);
}

int unicode_from_mbcs(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize) {
    if (src == nullptr)
        return 0;
    if (dstSize != 0 && dstSize / 4 < len)
        return 0;
    uint64_t n = 0;
    while (n < len && src[n] != 0)
        ++n;
    const std::string bytes(src, n);
    const size_t r = mbstowcs(reinterpret_cast<wchar_t*>(dst), bytes.c_str(), dstSize / 4);
    if (r == static_cast<size_t>(-1))
        return 0;
    return clampToInt(r);
}

}  // extern "C"
