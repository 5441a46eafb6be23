// Byte-string helpers of StringEx: classification, case, search, split,
// replace and trim. Every operation works on bytes; NULs are ordinary bytes.
#include "Base/StringEx.h"
#include "Base/AsciiCase.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace Public {
namespace Base {

// Prefix test of the containment checks: 0 when r is a prefix of l.
int my_memcmp(const char* l, size_t ln, const char* r, size_t rn) {
    // Checked first, so memcmp below cannot read past the end of l.
    if (ln < rn) {
        return -1;
    }
    // An empty prefix matches everything, even an empty l.
    if (rn == 0) {
        return 0;
    }
    return ::memcmp(l, r, rn);
}

namespace {

// Cuts src at each separator and drops empty pieces: "a,,b," cut at "," gives "a" and "b".
// Container needs only push_back, which lets the vector and list forms share this code.
template <typename Container>
Container template_split(const char* src, size_t len, const std::string& sep) {
    Container pieces;
    if (src == nullptr || len == 0) {
        return pieces;
    }
    // An empty separator would match at pos without moving it on, and the loop below would not
    // end; the whole text is one piece instead.
    if (sep.empty()) {
        pieces.push_back(std::string(src, len));
        return pieces;
    }
    size_t pos = 0;
    // pos never passes len, so the unsigned subtraction cannot wrap.
    while (len - pos >= sep.size()) {
        const void* hit = ::memmem(src + pos, len - pos, sep.data(), sep.size());
        if (hit == nullptr) {
            break;
        }
        const size_t at = static_cast<const char*>(hit) - src;
        // A match right at pos means a leading separator or two in a row, with nothing between
        // them to keep.
        if (at > pos) {
            pieces.push_back(std::string(src + pos, at - pos));
        }
        pos = at + sep.size();
        if (pos == len) {
            return pieces;
        }
    }
    // The tail after the last separator, or the whole text when there was none.
    if (pos < len) {
        pieces.push_back(std::string(src + pos, len - pos));
    }
    return pieces;
}

// One pass from left to right; text put in from to is not searched again, so replacing "a" with
// "aa" ends. Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
std::string tmplate_replace(const std::string& src, const std::string& from, const std::string& to) {
    // An empty from would match everywhere without moving pos on.
    if (src.empty() || from.empty()) {
        return src;
    }
    std::string result;
    result.reserve(src.size());
    size_t pos = 0;
    while (src.size() - pos >= from.size()) {
        const size_t at = src.find(from, pos);
        if (at == std::string::npos) {
            break;
        }
        result.append(src, pos, at - pos);
        result.append(to);
        pos = at + from.size();
        if (pos == src.size()) {
            return result;
        }
    }
    // Copies what follows the last match, which is all of src when nothing matched.
    result.append(src, pos, std::string::npos);
    return result;
}

// Counts the leading bytes first and erases them in one go, so the rest of the string is moved
// once rather than once per byte.
void template_ltrim_if(std::string& str, const Function<bool(char)>& pred) {
    size_t keep = 0;
    while (keep < str.size() && pred(str[keep])) {
        ++keep;
    }
    str.erase(0, keep);
}

void template_rtrim_if(std::string& str, const Function<bool(char)>& pred) {
    size_t end = str.size();
    // The test for zero comes first: str[end - 1] would be out of range once everything is
    // trimmed.
    while (end > 0 && pred(str[end - 1])) {
        --end;
    }
    str.resize(end);
}

// The set is looked up in place: trimming allocates nothing.
void template_ltrim(std::string& str, const std::set<char>& chars) {
    size_t keep = 0;
    while (keep < str.size() && chars.count(str[keep]) != 0) {
        ++keep;
    }
    str.erase(0, keep);
}

void tmplate_rtrim(std::string& str, const std::set<char>& chars) {
    size_t end = str.size();
    while (end > 0 && chars.count(str[end - 1]) != 0) {
        --end;
    }
    str.resize(end);
}

// Gives -1 for anything but a hex digit, which is how HexToBin notices bad input; hex_digit_to_int
// makes no such check.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// ---- classification and case ----

bool StringEx::ascii_isalnum(char c) { return ascii_isdigit(c) || ascii_isupper(c) || ascii_islower(c); }

// Compares ranges without the C locale, so bytes from 0x80 up fail whether char is signed or not.
bool StringEx::ascii_isdigit(char c) { return c >= '0' && c <= '9'; }

// The range covers tab, line feed, vertical tab, form feed and carriage return.
bool StringEx::ascii_isspace(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

bool StringEx::ascii_isupper(char c) { return c >= 'A' && c <= 'Z'; }

bool StringEx::ascii_islower(char c) { return c >= 'a' && c <= 'z'; }

char StringEx::ascii_toupper(char c) { return asciiUpper(c); }

char StringEx::ascii_tolower(char c) { return asciiLower(c); }

char StringEx::toupper(char c) { return asciiUpper(c); }

char StringEx::tolower(char c) { return asciiLower(c); }

// Works on the character code alone: '7' is 0x37 and its low four bits are 7; 'A' is 0x41, plus 9
// is 0x4A, giving 10; 'f' is 0x66, plus 9 is 0x6F, giving 15. The caller must pass a hex digit, as
// other bytes also give some number from 0 to 15.
int StringEx::hex_digit_to_int(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const int value = byte > '9' ? byte + 9 : byte;
    return value & 0x0F;
}

// Digits only: a sign, a point or a blank makes it false, and so does empty or null text. The
// length is not limited, so a true result does not mean the number fits an integer type.
bool StringEx::isnum(const char* str, size_t len) {
    if (str == nullptr || len == 0) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        if (!ascii_isdigit(str[i])) {
            return false;
        }
    }
    return true;
}

bool StringEx::isnum(const std::string& str) { return isnum(str.data(), str.size()); }

std::string StringEx::tolower(const std::string& src) {
    std::string result(src);
    for (char& c : result) {
        // The :: is needed to reach the C library's function, which follows the current C locale.
        // The cast keeps bytes from 0x80 up from arriving as negative values, for which that
        // function is undefined.
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string StringEx::toupper(const std::string& src) {
    std::string result(src);
    for (char& c : result) {
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

// ---- bounded copies, joining, replacing, hex ----

size_t StringEx::strncpy(char* dst, size_t dstSize, const char* src, size_t srcLen) {
    // Without room for even the NUL nothing is written, and dstSize - 1 below would wrap.
    if (dstSize == 0) {
        return 0;
    }
    // Keeps one byte for the NUL: with dstSize 4 and srcLen 10, three bytes are copied.
    const size_t n = std::min(srcLen, dstSize - 1);
    ::strncpy(dst, src, n);
    // ::strncpy writes no NUL when src fills all n bytes.
    dst[n] = '\0';
    return n;
}

size_t StringEx::strncat(char* dst, size_t dstSize, const char* src, size_t srcLen) {
    if (dstSize == 0) {
        return 0;
    }
    // strnlen: a destination without a NUL inside dstSize is not read past it.
    const size_t used = ::strnlen(dst, dstSize);
    // Either dst is full or it has no NUL within dstSize; in both cases nothing is appended and
    // the last byte is made the NUL.
    if (used >= dstSize - 1) {
        dst[dstSize - 1] = '\0';
        return 0;
    }
    // ::strncat adds a NUL after the bytes it copies, so one is set aside: with dstSize 8 and 5 in
    // use, at most 2 are appended.
    const size_t n = std::min(srcLen, dstSize - 1 - used);
    ::strncat(dst, src, n);
    dst[dstSize - 1] = '\0';
    return n;
}

// Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b". As split drops
// empty pieces, it does not give such a list back.
std::string StringEx::concat(const std::vector<std::string>& parts, const std::string& sep) {
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += sep;
        }
        result += parts[i];
    }
    return result;
}

std::string StringEx::replace(const std::string& src, const std::string& from, const std::string& to) {
    return tmplate_replace(src, from, to);
}

std::string StringEx::BinToHex(const std::string& bin, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(bin.size() * 2);
    for (char c : bin) {
        // Taken as unsigned so that the shift below cannot give a negative index into digits.
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Accepts both cases of digit and converts all or nothing: an odd length or a single bad digit
// gives an empty string, the same result as for empty input.
std::string StringEx::HexToBin(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        return std::string();
    }
    std::string bin;
    bin.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::string();
        }
        // For "4A", high is 4 and low is 10, which join to the byte 0x4A.
        bin += static_cast<char>((high << 4) | low);
    }
    return bin;
}

// ---- split ----

std::vector<std::string> StringEx::split(const std::string& src, const std::string& sep) {
    return template_split<std::vector<std::string>>(src.data(), src.size(), sep);
}

std::vector<std::string> StringEx::split(const char* src, size_t len, const std::string& sep) {
    return template_split<std::vector<std::string>>(src, len, sep);
}

std::list<std::string> StringEx::splitList(const std::string& src, const std::string& sep) {
    return template_split<std::list<std::string>>(src.data(), src.size(), sep);
}

std::list<std::string> StringEx::splitList(const char* src, size_t len, const std::string& sep) {
    return template_split<std::list<std::string>>(src, len, sep);
}

// ---- search ----

// Byte-exact over the whole needle, NULs included.
int64_t StringEx::indexOf(const char* src, size_t srcLen, const char* find, size_t findLen) {
    // Tested before the empty needle, and findLen 0 never fails it, so an empty needle is found at
    // 0 even in empty text.
    if (srcLen < findLen) {
        return -1;
    }
    if (findLen == 0) {
        return 0;
    }
    const void* hit = ::memmem(src, srcLen, find, findLen);
    // The result is a byte offset, not a count of characters.
    return hit == nullptr ? -1 : static_cast<const char*>(hit) - src;
}

int64_t StringEx::indexOf(const std::string& src, const std::string& find) {
    return indexOf(src.data(), src.size(), find.data(), find.size());
}

int64_t StringEx::indexOf(const char* src, size_t srcLen, const std::string& find) {
    return indexOf(src, srcLen, find.data(), find.size());
}

int64_t StringEx::indexOf(const std::string& src, const char* find, size_t findLen) {
    return indexOf(src.data(), src.size(), find, findLen);
}

int64_t StringEx::lastIndexOf(const char* src, size_t srcLen, const char* find, size_t findLen) {
    if (srcLen < findLen) {
        return -1;
    }
    // Searching from the back, an empty needle is found at the very end.
    if (findLen == 0) {
        return static_cast<int64_t>(srcLen);
    }
    // Begins one past the last possible start because the test decrements before the body runs:
    // with srcLen 5 and findLen 2 the body sees 3, 2, 1 and 0. This form lets an unsigned counter
    // reach 0 without wrapping in the body.
    for (size_t start = srcLen - findLen + 1; start-- > 0;) {
        if (::memcmp(src + start, find, findLen) == 0) {
            return static_cast<int64_t>(start);
        }
    }
    return -1;
}

int64_t StringEx::lastIndexOf(const std::string& src, const std::string& find) {
    return lastIndexOf(src.data(), src.size(), find.data(), find.size());
}

int64_t StringEx::lastIndexOf(const char* src, size_t srcLen, const std::string& find) {
    return lastIndexOf(src, srcLen, find.data(), find.size());
}

int64_t StringEx::lastIndexOf(const std::string& src, const char* find, size_t findLen) {
    return lastIndexOf(src.data(), src.size(), find, findLen);
}

int64_t StringEx::indexOfByCase(const char* src, size_t srcLen, const char* find, size_t findLen) {
    if (srcLen < findLen) {
        return -1;
    }
    if (findLen == 0) {
        return 0;
    }
    // findLen is at least 1 here, so the loop stops before start could pass srcLen and wrap the
    // subtraction.
    for (size_t start = 0; srcLen - start >= findLen; ++start) {
        // Passing findLen as the last argument compares just the window at start, not the rest of
        // src.
        if (strncasecmp(src + start, srcLen - start, find, findLen, findLen) == 0) {
            return static_cast<int64_t>(start);
        }
    }
    return -1;
}

int64_t StringEx::indexOfByCase(const std::string& src, const std::string& find) {
    return indexOfByCase(src.data(), src.size(), find.data(), find.size());
}

int64_t StringEx::indexOfByCase(const char* src, size_t srcLen, const std::string& find) {
    return indexOfByCase(src, srcLen, find.data(), find.size());
}

int64_t StringEx::indexOfByCase(const std::string& src, const char* find, size_t findLen) {
    return indexOfByCase(src.data(), src.size(), find, findLen);
}

int64_t StringEx::lastIndexOfByCase(const char* src, size_t srcLen, const char* find, size_t findLen) {
    if (srcLen < findLen) {
        return -1;
    }
    if (findLen == 0) {
        return static_cast<int64_t>(srcLen);
    }
    // Moves the end of the window down from srcLen and returns that end, the offset just past the
    // match: "ab" sought in "xABy" gives 3. findLen is at least 1, so end cannot wrap below zero.
    for (size_t end = srcLen; end >= findLen; --end) {
        const size_t start = end - findLen;
        if (strncasecmp(src + start, srcLen - start, find, findLen, findLen) == 0) {
            return static_cast<int64_t>(end);
        }
    }
    return -1;
}

int64_t StringEx::lastIndexOfByCase(const std::string& src, const std::string& find) {
    return lastIndexOfByCase(src.data(), src.size(), find.data(), find.size());
}

int64_t StringEx::lastIndexOfByCase(const char* src, size_t srcLen, const std::string& find) {
    return lastIndexOfByCase(src, srcLen, find.data(), find.size());
}

int64_t StringEx::lastIndexOfByCase(const std::string& src, const char* find, size_t findLen) {
    return lastIndexOfByCase(src.data(), src.size(), find, findLen);
}

// ---- comparison ----

int StringEx::memcasecmp(const char* l, size_t ln, const char* r, size_t rn) {
    // Two nulls are equal and a null sorts before any other pointer; the lengths play no part.
    if (l == nullptr || r == nullptr) {
        if (l == r) {
            return 0;
        }
        return l == nullptr ? -1 : 1;
    }
    const size_t common = std::min(ln, rn);
    for (size_t i = 0; i < common; ++i) {
        // Equal bytes need no folding.
        if (l[i] == r[i]) {
            continue;
        }
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII on every platform.
        const int lc = static_cast<unsigned char>(asciiLower(l[i]));
        const int rc = static_cast<unsigned char>(asciiLower(r[i]));
        if (lc != rc) {
            return lc - rc;
        }
    }
    if (ln == rn) {
        return 0;
    }
    // With the common part equal, the shorter text sorts first: "abc" against "ABCD" gives -1.
    return ln < rn ? -1 : 1;
}

int StringEx::memcasecmp(const std::string& l, const std::string& r) {
    return memcasecmp(l.data(), l.size(), r.data(), r.size());
}

int StringEx::memcasecmp(const char* l, size_t ln, const std::string& r) {
    return memcasecmp(l, ln, r.data(), r.size());
}

int StringEx::memcasecmp(const std::string& l, const char* r, size_t rn) {
    return memcasecmp(l.data(), l.size(), r, rn);
}

// Goes by the lengths given, so unlike the C function of this name it does not stop at a NUL.
int StringEx::strcasecmp(const char* l, size_t ln, const char* r, size_t rn) { return memcasecmp(l, ln, r, rn); }

int StringEx::strcasecmp(const std::string& l, const std::string& r) {
    return memcasecmp(l.data(), l.size(), r.data(), r.size());
}

int StringEx::strcasecmp(const char* l, size_t ln, const std::string& r) {
    return memcasecmp(l, ln, r.data(), r.size());
}

int StringEx::strcasecmp(const std::string& l, const char* r, size_t rn) {
    return memcasecmp(l.data(), l.size(), r, rn);
}

bool StringEx::iequals(const char* l, size_t ln, const char* r, size_t rn) {
    // A null equals only another null; against a non-null empty text the answer is false.
    if (l == nullptr || r == nullptr) {
        return l == r;
    }
    // The lengths are compared first, so one length is valid for both sides of the folded
    // comparison.
    return ln == rn && asciiEqualsFolded(l, r, ln);
}

bool StringEx::iequals(const std::string& l, const std::string& r) {
    return iequals(l.data(), l.size(), r.data(), r.size());
}

bool StringEx::iequals(const char* l, size_t ln, const std::string& r) { return iequals(l, ln, r.data(), r.size()); }

bool StringEx::iequals(const std::string& l, const char* r, size_t rn) { return iequals(l.data(), l.size(), r, rn); }

// Both sides must hold n bytes. Unlike the C function, equal texts shorter than n do not compare
// equal: "ab" with "ab" and n 3 gives -1. When both are too short, the test of l decides.
int StringEx::strncasecmp(const char* l, size_t ln, const char* r, size_t rn, size_t n) {
    if (ln < n) {
        return -1;
    }
    if (rn < n) {
        return 1;
    }
    return memcasecmp(l, n, r, n);
}

int StringEx::strncasecmp(const std::string& l, const std::string& r, size_t n) {
    return strncasecmp(l.data(), l.size(), r.data(), r.size(), n);
}

int StringEx::strncasecmp(const char* l, size_t ln, const std::string& r, size_t n) {
    return strncasecmp(l, ln, r.data(), r.size(), n);
}

// ---- containment ----

bool StringEx::containsChinese(const char* str, size_t len) {
    if (str == nullptr) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        // Looks for any byte outside ASCII, so an accented Latin letter in UTF-8 counts as well.
        // The cast matters where char is signed, since such bytes would otherwise be negative.
        if (static_cast<unsigned char>(str[i]) >= 0x80) {
            return true;
        }
    }
    return false;
}

bool StringEx::containsChinese(const std::string& str) { return containsChinese(str.data(), str.size()); }

// True as soon as one of the words occurs; they need not all be present. An empty word matches any
// text that has at least one byte, while empty text gives false because the outer loop never runs.
bool StringEx::containsEach(const std::string& text, const std::vector<std::string>& words) {
    for (size_t pos = 0; pos < text.size(); ++pos) {
        for (const std::string& word : words) {
            // The length passed is what remains from pos on, so a word longer than the remainder
            // is refused without being read against it.
            if (my_memcmp(text.data() + pos, text.size() - pos, word.data(), word.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool StringEx::containsEachEx(const std::string& text, const std::string& chars) {
    if (text.empty() || chars.empty()) {
        return false;
    }
    // Matches any single byte of chars, not chars as a whole; a multi-byte character in chars is
    // therefore looked up byte by byte.
    return text.find_first_of(chars) != std::string::npos;
}

// ---- trimming ----

void StringEx::ltrim(std::string& str, const std::set<char>& chars) { template_ltrim(str, chars); }

void StringEx::rtrim(std::string& str, const std::set<char>& chars) { tmplate_rtrim(str, chars); }

void StringEx::trim(std::string& str, const std::set<char>& chars) {
    // If every byte is in the set, this pass empties the string and the second has nothing to do.
    template_ltrim(str, chars);
    tmplate_rtrim(str, chars);
}

void StringEx::ltrim_if(std::string& str, const Function<bool(char)>& pred) { template_ltrim_if(str, pred); }

void StringEx::rtrim_if(std::string& str, const Function<bool(char)>& pred) { template_rtrim_if(str, pred); }

void StringEx::trim_if(std::string& str, const Function<bool(char)>& pred) {
    template_ltrim_if(str, pred);
    template_rtrim_if(str, pred);
}

std::string StringEx::ltrim_copy(const std::string& str, const std::set<char>& chars) {
    std::string copy(str);
    template_ltrim(copy, chars);
    return copy;
}

std::string StringEx::rtrim_copy(const std::string& str, const std::set<char>& chars) {
    std::string copy(str);
    tmplate_rtrim(copy, chars);
    return copy;
}

std::string StringEx::trim_copy(const std::string& str, const std::set<char>& chars) {
    std::string copy(str);
    template_ltrim(copy, chars);
    tmplate_rtrim(copy, chars);
    return copy;
}

std::string StringEx::ltrim_copy_if(const std::string& str, const Function<bool(char)>& pred) {
    std::string copy(str);
    template_ltrim_if(copy, pred);
    return copy;
}

std::string StringEx::rtrim_copy_if(const std::string& str, const Function<bool(char)>& pred) {
    std::string copy(str);
    template_rtrim_if(copy, pred);
    return copy;
}

std::string StringEx::trim_copy_if(const std::string& str, const Function<bool(char)>& pred) {
    std::string copy(str);
    template_ltrim_if(copy, pred);
    template_rtrim_if(copy, pred);
    return copy;
}

// Trims blanks, tabs and line breaks at both ends, then deletes tabs and line breaks inside
// without putting a space in their place; inner spaces stay. " a\tb  c\n" becomes "ab  c".
void StringEx::simplified(std::string& str) {
    if (str.empty()) {
        return;
    }
    const std::set<char> edges = {' ', '\r', '\n', '\t'};
    // After both trims the first and last bytes are outside the set, so the deletion below cannot
    // bring a blank to either end.
    template_ltrim(str, edges);
    tmplate_rtrim(str, edges);

    // Being static, the set is built once, and the lambda below can use it without capturing it.
    static const std::set<char> inner = {'\r', '\n', '\t'};
    // remove_if moves the kept bytes forward in their order, and erase cuts off what is left over
    // at the end.
    str.erase(std::remove_if(str.begin(), str.end(), [](char c) { return inner.count(c) != 0; }), str.end());
}

std::string StringEx::simplified_copy(const std::string& str) {
    std::string copy(str);
    simplified(copy);
    return copy;
}

}  // namespace Base
}  // namespace Public
