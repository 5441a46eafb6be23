#ifndef __QKBASE_XMLREFERENCE_H__
#define __QKBASE_XMLREFERENCE_H__

#include <cstddef>

namespace Public {
namespace Base {

// The UTF-8 byte order mark, which RapidXML skips once at the start.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Whether the "&" at text[pos] starts a character reference ("&#" digits
// ";", "&#x" hexadecimal digits ";") or an entity reference ("&" name ";",
// the name starting with a letter, "_", ":" or a byte of 0x80 and above).
// The reader refuses any other "&" and the writer escapes it, so text read
// with its references undecoded is written back as it was read.
inline bool startsXmlReference(const char* text, size_t size, size_t pos)
{
    auto isDigit = [](char c, bool hex) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    auto isNameStart = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    };
    auto isName = [&](unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };

    size_t i = pos + 1;
    if (i < size && text[i] == '#') {
        ++i;
        const bool hex = i < size && text[i] == 'x';
        if (hex) ++i;
        const size_t digits = i;
        while (i < size && isDigit(text[i], hex)) ++i;
        return i > digits && i < size && text[i] == ';';
    }
    if (i >= size || !isNameStart(static_cast<unsigned char>(text[i]))) return false;
    while (i < size && isName(static_cast<unsigned char>(text[i]))) ++i;
    return i < size && text[i] == ';';
}

}  // namespace Base
}  // namespace Public

#endif
