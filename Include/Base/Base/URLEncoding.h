#ifndef __QKBASE_URLENCODING_H__
#define __QKBASE_URLENCODING_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// True when c has to be written as a %XX escape: ASCII letters and digits
// never are, any other byte is unless it occurs in safe (a NUL byte always is).
// A null safe selects URLEncoding::DefaultSafe.
BASE_API bool NeedTrans(char c, const char* safe);

// Percent-encoding of URL pieces.
class BASE_API URLEncoding {
public:
    // Written as they are besides letters and digits: query keys and values,
    // and a user name written without a password.
    static const char* const DefaultSafe;      // "!*()_-.:;"
    // The same without the colon: user name and password written together.
    static const char* const UserInfoSafe;     // "!*()_-.;"

    // Every byte that NeedTrans marks becomes "%XX" (upper-case hex), so a
    // blank gives %20 and every byte of 0x80 and above is escaped. A null safe
    // selects DefaultSafe.
    static std::string encode(const std::string& text, const char* safe = nullptr);

    // Turns each "%XX" with two hex digits (either case) into its byte. A "%"
    // not followed by two hex digits is kept as text and decoding goes on with
    // the character after it, so "%zz" stays "%zz". "+" is not a blank here.
    static std::string decode(const std::string& text);
};

}  // namespace Base
}  // namespace Public

#endif
