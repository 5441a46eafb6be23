#include "Base/URLEncoding.h"
#include "Base/StringEx.h"

namespace Public {
namespace Base {

const char* const URLEncoding::DefaultSafe = "!*()_-.:;";
const char* const URLEncoding::UserInfoSafe = "!*()_-.;";

namespace {

bool isAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// -1 for anything but a hexadecimal digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool NeedTrans(char c, const char* safe)
{
    if (isAsciiAlnum(static_cast<unsigned char>(c))) return false;
    if (safe == nullptr) safe = URLEncoding::DefaultSafe;
    // Walk the set by hand: strchr would find the terminator for a NUL byte
    // and let it through unescaped.
    for (const char* p = safe; *p != '\0'; ++p)
        if (*p == c) return false;
    return true;
}

std::string URLEncoding::encode(const std::string& text, const char* safe)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (safe == nullptr) safe = DefaultSafe;

    const std::string utf8 = StringEx::string2utf8(text);
    std::string out;
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        if (!NeedTrans(c, safe)) {
            out.push_back(c);
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return StringEx::utf82string(out);
}

std::string URLEncoding::decode(const std::string& text)
{
    const std::string utf8 = StringEx::string2utf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const int high = (utf8[i] == '%' && i + 2 < utf8.size()) ? hexValue(utf8[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(utf8[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            // Not an escape (also a malformed one): the character is text.
            out.push_back(utf8[i]);
        }
    }
    return StringEx::utf82string(out);
}

}  // namespace Base
}  // namespace Public
