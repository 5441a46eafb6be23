/*
 * Checks the conversions between GBK, UTF-8, 32-bit units and wide strings, with iconv's CP936 and
 * UTF-8 converters as the reference for whole ranges and hand-written tables for edge cases. The
 * GBK tests lean on each other: the layout test fixes how many entries the lookup tables hold, the
 * decode and encode tests compare those entries with iconv, and bestFitCharacters() splits off the
 * code points where iconv gives no answer. Text passes between the helpers as raw bytes in
 * std::string, four bytes to a code point for the 32-bit form. Most cases go through StringEx,
 * where a GBK failure shows as an empty string, while the direct converter calls also check error
 * codes and buffer limits.
 */
#include "Base/CodePage.h"
#include "Base/StringEx.h"

#include "Iconv.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

using Public::Base::CharsetEncoding;
using Public::Base::StringEx;
using TestSupport::Iconv;

namespace {

// Takes ints so that values above 0x7F need no cast at the call, and keeps zero bytes, which a
// plain string literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// The loop variable is unsigned char because a negative char would make c >> 4 a negative index.
// The byte 0xC4 gives "C4", and bytes are separated by one space.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Copies each value in the host's byte order, so the result matches the UCS-4LE that iconv is
// given only on a little-endian machine: 0x4F60 becomes the bytes 60 4F 00 00.
std::string units(std::initializer_list<uint32_t> list) {
    std::string s;
    for (uint32_t u : list) s.append(reinterpret_cast<const char*>(&u), 4);
    return s;
}

// The UTF-8 of one code point, by iconv.
std::string utf8Of(uint32_t cp) {
    // Static, so the converter is opened once and serves the tens of thousands of calls from the
    // table tests. The check below is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value.
    static Iconv toUtf8("UTF-8", "UCS-4LE");
    std::string out;
    EXPECT_TRUE(toUtf8.convert(units({cp}), out)) << std::hex << cp;
    return out;
}

// Leaves out 0x7F and 0xFF: 63 values in the low range and 127 in the high one make 190 possible
// second bytes.
bool isSecondByte(int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }

// The characters that borrow the pair of another character.
std::vector<uint32_t> bestFitCharacters() {
    // The list must hold 380 distinct characters, which the best-fit test checks: 18 here, 81 from
    // the spans and 281 from the compatibility ideographs. A character added or dropped also
    // shifts what the BMP comparison skips.
    std::vector<uint32_t> v = {0x0100, 0x0112, 0x011A, 0x012A, 0x014C, 0x016A, 0x01CD,
                               0x01CF, 0x01D1, 0x01D3, 0x01D5, 0x01D7, 0x01D9, 0x01DB,
                               0x01C1, 0x203E, 0x2218, 0x223C};
    const std::pair<uint32_t, uint32_t> spans[] = {{0x3192, 0x319F}, {0x322A, 0x3230},
                                                   {0x3232, 0x3243}, {0x3280, 0x329D},
                                                   {0x329F, 0x32A2}, {0x32A9, 0x32B0}};
    for (const auto& span : spans)
        for (uint32_t c = span.first; c <= span.second; ++c) v.push_back(c);
    // These 21 characters have pairs of their own, so they are left out of the result and stay
    // under the plain comparison with iconv. The block from 0xF900 to 0xFA2D has 302 code points,
    // which leaves 281.
    const std::set<uint32_t> ownPairs = {0xF92C, 0xF979, 0xF995, 0xF9E7, 0xF9F1, 0xFA0C, 0xFA0D,
                                         0xFA0E, 0xFA0F, 0xFA11, 0xFA13, 0xFA14, 0xFA18, 0xFA1F,
                                         0xFA20, 0xFA21, 0xFA23, 0xFA24, 0xFA27, 0xFA28, 0xFA29};
    for (uint32_t c = 0xF900; c <= 0xFA2D; ++c)
        if (!ownPairs.count(c)) v.push_back(c);
    return v;
}

}  // namespace

// ---- the tables ----

