#ifndef __QKBASE_REPORTHASH_H__
#define __QKBASE_REPORTHASH_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// Text forms of a digest.
enum SHA_REPORT_TYPE : int {
    SHA_REPORT_HEX = 1,        // " %02X" per byte: " DA 39 A3 ..."
    SHA_REPORT_HEX_SHORT = 2,  // "%02x" per byte: "da39a3..."
    SHA_REPORT_DIGIT = 3,      // decimal bytes joined by single spaces
    SHA_REPORT_RAW = 4,        // the digest bytes themselves
};

// Writes the report form of len digest bytes into out and returns the
// length of the text then in out (forms 1 to 3, no terminator counted) or
// len (form 4, raw bytes, no terminator). Forms 1 and 2 append to the text
// already in out, form 3 replaces it. Returns 0 and writes nothing for a
// null digest or out, a len of 0 or less, or an unknown form. out must
// hold the longest form plus a terminator: 3 * len + 1 bytes.
BASE_API int ReportHash(const unsigned char* digest, int len, char* out, SHA_REPORT_TYPE type);

}  // namespace Base
}  // namespace Public

#endif
