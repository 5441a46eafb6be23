/*
 * Checks byte-string helpers in two ways: against independent references (libc, std::string and a
 * Python script) and against edge cases worked out by hand. The random tests build texts from a
 * small alphabet with fixed seeds, then compare results pair by pair. Cases travel to Python as
 * hex, one line each, and the replies are read back in the same order, so writer and reader must
 * walk the same list. The hand-written tests pin exact return values for NUL bytes, null pointers,
 * empty arguments and short buffers. Tests share the small helpers at the top but no data, so they
 * can run in any order.
 */
#include "Base/StringEx.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Public::Base::Function;
using Public::Base::StringEx;
using TestSupport::hexOf;

namespace {

// The explicit length keeps embedded NULs; building a std::string from the bare literal would stop
// at the first one.
std::string bytes(const char* data, size_t len) { return std::string(data, len); }

// Reduces a comparison result to -1, 0 or 1, because libc promises only the sign of its results,
// not their size.
int sign(int v) { return (v > 0) - (v < 0); }

// Random texts over a small alphabet so that matches are frequent; NULs,
// high bytes and both letter cases are in it.
std::string randomText(std::mt19937& rng, size_t maxLen, bool withNul = true) {
    static const char alphabet[] = {'a', 'A', 'b', 'B', ',', '\0', '\xff', '\xc3', 'z', '\x80'};
    const size_t alphabetSize = withNul ? sizeof(alphabet) : sizeof(alphabet) - 1;
    std::uniform_int_distribution<size_t> lenDist(0, maxLen);
    // Both bounds of the distribution are inclusive, hence the minus one to stay inside the array.
    std::uniform_int_distribution<size_t> pick(0, alphabetSize - 1);
    std::string text(lenDist(rng), ' ');
    for (char& c : text) {
        // Draws again while a forbidden NUL comes up; the loop ends because the other letters stay
        // available.
        do {
            c = alphabet[pick(rng)];
        } while (!withNul && c == '\0');
    }
    return text;
}

}  // namespace