TEST(GbkTables, PageLayoutAndEntryCounts) {
    // Walks both lookup tables in full and counts what is filled, so an entry lost or added by an
    // edit shows up even if no conversion case touches it.
    int forwardPages = 0, pairs = 0;
    for (int lead = 0; lead < 256; ++lead) {
        const uint32_t* page = page_charset2uni[lead];
        // A lead byte has a page exactly when it lies in 0x81 to 0xFE, which makes the 126 pages
        // counted below. Other bytes must have a null page.
        EXPECT_EQ(page != nullptr, lead >= 0x81 && lead <= 0xFE) << lead;
        if (!page) continue;
        ++forwardPages;
        for (int trail = 0; trail < 256; ++trail) {
            // Zero marks a trail byte without a character, so U+0000 cannot be expressed as a
            // table entry.
            if (page[trail] == 0) continue;
            ++pairs;
            EXPECT_TRUE(isSecondByte(trail)) << lead << " " << trail;
        }
    }
    EXPECT_EQ(forwardPages, 126);
    EXPECT_EQ(pairs, 21791);

    // The high bytes of the code points that have a page in the reverse table: 5 single ones here,
    // then 5, 7, 4 and 82 from the loops, 103 in all.
    std::set<int> expectedPages = {0xDC, 0xF9, 0xFA, 0xFE, 0xFF};
    for (int i = 0x00; i <= 0x04; ++i) expectedPages.insert(i);
    for (int i = 0x20; i <= 0x26; ++i) expectedPages.insert(i);
    for (int i = 0x30; i <= 0x33; ++i) expectedPages.insert(i);
    for (int i = 0x4E; i <= 0x9F; ++i) expectedPages.insert(i);
    ASSERT_EQ(expectedPages.size(), 103u);

    int entries = 0;
    std::set<uint32_t> latin1;
    for (int hi = 0; hi < 256; ++hi) {
        const unsigned char* page = page_uni2charset[hi];
        EXPECT_EQ(page != nullptr, expectedPages.count(hi) == 1) << hi;
        if (!page) continue;
        for (int lo = 0; lo < 256; ++lo) {
            // A reverse page stores two bytes for each low byte, at 2 * lo and 2 * lo + 1. Both
            // must be zero for the slot to count as empty.
            if (page[2 * lo] == 0 && page[2 * lo + 1] == 0) continue;
            ++entries;
            // Page 0xDC must exist but stay empty; reaching this line with hi at 0xDC means that
            // one of its slots is filled.
            EXPECT_NE(hi, 0xDC);
            if (hi == 0) latin1.insert(lo);
        }
    }
    // 21,791 entries for the pairs that convert both ways plus 380 best-fit characters make
    // 22,171.
    EXPECT_EQ(entries, 22171);
    // Nothing below 0x80 is in this set, so ASCII has to be converted without the reverse table.
    const std::set<uint32_t> expectedLatin1 = {0xA4, 0xA7, 0xA8, 0xB0, 0xB1, 0xB7, 0xD7,
                                               0xE0, 0xE1, 0xE8, 0xE9, 0xEA, 0xEC, 0xED,
                                               0xF2, 0xF3, 0xF7, 0xF9, 0xFA, 0xFC};
    EXPECT_EQ(latin1, expectedLatin1);
}

// ---- GBK against iconv's CP936, over the whole table ----

TEST(GbkDecode, EveryCandidatePairDecodesAsIconvDoes) {
    Iconv fromGbk("UCS-4LE", "CP936");
    ASSERT_TRUE(fromGbk.valid());
    int accepted = 0, candidates = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (!isSecondByte(trail)) continue;
            ++candidates;
            const std::string pair = bytes({lead, trail});
            std::string expected;
            const bool ok = fromGbk.convert(pair, expected);
            const std::string ours = StringEx::ansi2unicode(pair);
            // StringEx reports a pair it cannot decode as an empty string, so a refusal by iconv
            // is compared with an empty string too.
            ASSERT_EQ(ours, ok ? expected : std::string()) << hex(pair);
            if (!ok) {
                EXPECT_EQ(StringEx::ansi2utf8(pair), "") << hex(pair);
                uint32_t out[4];
                // The direct converter tells the reason, where the string functions above can only
                // return nothing.
                EXPECT_EQ(gb2312_mbtowc(pair.c_str(), out, 4), CODEPAGE_EILSEQ) << hex(pair);
                continue;
            }
            ++accepted;
            // Stops the test unless exactly one code point came back, because the copy below reads
            // four bytes.
            ASSERT_EQ(expected.size(), 4u);
            uint32_t cp;
            memcpy(&cp, expected.data(), 4);
            EXPECT_EQ(StringEx::ansi2utf8(pair), utf8Of(cp)) << hex(pair);
        }
    }
    // 126 lead bytes times 190 second bytes. The accepted count must equal the number of filled
    // slots found by the layout test.
    EXPECT_EQ(candidates, 23940);
    EXPECT_EQ(accepted, 21791);
}

