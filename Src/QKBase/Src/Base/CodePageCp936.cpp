// GBK (code page 936) <-> UCS-4 over the library's own tables.

#include "Base/CodePage.h"
#include "CodePageInternal.h"

#include <climits>
#include <cstddef>

namespace {

const uint32_t kEuro = 0x20AC;
const unsigned char kEuroByte = 0x80;

// Clamping keeps a huge 64-bit size from turning into a negative int, which the converters would
// take for no room.
int clampToInt(uint64_t v) {
    return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// A byte taken on its own: 0x80 is the euro sign, every other byte the code
// point of the same value.
uint32_t singleByteUnit(unsigned char c) {
    return c == kEuroByte ? kEuro : c;
}

}  // namespace

namespace Public {
namespace Base {

// Returns the number of units written, and simply stops when dst is full. Null pointers, an empty
// source and a capacity of zero or less all give 0.
int gbkToUnits(const unsigned char* src, uint64_t len, uint32_t* dst, int capacity) {
    if (src == nullptr || dst == nullptr || len == 0 || src[0] == 0 || capacity <= 0)
        return 0;

    int written = 0;
    uint64_t pos = 0;
    while (pos < len && src[pos] != 0 && written < capacity) {
        const unsigned char lead = src[pos];
        const uint32_t* page = page_charset2uni[lead];
        // a lead byte that ends the source stands alone
        if (page == nullptr || pos + 1 >= len || src[pos + 1] == 0) {
            dst[written++] = singleByteUnit(lead);
            pos += 1;
            continue;
        }
        // The trail byte indexes the page directly, and a zero entry marks a pair without a
        // mapping.
        const uint32_t cp = page[src[pos + 1]];
        if (cp == 0)
            return CODEPAGE_EILSEQ;
        dst[written++] = cp;
        pos += 2;
    }
    // A full destination gets no terminator, so the returned count is the reliable length.
    if (written < capacity)
        dst[written] = 0;
    return written;
}

int unitsToGbk(const uint32_t* src, uint64_t count, unsigned char* dst, int size) {
    if (src == nullptr || dst == nullptr || count == 0 || src[0] == 0 || size <= 0)
        return 0;

    int written = 0;
    for (uint64_t i = 0; i < count && src[i] != 0 && written < size; ++i) {
        const uint32_t cp = src[i];
        // Handled ahead of the tables so that the euro sign becomes the one byte that
        // singleByteUnit reads back.
        if (cp == kEuro) {
            dst[written++] = kEuroByte;
            continue;
        }
        // Keeps the page index cp >> 8 within 0 to 255.
        if (cp > 0xFFFF)
            return CODEPAGE_EILSEQ;

        const unsigned char* page = page_uni2charset[cp >> 8];
        if (cp <= 0xFF) {
            // Page 0 is used without a null test, so the table must provide it.
            const unsigned char* pair = page + 2 * cp;
            if (pair[0] != 0) {
                if (size - written < 2)
                    return CODEPAGE_E2BIG;
                dst[written++] = pair[0];
                dst[written++] = pair[1];
            } else if (cp < 0x80) {
                // ASCII without a pair of its own passes through as one byte; 0x80 to 0xFF without
                // a pair is an error.
                dst[written++] = static_cast<unsigned char>(cp);
            } else {
                return CODEPAGE_EILSEQ;
            }
            continue;
        }

        if (page == nullptr)
            return CODEPAGE_EILSEQ;
        // A pair is never split. With two pairs to write, a size of 2 ends the loop and returns 2,
        // but a size of 3 fails here on the second.
        if (size - written < 2)
            return CODEPAGE_E2BIG;
        // Two bytes per code point: 0x4E2D is at offset 90 of page 0x4E.
        const unsigned char* pair = page + 2 * (cp & 0xFF);
        if (pair[0] == 0 && pair[1] == 0)
            return CODEPAGE_EILSEQ;
        dst[written++] = pair[0];
        dst[written++] = pair[1];
    }
    if (written < size)
        dst[written] = 0;
    return written;
}

}  // namespace Base
}  // namespace Public

using Public::Base::gbkToUnits;
using Public::Base::unitsToGbk;

extern "C" {

int gb2312_mbtowc(const char* src, uint32_t* dst, int capacity) {
    // The length is left unbounded, so src must end in a NUL unless capacity runs out first.
    return gbkToUnits(reinterpret_cast<const unsigned char*>(src), UINT64_MAX, dst, capacity);
}

int gb2312_wctomb(const uint32_t* src, char* dst, int size) {
    return unitsToGbk(src, UINT64_MAX, reinterpret_cast<unsigned char*>(dst), size);
}

// Both bound the source by the caller's count as well as by its terminator,
// so a source without a terminator is never read past its end.
int unicode_from_gb18030(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize) {
    // dstSize is in bytes, and one 4-byte unit is demanded for each source byte: 10 bytes need 40.
    // A size of zero skips this test but leaves no capacity, so the result is still 0.
    if (dstSize != 0 && dstSize / 4 < len)
        return 0;
    const int n = gbkToUnits(reinterpret_cast<const unsigned char*>(src), len, dst,
                             clampToInt(dstSize / 4));
    // Failure and empty input both come out as 0, and dst may already hold units written before
    // the failure.
    return n < 0 ? 0 : n;
}

int unicode_to_gb18030(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize) {
    // Demands 4 bytes per unit, although unitsToGbk writes at most 2 for each.
    if (dstSize != 0 && dstSize / 4 < count)
        return 0;
    const int n = unitsToGbk(src, count, reinterpret_cast<unsigned char*>(dst), clampToInt(dstSize));
    return n < 0 ? 0 : n;
}

}  // extern "C"
