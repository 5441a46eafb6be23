#ifndef __QKBASE_STRINGEX_H__
#define __QKBASE_STRINGEX_H__

#include "Base/Defs.h"
#include "Base/CharsetEncoding.h"

#include "Base/Function.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// Static helpers over byte strings (std::string holds any byte, 0 included).
class BASE_API StringEx {
public:
    // ---- classification, case, search, split, replace, trim ----
    // Ranges are a pointer and a byte count; positions are byte offsets, -1
    // when nothing is found. Case folding touches ASCII letters only.

    static bool ascii_isalnum(char c);
    static bool ascii_isdigit(char c);
    static bool ascii_isspace(char c);
    static bool ascii_isupper(char c);
    static bool ascii_islower(char c);
    static char ascii_toupper(char c);
    static char ascii_tolower(char c);
    static char toupper(char c);
    static char tolower(char c);
    // No validation: 'A'/'a' give 10, 'F'/'f' 15, other bytes their low nibble.
    static int hex_digit_to_int(char c);
    static bool isnum(const char* str, size_t len);
    static bool isnum(const std::string& str);

    // Per byte through the C library's tolower/toupper.
    static std::string tolower(const std::string& src);
    static std::string toupper(const std::string& src);

    // Copy at most dstSize - 1 bytes, always NUL-terminate; return the count
    // allowed (for strncat the room allowed, not the count appended).
    static size_t strncpy(char* dst, size_t dstSize, const char* src, size_t srcLen);
    static size_t strncat(char* dst, size_t dstSize, const char* src, size_t srcLen);

    static std::string concat(const std::vector<std::string>& parts, const std::string& sep);
    static std::string replace(const std::string& src, const std::string& from, const std::string& to);

    static std::string BinToHex(const std::string& bin, bool upper = true);
    // Empty for an odd length or a non-hex character.
    static std::string HexToBin(const std::string& hex);

    // Empty pieces are left out.
    static std::vector<std::string> split(const std::string& src, const std::string& sep);
    static std::vector<std::string> split(const char* src, size_t len, const std::string& sep);
    static std::list<std::string> splitList(const std::string& src, const std::string& sep);
    static std::list<std::string> splitList(const char* src, size_t len, const std::string& sep);

    // Start of the first / last match.
    static int64_t indexOf(const char* src, size_t srcLen, const char* find, size_t findLen);
    static int64_t indexOf(const std::string& src, const std::string& find);
    static int64_t indexOf(const char* src, size_t srcLen, const std::string& find);
    static int64_t indexOf(const std::string& src, const char* find, size_t findLen);
    static int64_t lastIndexOf(const char* src, size_t srcLen, const char* find, size_t findLen);
    static int64_t lastIndexOf(const std::string& src, const std::string& find);
    static int64_t lastIndexOf(const char* src, size_t srcLen, const std::string& find);
    static int64_t lastIndexOf(const std::string& src, const char* find, size_t findLen);
    // Start of the first match, ignoring case.
    static int64_t indexOfByCase(const char* src, size_t srcLen, const char* find, size_t findLen);
    static int64_t indexOfByCase(const std::string& src, const std::string& find);
    static int64_t indexOfByCase(const char* src, size_t srcLen, const std::string& find);
    static int64_t indexOfByCase(const std::string& src, const char* find, size_t findLen);
    // END of the last match (its start plus the needle's length), ignoring case.
    static int64_t lastIndexOfByCase(const char* src, size_t srcLen, const char* find, size_t findLen);
    static int64_t lastIndexOfByCase(const std::string& src, const std::string& find);
    static int64_t lastIndexOfByCase(const char* src, size_t srcLen, const std::string& find);
    static int64_t lastIndexOfByCase(const std::string& src, const char* find, size_t findLen);

    // Three-way, ignoring ASCII case: the difference of the first differing
    // lower-cased bytes (unsigned), else the shorter side is smaller. A null
    // pointer sorts before any non-null one.
    static int memcasecmp(const char* l, size_t ln, const char* r, size_t rn);
    static int memcasecmp(const std::string& l, const std::string& r);
    static int memcasecmp(const char* l, size_t ln, const std::string& r);
    static int memcasecmp(const std::string& l, const char* r, size_t rn);
    static int strcasecmp(const char* l, size_t ln, const char* r, size_t rn);
    static int strcasecmp(const std::string& l, const std::string& r);
    static int strcasecmp(const char* l, size_t ln, const std::string& r);
    static int strcasecmp(const std::string& l, const char* r, size_t rn);
    static bool iequals(const char* l, size_t ln, const char* r, size_t rn);
    static bool iequals(const std::string& l, const std::string& r);
    static bool iequals(const char* l, size_t ln, const std::string& r);
    static bool iequals(const std::string& l, const char* r, size_t rn);
    // -1 when the left side is shorter than n, 1 when the right one is, else
    // the first n bytes compared ignoring case.
    static int strncasecmp(const char* l, size_t ln, const char* r, size_t rn, size_t n);
    static int strncasecmp(const std::string& l, const std::string& r, size_t n);
    static int strncasecmp(const char* l, size_t ln, const std::string& r, size_t n);