TEST(StringEx, SearchMatchesStdFindAndPythonOverRandomBytes) {
    // The fixed seed repeats the same cases on each run, so a failure can be reproduced.
    std::mt19937 rng(20240604);
    struct Case {
        std::string text, needle, to;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 600; ++i) {
        // A maximum length of 0 forces an empty needle in every fifth case. Braces evaluate their
        // items left to right, which keeps the order of the random draws fixed.
        cases.push_back({randomText(rng, 40), randomText(rng, i % 5 == 0 ? 0 : 3), randomText(rng, 3)});
    }

    TestSupport::TempDir dir;
    std::string input;
    for (const Case& c : cases) {
        // Hex contains no blanks, so a space can separate the fields whatever the bytes are. An
        // empty text leaves an empty field, which Python's split(' ') keeps, and fromhex skips the
        // newline after the last one.
        input += hexOf(c.text) + " " + hexOf(c.needle) + " " + hexOf(c.to) + "\n";
    }
    TestSupport::writeFile(dir.file("cases"), input);

    // bytes.lower() folds ASCII letters only, as StringEx does.
    const std::string program = R"PY(
import sys
for line in open(sys.argv[1]):
    t, n, to = (bytes.fromhex(x) for x in line.split(' '))
    found = t.lower().find(n.lower())
    last = t.lower().rfind(n.lower())
    if n:
        pieces = ','.join(p.hex() for p in t.split(n) if p) or '-'
        replaced = t.replace(n, to).hex() or '-'
    else:
        pieces = replaced = '-'
    print(found, last, pieces, replaced, t.hex() or '-')
)PY";
    // The script prints '-' for an empty result, because >> skips blanks and an empty field would
    // shift the ones after it.
    std::istringstream out(TestSupport::runPython(program, {dir.file("cases")}));

    for (const Case& c : cases) {
        SCOPED_TRACE("text " + hexOf(c.text) + " needle " + hexOf(c.needle));
        long found = 0, last = 0;
        std::string pieces, replaced, hex;
        // Stops at the first missing or malformed reply; going on would compare the remaining
        // cases with values that were never read.
        ASSERT_TRUE(static_cast<bool>(out >> found >> last >> pieces >> replaced >> hex));

        const size_t stdFind = c.text.find(c.needle);
        const size_t stdRfind = c.text.rfind(c.needle);
        // npos is the largest size_t, so "not found" is mapped to -1 explicitly before comparing.
        EXPECT_EQ(StringEx::indexOf(c.text, c.needle), stdFind == std::string::npos ? -1 : (int64_t)stdFind);
        EXPECT_EQ(StringEx::lastIndexOf(c.text, c.needle), stdRfind == std::string::npos ? -1 : (int64_t)stdRfind);
        EXPECT_EQ(StringEx::indexOf(c.text.data(), c.text.size(), c.needle),
                  StringEx::indexOf(c.text, c.needle));

        EXPECT_EQ(StringEx::indexOfByCase(c.text, c.needle), found);
        // The backward case-insensitive search reports the offset just past the match, whereas
        // rfind gives its start. A two-byte needle last found at 4 therefore gives 6.
        EXPECT_EQ(StringEx::lastIndexOfByCase(c.text, c.needle),
                  last < 0 ? -1 : last + (int64_t)c.needle.size());

        EXPECT_EQ(hexOf(StringEx::BinToHex(c.text, false)), hexOf(hex == "-" ? "" : hex));
        // The round trip goes through upper-case digits, while the check above covers the
        // lower-case ones.
        EXPECT_EQ(StringEx::HexToBin(StringEx::BinToHex(c.text, true)), c.text);

        // Python's split rejects an empty separator and its replace inserts text between bytes, so
        // it can't serve as the reference here. SplitReplaceConcatEdgeCases fixes the results for
        // empty arguments.
        if (c.needle.empty()) {
            continue;
        }
        std::string ours;
        for (const std::string& piece : StringEx::split(c.text, c.needle)) {
            // An empty string marks the first piece. That works only because split leaves out
            // empty pieces, so the first hex text added is never empty.
            ours += (ours.empty() ? "" : ",") + hexOf(piece);
        }
        EXPECT_EQ(ours.empty() ? "-" : ours, pieces);
        const std::vector<std::string> asVector = StringEx::split(c.text.data(), c.text.size(), c.needle);
        const std::list<std::string> asList = StringEx::splitList(c.text, c.needle);
        // The pointer-and-length overload and the list variant must yield the same pieces in the
        // same order.
        EXPECT_EQ(std::vector<std::string>(asList.begin(), asList.end()), asVector);

        const std::string ourReplace = hexOf(StringEx::replace(c.text, c.needle, c.to));
        EXPECT_EQ(ourReplace.empty() ? "-" : ourReplace, replaced);
    }
}

TEST(StringEx, CaseInsensitiveComparisonAgreesWithLibc) {
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        // libc stops at a NUL, so these texts have none.
        const std::string l = randomText(rng, 6, false);
        // Two random texts are seldom equal, so every third pair is a text and its upper-case
        // copy, which must compare equal.
        const std::string r = i % 3 == 0 ? StringEx::toupper(l) : randomText(rng, 6, false);
        SCOPED_TRACE(hexOf(l) + " vs " + hexOf(r));
        EXPECT_EQ(sign(StringEx::memcasecmp(l, r)), sign(::strcasecmp(l.c_str(), r.c_str())));
        EXPECT_EQ(sign(StringEx::strcasecmp(l, r)), sign(::strcasecmp(l.c_str(), r.c_str())));
        EXPECT_EQ(StringEx::iequals(l, r), ::strcasecmp(l.c_str(), r.c_str()) == 0);
        // With the shorter length as limit neither side runs out early; ComparisonEdgeCases covers
        // limits beyond a side's length.
        const size_t n = std::min(l.size(), r.size());
        EXPECT_EQ(sign(StringEx::strncasecmp(l, r, n)), sign(::strncasecmp(l.c_str(), r.c_str(), n)));
    }
}

