// GBK and UTF-8 conversions: a GBK text that converts back converts back to
// the same characters, UTF-8 produced is well-formed, and UTF-8 / UCS-4 conversions
// reach a fixed point after one round.
#include "Base/StringEx.h"
#include "FuzzCheck.h"

#include <cstring>

using Public::Base::StringEx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The converters read C strings: the text ends at the first NUL.
    std::string input = fuzzText(data, size);
    input.resize(::strnlen(input.c_str(), input.size()));

    const std::string utf8 = StringEx::ansi2utf8(input);
    if (!utf8.empty()) {
        FUZZ_CHECK(StringEx::isUtf8String(utf8), "GBK converted to malformed UTF-8");
        // A byte outside the code page reads as the Latin-1 character of its
        // value, which has no pair (the text does not convert back) or a
        // pair of other bytes; either way the characters stay.
        const std::string back = StringEx::utf82ansi(utf8);
        FUZZ_CHECK(back.empty() || StringEx::ansi2utf8(back) == utf8, "GBK to UTF-8 and back differs");
    }

    const std::string gbk = StringEx::utf82ansi(input);
    if (!gbk.empty()) {
        const std::string back = StringEx::ansi2utf8(gbk);
        FUZZ_CHECK(!back.empty(), "GBK written by utf82ansi does not read back");
        FUZZ_CHECK(StringEx::utf82ansi(back) == gbk, "UTF-8 to GBK is not stable");
    }

    const std::string ucs4 = StringEx::utf82unicode(input);
    FUZZ_CHECK(ucs4.size() % 4 == 0, "UCS-4 text of a partial code unit");
    const std::string utf8Again = StringEx::unicode2utf8(ucs4);
    // Leads of five and six bytes give code points beyond U+10FFFF, which
    // are not written back.
    bool inRange = true;
    for (size_t i = 0; i + 4 <= ucs4.size(); i += 4) {
        uint32_t unit = 0;
        std::memcpy(&unit, ucs4.data() + i, 4);
        inRange = inRange && unit <= 0x10FFFF;
    }
    if (inRange) {
        FUZZ_CHECK(StringEx::utf82unicode(utf8Again) == ucs4, "UTF-8 / UCS-4 round trip is not stable");
    }
    return 0;
}
