#ifndef __QKBASE_HTTP_TARGETTEXT_H__
#define __QKBASE_HTTP_TARGETTEXT_H__

#include <string>
#include <string_view>

namespace Public {
namespace Network {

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

}  // namespace Network
}  // namespace Public

#endif