// Every pair of bytes, alone and behind an equal prefix of the other case:
// the result is the difference of the bytes folded as the C locale folds
// them ('A'..'Z' only), whatever the byte.
TEST(StringEx, CaseInsensitiveComparisonOfEveryBytePair) {
    auto folded = [](int b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string l(1, static_cast<char>(a));
            const std::string r(1, static_cast<char>(b));
            // The exact difference is expected here, not just its sign: 'A' against 'z' gives 97 -
            // 122 = -25.
            const int expected = folded(a) - folded(b);
            ASSERT_EQ(StringEx::memcasecmp(l, r), expected) << a << " vs " << b;
            ASSERT_EQ(StringEx::iequals(l, r), expected == 0) << a << " vs " << b;
            ASSERT_EQ(StringEx::iequals("xY" + l, "Xy" + r), expected == 0) << a << " vs " << b;
            // Prefix and suffix fold to equal text, so the middle byte alone must decide the
            // result, and the equal tail must not hide it.
            ASSERT_EQ(StringEx::memcasecmp("Qz" + l + "a", "qZ" + r + "A"), expected) << a << " vs " << b;
            // libc would take a NUL byte for the end of the string, so those pairs rest on the
            // checks above.
            if (a != 0 && b != 0) {
                ASSERT_EQ(sign(expected), sign(::strcasecmp(l.c_str(), r.c_str()))) << a << " vs " << b;
            }
        }
        const char c = static_cast<char>(a);
        // Where char is signed, bytes from 0x80 up would read as negative and never match the
        // 0..255 values of folded().
        ASSERT_EQ(static_cast<unsigned char>(StringEx::ascii_tolower(c)), folded(a)) << a;
        ASSERT_EQ(static_cast<unsigned char>(StringEx::ascii_toupper(c)), a >= 'a' && a <= 'z' ? a - 32 : a) << a;
    }
    EXPECT_FALSE(StringEx::iequals("ab", 2, "abc", 3)) << "a longer side never equals";
    EXPECT_FALSE(StringEx::iequals("abc", 3, "ab", 2));
}

TEST(StringEx, SearchEdgeCases) {
    const std::string abcabc = "abcabc";
    EXPECT_EQ(StringEx::indexOf(abcabc, "bc"), 1);
    EXPECT_EQ(StringEx::lastIndexOf(abcabc, "bc"), 4);
    EXPECT_EQ(StringEx::indexOfByCase("ABCabc", "bc"), 1);
    EXPECT_EQ(StringEx::lastIndexOfByCase(abcabc, "BC"), 6) << "the end of the match, not its start";

    // The needle begins with the whole text and is one byte longer, so a search without a length
    // check would read past the end.
    const std::string longer = "abcabcx";
    EXPECT_EQ(StringEx::indexOf(abcabc, longer), -1);
    EXPECT_EQ(StringEx::lastIndexOf(abcabc, longer), -1);
    EXPECT_EQ(StringEx::indexOfByCase(abcabc, longer), -1);
    EXPECT_EQ(StringEx::lastIndexOfByCase(abcabc, longer), -1);

    // An empty needle matches at the nearest end: offset 0 going forward, and the text's size
    // going backward.
    EXPECT_EQ(StringEx::indexOf(abcabc, ""), 0);
    EXPECT_EQ(StringEx::indexOfByCase(abcabc, ""), 0);
    EXPECT_EQ(StringEx::lastIndexOf(abcabc, ""), 6);
    EXPECT_EQ(StringEx::lastIndexOfByCase(abcabc, ""), 6);
    EXPECT_EQ(StringEx::indexOf("", ""), 0);
    EXPECT_EQ(StringEx::lastIndexOf("", ""), 0);

    // Bytes after a NUL in the needle count: "a\0b" is not in "a\0c".
    const std::string text = bytes("xa\0c", 4);
    const std::string needle = bytes("a\0b", 3);
    EXPECT_EQ(StringEx::indexOf(text, needle), -1);
    EXPECT_EQ(StringEx::lastIndexOf(text, needle), -1);
    // The match runs across the NUL, from offset 1 to the end of the four bytes.
    EXPECT_EQ(StringEx::indexOf(text, bytes("a\0c", 3)), 1);
    EXPECT_EQ(StringEx::indexOfByCase(bytes("xA\0C", 4), bytes("a\0c", 3)), 1);
    EXPECT_EQ(StringEx::indexOfByCase(text, needle), -1);
}