    // Any byte 0x80 or above.
    static bool containsChinese(const char* str, size_t len);
    static bool containsChinese(const std::string& str);
    // Whether any word occurs in text (an empty word always does).
    static bool containsEach(const std::string& text, const std::vector<std::string>& words);
    // Whether any byte of chars occurs in text.
    static bool containsEachEx(const std::string& text, const std::string& chars);

    // Remove the bytes of the set (or those the predicate accepts) from the
    // start, the end or both. An empty predicate removes nothing.
    static void ltrim(std::string& str, const std::set<char>& chars);
    static void rtrim(std::string& str, const std::set<char>& chars);
    static void trim(std::string& str, const std::set<char>& chars);
    static void ltrim_if(std::string& str, const Function<bool(char)>& pred);
    static void rtrim_if(std::string& str, const Function<bool(char)>& pred);
    static void trim_if(std::string& str, const Function<bool(char)>& pred);
    static std::string ltrim_copy(const std::string& str, const std::set<char>& chars);
    static std::string rtrim_copy(const std::string& str, const std::set<char>& chars);
    static std::string trim_copy(const std::string& str, const std::set<char>& chars);
    static std::string ltrim_copy_if(const std::string& str, const Function<bool(char)>& pred);
    static std::string rtrim_copy_if(const std::string& str, const Function<bool(char)>& pred);
    static std::string trim_copy_if(const std::string& str, const Function<bool(char)>& pred);

    // Trims space, CR, LF and tab at both ends, then deletes every CR, LF and
    // tab left inside; inner spaces stay as they are.
    static void simplified(std::string& str);
    static std::string simplified_copy(const std::string& str);


    // ---- code-page conversion (UTF-8, GBK / CP936, wide forms) ----
    // "string", "stdstring" and "utf8" are UTF-8; "ansi" is GBK (CP936);
    // "unicode" is UCS-4 in a std::string (four bytes a code point, host
    // order). A GBK conversion that meets an unmappable character gives "".

    static std::string ansi2utf8(const std::string& ansi);
    static std::string ansi2string(const std::string& ansi);
    static std::string utf82ansi(const std::string& utf8);
    static std::string string2ansi(const std::string& str);

    static std::string ansi2unicode(const std::string& ansi);
    static std::string utf82unicode(const std::string& utf8);
    static std::string string2unicode(const std::string& str);
    static std::string unicode2utf8(const std::string& unicode);
    static std::string unicode2string(const std::string& unicode);
    static std::string unicode2ansi(const std::string& unicode);

    static std::wstring utf82wstring(const std::string& utf8);
    static std::wstring string2wstring(const std::string& str);
    static std::string wstring2utf8(const std::wstring& wstr);
    static std::string wstring2string(const std::wstring& wstr);

    static std::string stdstring2string(const std::string& str);
    static std::string string2stdstring(const std::string& str);
    static std::string utf82string(const std::string& utf8);
    static std::string string2utf8(const std::string& str);

    // GBK -> UTF-8 and UTF-8 -> GBK; any other pair gives a copy of the text.
    static std::string converString(CharsetEncoding from, const std::string& text, CharsetEncoding to);

    // Whether the bytes up to the first NUL form well-shaped lead and
    // continuation sequences (5- and 6-byte leads are accepted).
    static bool isUtf8String(const std::string& text);

    // ---- printf-style formatting over Value lists ----
    // Formats fmt into buf (size bytes, terminating NUL included) taking the
    // argument of each conversion from the next Value; a missing Value counts
    // as empty. Conversions: d c u x X o e f g p s, with flags, width,
    // precision and h/hh/l/ll; "%%" prints "%". A spec ends at the first byte
    // that cannot belong to it: such a spec prints nothing and uses up one
    // argument, so a spec never reads an argument of the wrong type or writes
    // through one. Widths and precisions above 4096 count as 4096. Returns
    // the bytes stored (size when a literal filled the last byte); 0 and
    // nothing stored when size <= 0 or buf is null.
    static int _snprintf_x(char* buf, int size, const char* fmt, const std::vector<class Value>& args);
};

}  // namespace Base
}  // namespace Public

#endif