// Goes the other way, from each filled slot back to its pair, through both the UTF-8 and the
// 32-bit entry points. It indexes the lead pages without a null check, relying on 0x81 to 0xFE all
// having one.
TEST(GbkEncode, EveryMappedCodePointReencodesToItsPair) {
    Iconv toGbk("CP936", "UTF-8");
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0; trail < 256; ++trail) {
            const uint32_t cp = page_charset2uni[lead][trail];
            if (cp == 0) continue;
            const std::string pair = bytes({lead, trail});
            const std::string utf8 = utf8Of(cp);
            std::string viaIconv;
            ASSERT_TRUE(toGbk.convert(utf8, viaIconv)) << std::hex << cp;
            EXPECT_EQ(viaIconv, pair);
            ASSERT_EQ(StringEx::utf82ansi(utf8), pair) << std::hex << cp;
            EXPECT_EQ(StringEx::unicode2ansi(units({cp})), pair) << std::hex << cp;
        }
    }
}

// Outside the best-fit characters, every BMP code point converts exactly as
// iconv converts it, or fails exactly where iconv fails.
TEST(GbkEncode, BmpAgreesWithIconvOutsideBestFit) {
    Iconv toGbk("CP936", "UCS-4LE");
    std::set<uint32_t> bestFit;
    for (uint32_t c : bestFitCharacters()) bestFit.insert(c);
    int mapped = 0;
    // Starts at 1 because a zero unit ends the text. That is why the total below counts 127 ASCII
    // characters and not 128. Surrogates are skipped since they are not characters.
    for (uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || bestFit.count(cp)) continue;
        std::string expected;
        const bool ok = toGbk.convert(units({cp}), expected);
        ASSERT_EQ(StringEx::unicode2ansi(units({cp})), ok ? expected : std::string())
            << std::hex << cp;
        if (ok) ++mapped;
    }
    // 127 ASCII characters, the euro and the 21,791 pairs
    EXPECT_EQ(mapped, 127 + 1 + 21791);
}

// Derives the expected pair independently: Python normalises the character, and iconv encodes the
// outcome. U+0100, for example, is lower-cased to U+0101, whose pair is A8 A1, so U+0100 must give
// A8 A1 as well.
TEST(GbkEncode, BestFitEntriesTakeThePairOfTheirDecomposition) {
    const std::vector<uint32_t> chars = bestFitCharacters();
    ASSERT_EQ(chars.size(), 380u);

    // The target each character borrows: its NFKC form (parentheses dropped,
    // Latin capitals lower-cased), by Python's unicodedata.
    std::ostringstream list;
    // Written in decimal, which is what int(line) in the script parses.
    for (uint32_t c : chars) list << c << "\n";
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("chars"), list.str());
    const std::string out = TestSupport::runPython(
        "import sys, unicodedata\n"
        "for line in open(sys.argv[1]):\n"
        "    c = int(line)\n"
        "    n = unicodedata.normalize('NFKC', chr(c))\n"
        "    if n.startswith('(') and n.endswith(')'): n = n[1:-1]\n"
        "    if c < 0x200: n = n.lower()\n"
        "    print(c, ord(n) if len(n) == 1 else 0)\n",
        {dir.file("chars")});
    // The script prints 0 when the normal form is not a single character. Such an entry is
    // acceptable only for a character in the exceptions, which are looked up before the target is
    // used.
    std::map<uint32_t, uint32_t> target;
    std::istringstream in(out);
    uint32_t c, t;
    while (in >> c >> t) target[c] = t;
    // Also catches a script that failed or stopped early, since the map would then be short.
    ASSERT_EQ(target.size(), 380u);

    // Look-alikes and forms whose decomposition is traditional.
    const std::map<uint32_t, std::string> exceptions = {
        {0x01C1, bytes({0xA1, 0xCE})}, {0x203E, bytes({0xA3, 0xFE})},
        {0x2218, bytes({0xA1, 0xE3})}, {0x223C, bytes({0xA1, 0xAB})},
        {0x3236, bytes({0xB2, 0xC6})}, {0x3238, StringEx::utf82ansi("劳")},
        {0x323C, StringEx::utf82ansi("监")}, {0x323E, StringEx::utf82ansi("资")},
        {0x323F, StringEx::utf82ansi("协")}, {0x3296, StringEx::utf82ansi("财")},
        {0x3298, StringEx::utf82ansi("劳")}, {0x329C, StringEx::utf82ansi("适")},
        {0x329D, StringEx::utf82ansi("优")}, {0x32A0, StringEx::utf82ansi("项")},
        {0x32AC, StringEx::utf82ansi("监")}, {0x32AE, StringEx::utf82ansi("资")},
        {0x32AF, StringEx::utf82ansi("协")}, {0xFA16, bytes({0xD8, 0x69})},
    };
    // A map silently drops a repeated key, so the size check reveals a duplicate in the list
    // above.
    ASSERT_EQ(exceptions.size(), 18u);

    Iconv toGbk("CP936", "UCS-4LE");
    Iconv fromGbk("UCS-4LE", "CP936");
    std::string refuses;
    for (uint32_t cp : chars) {
        const std::string ours = StringEx::utf82ansi(utf8Of(cp));
        ASSERT_EQ(ours.size(), 2u) << std::hex << cp;
        // The refusal is what sets these characters apart: the BMP test would fail on them if they
        // were not skipped there. The output string is not looked at.
        EXPECT_FALSE(toGbk.convert(units({cp}), refuses)) << "iconv maps " << std::hex << cp;
        // one-way: the pair reads back as another character
        EXPECT_NE(StringEx::ansi2unicode(ours), units({cp})) << std::hex << cp;

        const auto ex = exceptions.find(cp);
        // Must come before the target checks, because U+203E, for one, normalises to two
        // characters and so has target 0.
        if (ex != exceptions.end()) {
            EXPECT_EQ(hex(ours), hex(ex->second)) << std::hex << cp;
            continue;
        }
        ASSERT_NE(target[cp], 0u) << std::hex << cp;
        std::string expected;
        ASSERT_TRUE(toGbk.convert(units({target[cp]}), expected)) << std::hex << cp;
        EXPECT_EQ(hex(ours), hex(expected)) << std::hex << cp;
    }
}

