// Code-page conversions of StringEx, over the C-level converters.

#include "Base/StringEx.h"
#include "Base/CodePage.h"
#include "CodePageInternal.h"

#include <climits>
#include <cstring>
#include <memory>

namespace Public {
namespace Base {

namespace {

// Decoding room carries this much slack beyond the input length.
const size_t kMargin = 100;

const wchar_t kReplacement = 0xFFFD;

// Code units decoded from a text. Short texts (a console line) stay on the
// stack; the room is left uninitialised, since the converters bound their
// work by count and room.
class Units {
public:
    // Room up to 256 units uses the inline array. With the margin of 100 added, byte texts up to
    // 156 bytes (156 + 100 = 256) need no heap; one byte more allocates.
    explicit Units(size_t room) : data_(inline_), room_(room) {
        if (room > kInline) {
            heap_.reset(new uint32_t[room]);
            data_ = heap_.get();
        }
    }
    // Copying is barred because data_ may point into the object's own inline_ array, so a
    // member-wise copy would point into the source object.
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    uint32_t* data() { return data_; }
    const uint32_t* data() const { return data_; }
    size_t room() const { return room_; }
    size_t size() const { return size_; }
    // Records how many units a decoder filled. It is not checked against room_, so the caller must
    // keep it within the room; the encoders read exactly this many.
    void setSize(size_t size) { size_ = size; }

private:
    static const size_t kInline = 256;
    uint32_t inline_[kInline];
    std::unique_ptr<uint32_t[]> heap_;
    uint32_t* data_;
    size_t room_;
    size_t size_ = 0;
};

// Caps a size for the converters that take their room as an int, so a huge value becomes INT_MAX
// instead of turning negative.
int clampToInt(size_t v) {
    return v > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Emits each unit as four raw bytes in the machine's byte order, with no mark in front.
// decodeUnicode reads the same layout back.
std::string unitsToString(const Units& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 4);
}

void decodeGbk(const std::string& ansi, Units& units) {
    const int n = gbkToUnits(reinterpret_cast<const unsigned char*>(ansi.data()), ansi.size(),
                             units.data(), clampToInt(units.room()));
    // A zero or negative result leaves no units, so the encoders then return an empty string.
    units.setSize(n > 0 ? static_cast<size_t>(n) : 0);
}

void decodeUtf8(const std::string& utf8, Units& units) {
    units.setSize(unicode_from_utf8(utf8.data(), utf8.size(), units.data(), units.room()));
}

// The UCS-4 form held in a std::string, copied out to aligned units.
void decodeUnicode(const std::string& unicode, Units& units) {
    // The callers size the room by the same division, so the copy fits exactly. One to three
    // trailing bytes that do not fill a unit are dropped: 10 bytes give 2 units.
    units.setSize(unicode.size() / 4);
    if (units.size() > 0)
        memcpy(units.data(), unicode.data(), units.size() * 4);
}

std::string encodeUtf8(const Units& units) {
    // sized exactly, so the output is written in place
    std::string out(utf8Length(units.data(), units.size()), '\0');
    if (!out.empty())
        unicode_to_utf8(units.data(), units.size(), &out[0], out.size());
    return out;
}

std::string encodeGbk(const Units& units) {
    // two bytes a unit at most, so a pair never lacks room
    std::string out(units.size() * 2, '\0');
    if (out.empty())
        return out;
    const int n = unitsToGbk(units.data(), units.size(), reinterpret_cast<unsigned char*>(&out[0]),
                             clampToInt(out.size()));
    // Cuts the worst-case buffer to the bytes written. Three units start with 6 bytes, and a
    // result of 4 leaves 4; zero or a negative result gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::string StringEx::ansi2utf8(const std::string& ansi) {
    Units units(ansi.size() + kMargin);
    decodeGbk(ansi, units);
    return encodeUtf8(units);
}

std::string StringEx::utf82ansi(const std::string& utf8) {
    Units units(utf8.size() + kMargin);
    decodeUtf8(utf8, units);
    return encodeGbk(units);
}

std::string StringEx::ansi2unicode(const std::string& ansi) {
    Units units(ansi.size() + kMargin);
    decodeGbk(ansi, units);
    return unitsToString(units);
}

std::string StringEx::utf82unicode(const std::string& utf8) {
    Units units(utf8.size() + kMargin);
    decodeUtf8(utf8, units);
    return unitsToString(units);
}

std::string StringEx::unicode2utf8(const std::string& unicode) {
    Units units(unicode.size() / 4);
    decodeUnicode(unicode, units);
    return encodeUtf8(units);
}

std::string StringEx::unicode2ansi(const std::string& unicode) {
    Units units(unicode.size() / 4);
    decodeUnicode(unicode, units);
    return encodeGbk(units);
}

// Decodes byte by byte with two pieces of state, expected and cp. For E4 B8 AD, the lead sets
// expected to 2 and cp to 4, B8 makes cp 0x138, and AD makes it 0x4E2D, which is then appended.
std::wstring StringEx::utf82wstring(const std::string& utf8) {
    std::wstring out;
    // The byte count is enough: an ASCII byte that breaks a sequence appends two characters, but
    // the lead before it appended none.
    out.reserve(utf8.size());
    int expected = 0;  // continuation bytes still to come
    uint32_t cp = 0;
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            if (expected > 0)
                out.push_back(kReplacement);
            // The ASCII byte itself is kept after the broken sequence is marked, so E4 41 gives
            // the replacement and then 'A'.
            out.push_back(static_cast<wchar_t>(c));
            expected = 0;
        } else if (c <= 0xBF) {
            if (expected > 0) {
                cp = (cp << 6) | (c & 0x3F);
                if (--expected == 0)
                    out.push_back(static_cast<wchar_t>(cp));
            } else {
                out.push_back(kReplacement);
            }
        } else if (c <= 0xDF) {
            // a new lead drops an unfinished sequence without a replacement
            expected = 1;
            cp = c & 0x1F;
        } else if (c <= 0xEF) {
            expected = 2;
            cp = c & 0x0F;
        } else if (c <= 0xF7) {
            expected = 3;
            cp = c & 0x07;
        } else {
            // Bytes from 0xF8 up start no sequence here. One replacement stands for both the byte
            // and any unfinished sequence before it.
            out.push_back(kReplacement);
            expected = 0;
        }
    }
    // Text that ends inside a sequence gets one replacement, however many bytes are still missing.
    if (expected > 0)
        out.push_back(kReplacement);
    return out;
}

std::string StringEx::wstring2utf8(const std::wstring& wstr) {
    std::string out;
    out.reserve(wstr.size() * 3);
    for (const wchar_t wc : wstr) {
        // The unsigned cast matters where wchar_t is signed: a negative value becomes a large one
        // and takes the last branch rather than passing as ASCII.
        const uint32_t cp = static_cast<uint32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // For 0x4E2D the three bytes are E0 | 4 = E4, 80 | 38 = B8 and 80 | 2D = AD.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

// In these wrappers a plain "string" means UTF-8 text, so each forwards to the matching utf8
// conversion.
std::string StringEx::ansi2string(const std::string& ansi) { return ansi2utf8(ansi); }
std::string StringEx::string2ansi(const std::string& str) { return utf82ansi(str); }
std::string StringEx::string2unicode(const std::string& str) { return utf82unicode(str); }
std::string StringEx::unicode2string(const std::string& unicode) { return unicode2utf8(unicode); }
std::wstring StringEx::string2wstring(const std::string& str) { return utf82wstring(str); }
std::string StringEx::wstring2string(const std::wstring& wstr) { return wstring2utf8(wstr); }

std::string StringEx::stdstring2string(const std::string& str) { return str; }
std::string StringEx::string2stdstring(const std::string& str) { return str; }
std::string StringEx::utf82string(const std::string& utf8) { return utf8; }
std::string StringEx::string2utf8(const std::string& str) { return str; }

// Converts only between GBK and UTF-8. Every other pair, equal encodings included, returns the
// text unchanged.
std::string StringEx::converString(CharsetEncoding from, const std::string& text, CharsetEncoding to) {
    if (from == CharsetEncoding_GBK && to == CharsetEncoding_UTF8)
        return ansi2utf8(text);
    if (from == CharsetEncoding_UTF8 && to == CharsetEncoding_GBK)
        return utf82ansi(text);
    return text;
}

// Checks lead bytes and continuation counts, not the decoded values. Empty text passes.
bool StringEx::isUtf8String(const std::string& text) {
    int expected = 0;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The check ends at the first NUL, so later bytes do not affect the answer. A NUL inside a
        // sequence still fails, because expected is not zero at the return.
        if (c == 0)
            break;
        if (expected > 0) {
            if (c < 0x80 || c > 0xBF)
                return false;
            --expected;
            continue;
        }
        if (c < 0x80)
            continue;
        if (c <= 0xBF)
            return false;
        if (c <= 0xDF)
            expected = 1;
        else if (c <= 0xEF)
            expected = 2;
        else if (c <= 0xF7)
            expected = 3;
        else if (c == 0xFC || c == 0xFD)
            expected = 5;
        else
            expected = 4;  // 0xF8..0xFB, 0xFE, 0xFF
    }
    return expected == 0;
}

}  // namespace Base
}  // namespace Public
