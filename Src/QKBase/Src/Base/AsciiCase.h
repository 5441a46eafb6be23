#ifndef __QKBASE_ASCIICASE_H__
#define __QKBASE_ASCIICASE_H__

// Private: ASCII case folding inline, with no call per byte and no locale.

#include <cstddef>
#include <string_view>

namespace Public {
namespace Base {

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
inline char asciiLower(char c)
{
    return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
}

// 'a'..'z' to 'A'..'Z'; every other byte as it is.
inline char asciiUpper(char c)
{
    return static_cast<char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) << 5));
}

// The first n bytes of l and r are alike but for ASCII case.
inline bool asciiEqualsFolded(const char* l, const char* r, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (l[i] != r[i] && asciiLower(l[i]) != asciiLower(r[i])) return false;
    }
    return true;
}

// text and word are alike but for ASCII case (and of one length).
inline bool asciiEqualsIgnoringCase(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && asciiEqualsFolded(text.data(), word.data(), text.size());
}

}  // namespace Base
}  // namespace Public

#endif