TEST(GbkConversion, EdgeCases) {
    struct Case {
        const char* what;
        // std::string rather than a C string, so that a case can carry a NUL inside its text.
        std::string gbk;
        std::string utf8;
    };
    // A bad pair empties the whole result, whereas a lead byte with nothing after it is taken as
    // the character of the same value: B0 at the end becomes U+00B0. Some literals are split in
    // two, as in "\xAC" "b", because the letter would otherwise be read as a further hex digit of
    // the escape.
    const Case decode[] = {
        {"two ideographs", bytes({0xC4, 0xE3, 0xBA, 0xC3}), "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"euro byte", bytes({0x80}), "\xE2\x82\xAC"},
        {"euro inside", bytes({'a', 0x80, 'b'}), "a\xE2\x82\xAC" "b"},
        {"lone last lead byte", bytes({'x', 0xB0}), "x\xC2\xB0"},
        {"FF alone", bytes({0xFF}), "\xC3\xBF"},
        {"FF inside", bytes({0xFF, 'a'}), "\xC3\xBF" "a"},
        {"lead then space", bytes({0x81, 0x20}), ""},
        {"unmapped pair", bytes({0xA2, 0xA0}), ""},
        {"user-defined area", bytes({0xAA, 0xA1}), ""},
        {"NUL inside", bytes({0xC4, 0xE3, 0x00, 0xBA, 0xC3}), "\xE4\xBD\xA0"},
        {"NUL first", bytes({0x00, 0xC4, 0xE3}), ""},
        {"empty", "", ""},
        {"ascii", "plain text", "plain text"},
    };
    for (const Case& c : decode) {
        EXPECT_EQ(StringEx::ansi2utf8(c.gbk), c.utf8) << c.what;
        EXPECT_EQ(StringEx::ansi2string(c.gbk), c.utf8) << c.what;
    }

    // Here the UTF-8 column is the input. One character without a pair discards everything, so the
    // letters before the emoji are lost as well. The NUL case gives its length of 7 explicitly,
    // and conversion still ends at the NUL after one ideograph.
    const Case encode[] = {
        {"e acute", bytes({0xA8, 0xA6}), "\xC3\xA9"},
        {"E acute has no pair", "", "\xC3\x89"},
        {"A macron best fit", bytes({0xA8, 0xA1}), "\xC4\x80"},
        {"ideographic space", bytes({0xA1, 0xA1}), "\xE3\x80\x80"},
        {"euro", bytes({0x80}), "\xE2\x82\xAC"},
        {"emoji", "", "ab\xF0\x9F\x98\x80"},
        {"stray continuation", "", "a\x80" "b"},
        {"embedded NUL", bytes({0xC4, 0xE3}), std::string("\xE4\xBD\xA0\0\xE5\xA5\xBD", 7)},
        {"ascii", "plain", "plain"},
        {"empty", "", ""},
    };
    for (const Case& c : encode) {
        EXPECT_EQ(hex(StringEx::utf82ansi(c.utf8)), hex(c.gbk)) << c.what;
        EXPECT_EQ(hex(StringEx::string2ansi(c.utf8)), hex(c.gbk)) << c.what;
    }
    EXPECT_EQ(StringEx::ansi2utf8(bytes({0xA8, 0xA1})), "\xC4\x81");  // reads back as U+0101

    EXPECT_EQ(StringEx::ansi2unicode(bytes({0xC4, 0xE3})), units({0x4F60}));
    EXPECT_EQ(StringEx::unicode2utf8(units({0x4F60})), "\xE4\xBD\xA0");
    EXPECT_EQ(StringEx::unicode2string(units({0x4F60})), "\xE4\xBD\xA0");
    EXPECT_EQ(StringEx::ansi2unicode(bytes({0x81, 0x20})), "");
    // a trailing partial unit is ignored; a zero unit ends the GBK text
    EXPECT_EQ(StringEx::unicode2ansi(units({0x4F60}) + "\x01\x02"), bytes({0xC4, 0xE3}));
    EXPECT_EQ(StringEx::unicode2ansi(units({0x4F60, 0, 0x597D})), bytes({0xC4, 0xE3}));
    EXPECT_EQ(StringEx::unicode2ansi(units({0x4F60, 0x1F600})), "");
}

TEST(GbkConverters, ResultCodesAndRoom) {
    uint32_t in[] = {0x4F60, 0x597D, 0};
    char out[8];

    // The filler makes it visible whether a terminator was written at out[4].
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(gb2312_wctomb(in, out, 8), 4);
    EXPECT_EQ(out[4], '\0');
    // The first pair leaves one of the three bytes, too few for the second.
    EXPECT_EQ(gb2312_wctomb(in, out, 3), CODEPAGE_E2BIG);  // second pair does not fit
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(gb2312_wctomb(in, out, 4), 4);  // exactly full: no terminator
    EXPECT_EQ(out[4], 'x');
    const uint32_t ascii[] = {'a', 'b', 'c', 0};
    EXPECT_EQ(gb2312_wctomb(ascii, out, 2), 2);  // single bytes stop when full
    const uint32_t latin[] = {'a', 0xE9, 0};
    // Unlike plain ASCII, which just stops at a full buffer, a pair that does not fit is an error:
    // 'a' leaves one byte and U+00E9 needs two.
    EXPECT_EQ(gb2312_wctomb(latin, out, 2), CODEPAGE_E2BIG);
    // Three ways to have no pair: an empty slot in an existing page (U+00C9), a code point beyond
    // the BMP, and a high byte without a page (0x06).
    const uint32_t bad[] = {0x4F60, 0xC9, 0};
    EXPECT_EQ(gb2312_wctomb(bad, out, 8), CODEPAGE_EILSEQ);
    const uint32_t astral[] = {0x1F600, 0};
    EXPECT_EQ(gb2312_wctomb(astral, out, 8), CODEPAGE_EILSEQ);
    const uint32_t noPage[] = {0x0600, 0};
    EXPECT_EQ(gb2312_wctomb(noPage, out, 8), CODEPAGE_EILSEQ);
    // A null source or a zero capacity gives 0, not an error code.
    EXPECT_EQ(gb2312_wctomb(nullptr, out, 8), 0);
    EXPECT_EQ(gb2312_wctomb(in, out, 0), 0);

    uint32_t u[4];
    // Filled with ones so that the zero expected in u[2] can only come from a written terminator.
    memset(u, 0xFF, sizeof(u));
    EXPECT_EQ(gb2312_mbtowc("\xC4\xE3\xBA\xC3", u, 4), 2);
    EXPECT_EQ(u[0], 0x4F60u);
    EXPECT_EQ(u[1], 0x597Du);
    EXPECT_EQ(u[2], 0u);
    EXPECT_EQ(gb2312_mbtowc("abcdef", u, 3), 3);  // capacity reached
    EXPECT_EQ(gb2312_mbtowc("", u, 3), 0);
    EXPECT_EQ(gb2312_mbtowc("a", u, 0), 0);
    EXPECT_EQ(gb2312_mbtowc("\xA2\xA0", u, 4), CODEPAGE_EILSEQ);

    // The sized wrappers refuse a destination whose quarter is below the count
    // and turn every failure into 0.
    EXPECT_EQ(unicode_to_gb18030(in, 2, out, 7), 0);
    // The size is in bytes and a quarter of it is compared with the source count: 8 / 4 = 2 is
    // enough for two units, while 7 / 4 = 1 is not, even though the output takes just 4 bytes.
    EXPECT_EQ(unicode_to_gb18030(in, 2, out, 8), 4);
    EXPECT_EQ(unicode_to_gb18030(bad, 2, out, 8), 0);
    // The same rule with four source bytes: 15 / 4 = 3 is refused and 16 / 4 = 4 accepted,
    // although two units are produced.
    EXPECT_EQ(unicode_from_gb18030("\xC4\xE3\xBA\xC3", 4, u, 15), 0);
    EXPECT_EQ(unicode_from_gb18030("\xC4\xE3\xBA\xC3", 4, u, 16), 2);
    EXPECT_EQ(unicode_from_gb18030("\x81\x20", 2, u, 16), 0);

    // The count bounds an unterminated source.
    std::unique_ptr<uint32_t[]> exact(new uint32_t[2]{0x4F60, 0x597D});
    EXPECT_EQ(unicode_to_gb18030(exact.get(), 2, out, 8), 4);
    std::unique_ptr<char[]> gbk(new char[2]{'\xC4', '\xE3'});
    EXPECT_EQ(unicode_from_gb18030(gbk.get(), 2, u, 16), 1);
    EXPECT_EQ(u[0], 0x4F60u);
}

// ---- UTF-8 ----

TEST(Utf8, RandomValidTextMatchesIconv) {
    Iconv toUtf8("UTF-8", "UCS-4LE");
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> lenDist(0, 64);
    std::uniform_int_distribution<int> planeDist(0, 9);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint32_t> cps;
        const int len = lenDist(rng);
        for (int i = 0; i < len; ++i) {
            uint32_t cp;
            do {
                // mostly BMP, some ASCII and astral characters
                const int plane = planeDist(rng);
                // Of the ten draws, 0 and 1 give ASCII, 2 to 7 the BMP, and 8 and 9 the range
                // 0x10000 to 0x10FFFF. Zero and surrogates are drawn again because they are not
                // valid text for this comparison; the lenient cases cover them.
                cp = plane < 2   ? rng() % 0x80
                     : plane < 8 ? rng() % 0x10000
                                 : 0x10000 + rng() % 0x100000;
            } while (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF));
            cps.push_back(cp);
        }
        const std::string ucs4(reinterpret_cast<const char*>(cps.data()), cps.size() * 4);
        std::string utf8;
        ASSERT_TRUE(toUtf8.convert(ucs4, utf8));

        EXPECT_EQ(StringEx::utf82unicode(utf8), ucs4);
        EXPECT_EQ(StringEx::string2unicode(utf8), ucs4);
        EXPECT_EQ(StringEx::unicode2utf8(ucs4), utf8);
        EXPECT_TRUE(StringEx::isUtf8String(utf8));
        const std::wstring wide = StringEx::utf82wstring(utf8);
        // Expects one wchar_t for each code point, which needs a 32-bit wchar_t as on Linux.
        EXPECT_EQ(wide, std::wstring(cps.begin(), cps.end()));
        EXPECT_EQ(StringEx::string2wstring(utf8), wide);

        // wstring2utf8 writes no four-byte sequences: astral units become '?'
        std::string expected;
        for (uint32_t cp : cps) {
            if (cp > 0xFFFF) {
                expected += '?';
            } else {
                std::string one;
                ASSERT_TRUE(toUtf8.convert(units({cp}), one));
                expected += one;
            }
        }
        EXPECT_EQ(StringEx::wstring2utf8(wide), expected);
        EXPECT_EQ(StringEx::wstring2string(wide), expected);
    }
}

