#ifndef __QKBASE_CODEPAGE_H__
#define __QKBASE_CODEPAGE_H__

#include "Base/Defs.h"

#include <stdint.h>

// C-level converters between UCS-4 code units, UTF-8, GBK (code page 936)
// and the locale's multibyte code. Code units are 32-bit, host byte order.
// GBK conversion uses the library's own tables, never the process locale.

#ifdef __cplusplus
extern "C" {
#endif

// GBK tables, indexed by the first byte of a pair (forward) and by bits 8..15
// of a code point (reverse). A missing page is a null pointer.
extern BASE_API const uint32_t* const page_charset2uni[256];
extern BASE_API const unsigned char* const page_uni2charset[256];

// Result codes of the GBK converters.
#define CODEPAGE_EILSEQ (-22)  // a character or pair without a counterpart
#define CODEPAGE_E2BIG (-36)   // no room left for a two-byte pair

// Code units to UTF-8. Returns the bytes written (no terminating NUL); stops
// before a sequence that would not fit in dstSize bytes.
BASE_API int unicode_to_utf8(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize);

// UTF-8 to code units. Returns the units written; stops when dstSize units
// are written. Malformed bytes pass through, never failing.
BASE_API uint64_t unicode_from_utf8(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize);

// Code units to GBK; dstSize in bytes. Returns the bytes written, 0 on failure.
BASE_API int unicode_to_gb18030(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize);

// GBK to code units; dstSize in bytes. Returns the units written, 0 on failure.
BASE_API int unicode_from_gb18030(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize);

// Zero-terminated code units to GBK. Returns the bytes written,
// CODEPAGE_EILSEQ or CODEPAGE_E2BIG.
BASE_API int gb2312_wctomb(const uint32_t* src, char* dst, int size);

// NUL-terminated GBK to code units, at most `capacity` units. Returns the
// units written or CODEPAGE_EILSEQ.
BASE_API int gb2312_mbtowc(const char* src, uint32_t* dst, int capacity);

// Through the C library's wcstombs / mbstowcs: these follow the process locale.
BASE_API int unicode_to_mbcs(const uint32_t* src, uint64_t count, char* dst, uint64_t dstSize);
BASE_API int unicode_from_mbcs(const char* src, uint64_t len, uint32_t* dst, uint64_t dstSize);

#ifdef __cplusplus
}
#endif

#endif
