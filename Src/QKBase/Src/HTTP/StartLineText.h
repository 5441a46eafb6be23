#ifndef __QKBASE_HTTP_STARTLINETEXT_H__
#define __QKBASE_HTTP_STARTLINETEXT_H__

#include "Base/AsciiCase.h"

#include <cstring>
#include <string>
#include <string_view>

namespace Public {
namespace Network {

// A byte of a token (RFC 9110 tchar), as a method is written.
inline bool isTokenByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || Public::Base::asciiLower((char)c) != Public::Base::asciiUpper((char)c) ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Blanks and control bytes cannot stand in a request line as they are: the
// builder writes them percent-encoded, and the parser reads a target with
// the same encoding, so that a head read is written back as it was read.
inline bool isControlOrBlank(unsigned char c) { return c <= 0x20 || c == 0x7f; }

inline bool holdsControlOrBlank(std::string_view text)
{
    for (unsigned char c : text) {
        if (isControlOrBlank(c)) return true;
    }
    return false;
}

inline std::string encodeControlsAndBlanks(std::string_view text)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isControlOrBlank(c)) {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0x0f];
        } else {
            out += (char)c;
        }
    }
    return out;
}

// A status text as the parser reads it from a status line: CR, LF and NUL
// count as blanks (none can be written back in the line), and the words
// between blanks, trimmed of tabs, are joined with single blanks (a word
// left empty joins nothing). The builder writes a text holding CR, LF or NUL
// in this form, so it is written alike every time.
inline std::string statusTextAsRead(std::string_view text)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\0'; };
    auto isTrimmed = [&](char c) { return isBlank(c) || c == '\t'; };
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isBlank(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !isBlank(text[end])) ++end;
        size_t first = at, last = end;
        while (first < last && isTrimmed(text[first])) ++first;
        while (last > first && isTrimmed(text[last - 1])) --last;
        if (last > first) {
            if (!out.empty()) out += ' ';
            out.append(text.data() + first, last - first);
        }
        at = end;
    }
    return out;
}

}  // namespace Network
}  // namespace Public

#endif