// The two decoders treat bad input differently: a lone 0x80 becomes U+FFFD in utf82wstring but the
// unit 0x80 in utf82unicode.
TEST(Utf8, LenientDecodersAndEncoders) {
    struct WideCase {
        const char* what;
        std::string utf8;
        std::wstring wide;
    };
    // In the dropped-sequence case E4 opens a three-byte sequence, C3 abandons it without a
    // replacement character, and C3 A9 then decodes to U+00E9.
    const WideCase wideCases[] = {
        {"cut at end", "a\xE4\xBD", L"a\xFFFD"},
        {"lone continuation", "\x80", L"\xFFFD"},
        {"lead then ascii", "\xC3" "A", L"\xFFFD" L"A"},
        {"new lead drops sequence", "\xE4\xC3\xA9", L"\xE9"},
        {"F8", "\xF8", L"\xFFFD"},
        {"FF drops sequence", "\xE4\xFF" "a", L"\xFFFD" L"a"},
        {"overlong passes", "\xC0\x80", std::wstring(1, L'\0')},
        {"surrogate passes", "\xED\xA0\x80", std::wstring(1, static_cast<wchar_t>(0xD800))},
        {"NUL is a unit", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"empty", "", L""},
    };
    for (const WideCase& c : wideCases) EXPECT_EQ(StringEx::utf82wstring(c.utf8), c.wide) << c.what;

    EXPECT_EQ(StringEx::wstring2utf8(std::wstring(1, static_cast<wchar_t>(0x1F600))), "?");
    EXPECT_EQ(StringEx::wstring2utf8(L"\xE9"), "\xC3\xA9");
    // As a signed value -1 is below every range limit, so a signed comparison would take it for
    // ASCII.
    EXPECT_EQ(StringEx::wstring2utf8(std::wstring(1, static_cast<wchar_t>(-1))), "?");

    struct UnitCase {
        const char* what;
        std::string utf8;
        std::string ucs4;
    };
    // The followers are masked, not checked: C3 gives 3 << 6 = 0xC0 and 'A' (0x41) adds its low
    // six bits, 1, making 0xC1.
    const UnitCase unitCases[] = {
        {"stray continuation", "\x80", units({0x80})},
        {"overlong", "\xC0\xAF", units({0x2F})},
        {"F8 lead reads three more", "\xF8\x80\x80\x81", units({0x01})},
        {"no check of followers", "\xC3" "A", units({0xC1})},
        {"NUL", std::string("\0", 1), units({0})},
        {"cut at end", "a\xE4\xBD", units({'a', 0xE4, 0xBD})},
    };
    for (const UnitCase& c : unitCases) EXPECT_EQ(StringEx::utf82unicode(c.utf8), c.ucs4) << c.what;

    EXPECT_EQ(StringEx::unicode2utf8(units({0x10FFFF})), "\xF4\x8F\xBF\xBF");
    // A value above 0x10FFFF is left out and its neighbours stay, unlike wstring2utf8, which
    // writes a question mark.
    EXPECT_EQ(StringEx::unicode2utf8(units({'a', 0x110000, 'b'})), "ab");
    EXPECT_EQ(StringEx::unicode2utf8(units({0})), std::string("\0", 1));
    EXPECT_EQ(StringEx::unicode2utf8(units({0xD800})), "\xED\xA0\x80");
}

