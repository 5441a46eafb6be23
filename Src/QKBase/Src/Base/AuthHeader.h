#ifndef __QKBASE_SRC_AUTHHEADER_H__
#define __QKBASE_SRC_AUTHHEADER_H__

// Private: the syntax of "WWW-Authenticate" and "Authorization" values
// (RFC 7235): schemes, token68 and name=value parameters.

#include "Base/Defs.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Public {
namespace Base {

// Longest header value and longest single value (unquoted) read or written.
const size_t kAuthHeaderMaxLength = 16384;
const size_t kAuthValueMaxLength = 8192;

// One challenge, or the credentials of an "Authorization" value.
struct AuthChallenge {
    std::string scheme;
    std::string token68;
    // Names in lower case, values unquoted; no name twice.
    std::vector<std::pair<std::string, std::string> > params;

    bool isScheme(const char* name) const;
    // The value of a parameter, or null when it is absent.
    const std::string* param(const std::string& lowerName) const;
};

// Reads a comma-separated list of challenges. False, with out undefined,
// for anything malformed: no scheme, an open quote, a control character
// (CR, LF, NUL...) outside what quoting allows, a parameter named twice in
// one challenge, a value or text over the limits above.
BASE_HIDDEN bool parseAuthHeader(const std::string& text, std::vector<AuthChallenge>& out);

// Control bytes but HTAB (CR, LF and NUL among them): no header value may
// carry them, and the parser refuses them.
BASE_HIDDEN bool isControlByte(char c);
BASE_HIDDEN bool hasControlByte(const std::string& text);

// The text as a quoted-string: in double quotes, '"' and '\' escaped.
BASE_HIDDEN std::string quoteAuthValue(const std::string& text);

}  // namespace Base
}  // namespace Public

#endif