TEST(StringEx, ComparisonEdgeCases) {
    // Both letters fold to lower case first: 97 - 99 = -2.
    EXPECT_EQ(StringEx::memcasecmp("a", 1, "C", 1), -2);
    EXPECT_EQ(StringEx::memcasecmp("ab", 2, "AB", 2), 0);
    // When one side is a prefix of the other, length decides and the result is exactly -1 or 1.
    EXPECT_EQ(StringEx::memcasecmp("ab", 2, "abc", 3), -1);
    EXPECT_EQ(StringEx::memcasecmp("abc", 3, "ab", 2), 1);
    // 255 - 97 = 158; signed bytes would give -1 - 97 = -98 and reverse the order.
    EXPECT_EQ(StringEx::memcasecmp("\xff", 1, "a", 1), 0xff - 'a') << "bytes compare unsigned";
    // A null pointer of length 0 orders like an empty text: before anything longer, and equal to
    // another null.
    EXPECT_EQ(StringEx::memcasecmp(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(StringEx::memcasecmp("a", 1, nullptr, 0), 1);
    EXPECT_EQ(StringEx::memcasecmp(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(StringEx::strcasecmp(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(StringEx::memcasecmp(bytes("a\0B", 3), bytes("A\0b", 3)), 0);

    // Unlike the ordering functions, equality tells null from empty: null equals only null, even
    // when both lengths are 0.
    EXPECT_FALSE(StringEx::iequals(nullptr, 0, "", 0));
    EXPECT_FALSE(StringEx::iequals("", 0, nullptr, 0));
    EXPECT_TRUE(StringEx::iequals(nullptr, 0, nullptr, 0));
    EXPECT_TRUE(StringEx::iequals("TRUE", "true"));
    EXPECT_FALSE(StringEx::iequals("true", "true "));
    // Only the first four bytes count, so the trailing 'x' is outside the comparison.
    EXPECT_TRUE(StringEx::iequals("tRuEx", 4, std::string("TRUE")));

    EXPECT_EQ(StringEx::strncasecmp("zz", 2, "a", 1, 3), -1) << "a short left side wins over everything";
    // The left side fills the limit of 3 and the right does not. The result is 1, not 'z' - 'a' =
    // 25, so length is judged before content.
    EXPECT_EQ(StringEx::strncasecmp("zzz", 3, "aa", 2, 3), 1);
    EXPECT_EQ(StringEx::strncasecmp("ABCx", 4, "abcy", 4, 3), 0);
    EXPECT_EQ(StringEx::strncasecmp("abd", "ABC", 3), 1);
}

TEST(StringEx, SplitReplaceConcatEdgeCases) {
    typedef std::vector<std::string> Pieces;
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(StringEx::split("a,,b,", ","), (Pieces{"a", "b"}));
    EXPECT_EQ(StringEx::split(",,", ","), Pieces{});
    EXPECT_EQ(StringEx::split("", ","), Pieces{});
    EXPECT_EQ(StringEx::split(nullptr, 0, ","), Pieces{});
    EXPECT_EQ(StringEx::split("abc", ","), Pieces{"abc"});
    // Separators are taken from the left: after "b" the first two dashes match, and the third
    // starts the last piece.
    EXPECT_EQ(StringEx::split("a--b---c", "--"), (Pieces{"a", "b", "-c"}));
    EXPECT_EQ(StringEx::split(bytes("a\0b\0", 4), std::string(1, '\0')), (Pieces{"a", "b"}));
    // An empty separator has no pieces to find: the text comes back whole.
    EXPECT_EQ(StringEx::split("a,b", ""), Pieces{"a,b"});
    EXPECT_EQ(StringEx::splitList("a,b", "").size(), 1u);
    EXPECT_EQ(StringEx::splitList("x,y,", ","), (std::list<std::string>{"x", "y"}));

    // Matches don't overlap: the first two letters become "b" and the single "a" left over is
    // copied.
    EXPECT_EQ(StringEx::replace("aaa", "aa", "b"), "ba");
    EXPECT_EQ(StringEx::replace("xaa", "aa", "b"), "xb");
    EXPECT_EQ(StringEx::replace(bytes("a-b\0c", 5), "-", "+"), bytes("a+b\0c", 5));
    EXPECT_EQ(StringEx::replace("", "a", "b"), "");
    // An empty search text changes nothing, so no "x" is inserted between the letters.
    EXPECT_EQ(StringEx::replace("abc", "", "x"), "abc");
    EXPECT_EQ(StringEx::replace("a_b c", "_", "-"), "a-b c");
    EXPECT_EQ(StringEx::replace("ab", "abc", "x"), "ab");

    EXPECT_EQ(StringEx::concat({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(StringEx::concat({"a"}, ","), "a");
    EXPECT_EQ(StringEx::concat({}, ","), "");
    // Joining keeps empty items, whereas split drops them, so the two are not exact inverses.
    EXPECT_EQ(StringEx::concat({"", ""}, ","), ",");
}

TEST(StringEx, HexEdgeCases) {
    EXPECT_EQ(StringEx::HexToBin("0a1F"), bytes("\x0a\x1f", 2));
    // An odd number of digits yields an empty result, the same as empty input, so a caller can't
    // tell the two apart from the result.
    EXPECT_EQ(StringEx::HexToBin("abc"), "");
    EXPECT_EQ(StringEx::HexToBin("zz"), "");
    EXPECT_EQ(StringEx::HexToBin("00zz"), "") << "a bad pair abandons the whole result";
    EXPECT_EQ(StringEx::HexToBin(""), "");
    EXPECT_EQ(StringEx::BinToHex("\xab", true), "AB");
    EXPECT_EQ(StringEx::BinToHex("\xab", false), "ab");
    EXPECT_EQ(StringEx::BinToHex(bytes("\0\x10", 2), true), "0010");

    // There is no error value: 'g' gives 0 just as '0' does, so callers must check the digit
    // themselves. The results for the last three bytes match (byte - 55) & 15: ':' is 58 and gives
    // 3, 255 gives 200 & 15 = 8.
    const struct {
        char in;
        int out;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', 0}, {':', 3}, {'\xff', 8}};
    for (const auto& d : digits) {
        EXPECT_EQ(StringEx::hex_digit_to_int(d.in), d.out) << "byte " << (int)(unsigned char)d.in;
    }
}

TEST(StringEx, ClassificationAndCase) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        SCOPED_TRACE(b);
        const bool upper = b >= 'A' && b <= 'Z';
        const bool lower = b >= 'a' && b <= 'z';
        const bool digit = b >= '0' && b <= '9';
        EXPECT_EQ(StringEx::ascii_isupper(c), upper);
        EXPECT_EQ(StringEx::ascii_islower(c), lower);
        EXPECT_EQ(StringEx::ascii_isdigit(c), digit);
        EXPECT_EQ(StringEx::ascii_isalnum(c), upper || lower || digit);
        // The range 0x09 to 0x0d covers tab, line feed, vertical tab, form feed and carriage
        // return.
        EXPECT_EQ(StringEx::ascii_isspace(c), (b >= 0x09 && b <= 0x0d) || b == ' ');
        EXPECT_EQ(StringEx::ascii_tolower(c), upper ? static_cast<char>(b + 32) : c);
        EXPECT_EQ(StringEx::ascii_toupper(c), lower ? static_cast<char>(b - 32) : c);
        EXPECT_EQ(StringEx::tolower(c), StringEx::ascii_tolower(c));
        EXPECT_EQ(StringEx::toupper(c), StringEx::ascii_toupper(c));
    }
    // The two bytes after the NUL form one accented capital in UTF-8; they stay as they are
    // because only ASCII letters change case.
    EXPECT_EQ(StringEx::tolower(bytes("AbC\0\xc3\x89Z", 7)), bytes("abc\0\xc3\x89z", 7));
    EXPECT_EQ(StringEx::toupper("s3-Bucket.mkv"), "S3-BUCKET.MKV");

    EXPECT_FALSE(StringEx::isnum(""));
    // Null is refused although the length says 3, so the pointer must be checked before any byte
    // is read.
    EXPECT_FALSE(StringEx::isnum(nullptr, 3));
    EXPECT_TRUE(StringEx::isnum("0123"));
    EXPECT_FALSE(StringEx::isnum("12a"));
    // A NUL within the given length counts as a non-digit, not as the end of the text.
    EXPECT_FALSE(StringEx::isnum(bytes("1\0", 2)));
    EXPECT_TRUE(StringEx::isnum("12a", 2));
}

TEST(StringEx, Containment) {
    EXPECT_FALSE(StringEx::containsChinese("plain ascii ~\x7f"));
    EXPECT_TRUE(StringEx::containsChinese("x\xe4\xb8\xad"));
    // A lone 0x80 is enough while 0x7f is not, so the answer depends on byte values and not on
    // decoded characters.
    EXPECT_TRUE(StringEx::containsChinese("\x80"));

    // Empty text contains nothing, not even an empty needle, while a non-empty text does contain
    // it.
    EXPECT_FALSE(StringEx::containsEach("", {""}));
    EXPECT_TRUE(StringEx::containsEach("abc", {""}));
    // One matching entry is enough, and an empty list gives false.
    EXPECT_TRUE(StringEx::containsEach("video.mkv", {".avi", ".mkv"}));
    EXPECT_FALSE(StringEx::containsEach("video.mk", {".mkv"}));
    EXPECT_TRUE(StringEx::containsEach(bytes("a\0b", 3), {bytes("\0b", 2)}));
    EXPECT_FALSE(StringEx::containsEach("abc", {}));

    // The second argument is a set of single characters: "/_" as a whole does not occur in "a_b",
    // but '_' does.
    EXPECT_TRUE(StringEx::containsEachEx("a_b", "/_"));
    EXPECT_FALSE(StringEx::containsEachEx("ab", "/_"));
    EXPECT_FALSE(StringEx::containsEachEx("", "a"));
    EXPECT_FALSE(StringEx::containsEachEx("a", ""));
}

TEST(StringEx, TrimBySetAndPredicate) {
    const std::set<char> blanks = {' ', '\t', '\0'};
    // The count of 11 includes both NULs, which the set above treats as blanks; the blank between
    // "ab" and "c" must survive trimming.
    std::string s = bytes(" \t\0 ab c\0 \t", 11);
    std::string left = s, right = s, both = s;
    StringEx::ltrim(left, blanks);
    StringEx::rtrim(right, blanks);
    StringEx::trim(both, blanks);
    EXPECT_EQ(left, bytes("ab c\0 \t", 7));
    EXPECT_EQ(right, bytes(" \t\0 ab c", 8));
    EXPECT_EQ(both, "ab c");
    EXPECT_EQ(StringEx::ltrim_copy(s, blanks), left);
    EXPECT_EQ(StringEx::rtrim_copy(s, blanks), right);
    EXPECT_EQ(StringEx::trim_copy(s, blanks), both);

    std::string all = "abcabc";
    StringEx::trim(all, {'a', 'b', 'c'});
    EXPECT_EQ(all, "");
    EXPECT_EQ(StringEx::trim_copy("", blanks), "");
    // With an empty set no character qualifies, so the text stays whole.
    EXPECT_EQ(StringEx::trim_copy("xyz", {}), "xyz");

    // The predicate sees bytes in order and nothing past the stopping byte.
    std::string seen;
    // Capturing by reference lets copies of the wrapped lambda record into the same string.
    Function<bool(char)> digitsOnly = [&seen](char c) {
        seen += c;
        return c >= '0' && c <= '9';
    };
    std::string text = "12ab34";
    StringEx::ltrim_if(text, digitsOnly);
    EXPECT_EQ(text, "ab34");
    EXPECT_EQ(seen, "12a");
    seen.clear();
    // Trimming from the right asks about '4', then '3', and stops at 'b', so the record reads
    // backward.
    StringEx::rtrim_if(text, digitsOnly);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(seen, "43b");
    seen.clear();
    EXPECT_EQ(StringEx::trim_copy_if("1x2", digitsOnly), "x");
    EXPECT_EQ(seen, "1x2x") << "left trim, then right trim of its result";
    EXPECT_EQ(StringEx::ltrim_copy_if("12", digitsOnly), "");
    EXPECT_EQ(StringEx::rtrim_copy_if("a1", digitsOnly), "a");
    std::string inPlace = "9a9";
    StringEx::trim_if(inPlace, digitsOnly);
    EXPECT_EQ(inPlace, "a");

    // A Function holding no callable must leave the text alone instead of being called.
    Function<bool(char)> none;
    std::string kept = "  x  ";
    StringEx::ltrim_if(kept, none);
    StringEx::trim_if(kept, none);
    EXPECT_EQ(kept, "  x  ");
}

TEST(StringEx, Simplified) {
    std::string text = " \t a \r\n b\t ";
    StringEx::simplified(text);
    // The ends are trimmed, then CR and LF vanish from the middle; the spaces on either side of
    // them stay, hence two in a row.
    EXPECT_EQ(text, "a  b");
    EXPECT_EQ(StringEx::simplified_copy(""), "");
    EXPECT_EQ(StringEx::simplified_copy("\r\n\t "), "");
    // Removed characters are not replaced by a space, so neighbouring words run together.
    EXPECT_EQ(StringEx::simplified_copy("a\tb\nc"), "abc");
    EXPECT_EQ(StringEx::simplified_copy("a \x0b b"), "a \x0b b") << "only CR, LF and tab are removed inside";
}

TEST(StringEx, BoundedCopies) {
    // Exactly sized heap buffers, so ASan sees any write past the end.
    std::unique_ptr<char[]> dst(new char[4]);
    // One of the four bytes is kept for the NUL, so three letters fit, and the return value is
    // that count.
    EXPECT_EQ(StringEx::strncpy(dst.get(), 4, "abcdef", 6), 3u);
    EXPECT_STREQ(dst.get(), "abc");
    EXPECT_EQ(StringEx::strncpy(dst.get(), 4, "ab", 2), 2u);
    EXPECT_STREQ(dst.get(), "ab");
    EXPECT_EQ(StringEx::strncpy(dst.get(), 1, "ab", 2), 0u);
    EXPECT_EQ(dst[0], '\0');

    std::unique_ptr<char[]> big(new char[10]);
    // The filler shows how far writing goes: five bytes for the requested count and one NUL, so
    // the byte at index 6 must still be 'x'.
    std::memset(big.get(), 'x', 10);
    EXPECT_EQ(StringEx::strncpy(big.get(), 10, "ab\0cd", 5), 5u) << "stops at the source's NUL, pads with NULs";
    EXPECT_EQ(std::string(big.get(), 7), bytes("ab\0\0\0\0x", 7));

    std::unique_ptr<char[]> cat(new char[6]);
    std::strcpy(cat.get(), "ab");
    // The size is that of the whole buffer: 6 minus 2 bytes in use minus 1 for the NUL leaves room
    // for 3.
    EXPECT_EQ(StringEx::strncat(cat.get(), 6, "xyz12", 5), 3u);
    EXPECT_STREQ(cat.get(), "abxyz");
    EXPECT_EQ(StringEx::strncat(cat.get(), 6, "q", 1), 0u) << "full";
    EXPECT_STREQ(cat.get(), "abxyz");

    std::unique_ptr<char[]> room(new char[10]);
    std::strcpy(room.get(), "ab");
    // Room is 10 - 2 - 1 = 7, so the full count of 4 is returned although copying ends at the NUL
    // after "x".
    EXPECT_EQ(StringEx::strncat(room.get(), 10, "x\0yz", 4), 4u) << "the room allowed, not the count appended";
    EXPECT_STREQ(room.get(), "abx");

    // A destination without a NUL is not read past its size.
    std::unique_ptr<char[]> unterminated(new char[4]);
    std::memcpy(unterminated.get(), "abcd", 4);
    EXPECT_EQ(StringEx::strncat(unterminated.get(), 4, "x", 1), 0u);
    // Nothing is appended, yet the last byte is overwritten with a NUL, so 'd' is lost and the
    // buffer ends up terminated.
    EXPECT_EQ(std::string(unterminated.get(), 4), bytes("abc\0", 4));
}