TEST(Utf8, ReadsNothingPastTheInput) {
    // exact-size heap copies, so a read past the end is caught
    const std::string cut[] = {"\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xE4", "\xE4\xBD", "\xC3"};
    for (const std::string& s : cut) {
        std::unique_ptr<char[]> src(new char[s.size()]);
        memcpy(src.get(), s.data(), s.size());
        uint32_t out[8];
        const uint64_t n = unicode_from_utf8(src.get(), s.size(), out, 8);
        ASSERT_EQ(n, s.size()) << hex(s);  // each byte alone
        // Without the cast a signed char such as 0xF0 would widen to 0xFFFFFFF0 and the comparison
        // would fail.
        EXPECT_EQ(out[0], static_cast<unsigned char>(s[0]));
    }
}

// The exported UTF-8 converters never write past the destination size.
TEST(Utf8, ExportedConvertersHonourTheDestinationSize) {
    const uint32_t cps[] = {'a', 0xE9, 0x4F60, 0x1F600};  // 1 + 2 + 3 + 4 bytes
    // Indexed by destination size. Size 5 still gives 3, because the third character needs bytes 4
    // to 6, and size 9 gives 6, because the last one needs four more.
    const int expectFor[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (int size = 0; size <= 11; ++size) {
        std::unique_ptr<char[]> dst(new char[size > 0 ? size : 1]);
        const int n = unicode_to_utf8(cps, 4, dst.get(), size);
        EXPECT_EQ(n, expectFor[size]) << size;  // whole sequences only
    }
    char big[16];
    ASSERT_EQ(unicode_to_utf8(cps, 4, big, sizeof(big)), 10);
    EXPECT_EQ(std::string(big, 10), "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80");

    const std::string text = "abcdef";
    for (uint64_t size = 0; size <= 7; ++size) {
        std::unique_ptr<uint32_t[]> dst(new uint32_t[size > 0 ? size : 1]);
        // The size here counts 32-bit units, not bytes as in unicode_from_gb18030, so the result
        // is the smaller of the size and the six letters.
        EXPECT_EQ(unicode_from_utf8(text.data(), text.size(), dst.get(), size),
                  std::min<uint64_t>(size, 6));
    }
    EXPECT_EQ(unicode_from_utf8(nullptr, 3, nullptr, 3), 0u);
}

TEST(Utf8, WellFormednessTest) {
    struct Case {
        std::string text;
        bool wellFormed;
    };
    // The test looks at how many continuation bytes follow a lead, so old five- and six-byte forms
    // pass, and FE and FF pass with four followers. A NUL ends the check, but one standing where a
    // follower is due makes the text ill-formed.
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9", true},
        {"\xC3", false},
        {"\x80", false},
        {"\xFE\x80\x80\x80\x80", true},
        {"\xFF\x80\x80\x80\x80", true},
        {"\xFC\x80\x80\x80\x80\x80", true},
        {"\xFC\x80\x80\x80\x80", false},
        {"\xF8\x80\x80\x80\x80", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xE4\xBD" "a", false},
        {"\xC0\x80", true},  // overlong forms are not looked at
        {std::string("a\0\x80", 3), true},  // bytes after a NUL are not looked at
        {std::string("\xC3\0\xA9", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(StringEx::isUtf8String(c.text), c.wellFormed) << hex(c.text);
}

TEST(StringExCodePage, CopiesAndConverString) {
    const std::string gbk = bytes({0xC4, 0xE3});
    const std::string utf8 = "\xE4\xBD\xA0";
    // Contains a byte with a GBK meaning, an invalid byte and a NUL, so any conversion or early
    // stop would change it.
    const std::string odd = bytes({0x80, 0xFF, 0x00, 0x41});
    for (auto op : {&StringEx::stdstring2string, &StringEx::string2stdstring,
                    &StringEx::utf82string, &StringEx::string2utf8})
        EXPECT_EQ(op(odd), odd);

    using E = CharsetEncoding;
    EXPECT_EQ(StringEx::converString(Public::Base::CharsetEncoding_GBK, gbk,
                                     Public::Base::CharsetEncoding_UTF8), utf8);
    EXPECT_EQ(StringEx::converString(Public::Base::CharsetEncoding_UTF8, utf8,
                                     Public::Base::CharsetEncoding_GBK), gbk);
    for (int from = 0; from <= 3; ++from) {
        for (int to = 0; to <= 3; ++to) {
            // Skips the two directions that really convert, tested above. The remaining 14
            // combinations, including equal encodings, must return the input untouched.
            if ((from == 2 && to == 1) || (from == 1 && to == 2)) continue;
            EXPECT_EQ(StringEx::converString(static_cast<E>(from), odd, static_cast<E>(to)), odd)
                << from << "->" << to;
        }
    }
}

TEST(LocaleConverters, FollowTheProcessLocale) {
    // The locale belongs to the whole process, and the expected bytes below hold only under UTF-8,
    // so the test stops here if this locale cannot be set.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const uint32_t cps[] = {'a', 0xE9, 0};
    char out[16];
    EXPECT_EQ(unicode_to_mbcs(cps, 2, out, sizeof(out)), 3);
    EXPECT_EQ(std::string(out, 3), "a\xC3\xA9");
    EXPECT_EQ(unicode_to_mbcs(cps, 2, out, 7), 0);  // a quarter of 7 is below 2

    uint32_t u[8];
    // The destination size is in bytes: 32 / 4 = 8 covers the three source bytes, which yield two
    // units.
    EXPECT_EQ(unicode_from_mbcs("a\xC3\xA9", 3, u, sizeof(u)), 2);
    EXPECT_EQ(u[1], 0xE9u);
    EXPECT_EQ(unicode_from_mbcs("\xFF", 1, u, sizeof(u)), 0);  // the C library refuses
    // Puts back the locale a C program starts with, so later tests are not affected. The checks
    // since the switch are non-fatal, so a failure among them still reaches this line.
    setlocale(LC_CTYPE, "C");
}
