// ctest-labels: threaded
#include "Base/RegEx.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

using Public::Base::RegEx;
using Public::Base::RegExType;
using Public::Base::RegExType_InCase;
using Public::Base::RegExType_Normal;

namespace {

// One comparison with Python. Pattern and text are UTF-8 and travel as command line arguments, so
// neither can hold a zero byte.
struct Case {
    const char* pattern;
    const char* text;
    RegExType type;
};

// Patterns whose meaning is the same in ECMAScript (with the C locale's
// ASCII-only classes and case folding) and in Python's re with re.ASCII.
const Case kCases[] = {
    {"abc", "abc", RegExType_Normal},
    {"abc", "ABC", RegExType_Normal},
    {"abc", "ABC", RegExType_InCase},
    {"AbC", "xaBcx", RegExType_InCase},
    {"a.c", "a\xC3\xA9" "c", RegExType_Normal},            // one dot, one code point
    {"a..c", "a\xC3\xA9" "c", RegExType_Normal},
    {"\xC3\xA9+", "a\xC3\xA9\xC3\xA9" "b", RegExType_Normal},
    {"\xE4\xB8\xAD.\xE6\x96\x87", "x\xE4\xB8\xAD" "a\xE6\x96\x87", RegExType_Normal},
    {"\xC3\xA9", "\xC3\x89", RegExType_InCase},             // case folding is ASCII only
    {"b", "abc", RegExType_Normal},
    {"(\\d+)-(\\d+)", "12-34", RegExType_Normal},
    {"(\\d+)-(\\d+)", "x12-34", RegExType_Normal},
    {"(\\d+)-(\\d+)", "12_34", RegExType_Normal},
    {"(a)?(b)", "b", RegExType_Normal},
    {"(a)?(b)", "xb", RegExType_Normal},
    {"(x)|(y)", "zy", RegExType_Normal},
    {"(ABC)", "abc", RegExType_InCase},                     // every sub-match equals the text
    {"a(bc)", "xABC", RegExType_InCase},
    {"(a|ab)(c|bcd)(d*)", "abcd", RegExType_Normal},        // leftmost alternative wins
    {"a+?", "aaa", RegExType_Normal},
    {"<(.+?)>", "<a><b>", RegExType_Normal},
    {"<(.+)>", "<a><b>", RegExType_Normal},
    {"a{2,3}", "aaaa", RegExType_Normal},
    {"a{2}", "aa", RegExType_Normal},
    {"(?:ab)+(c)?", "ababx", RegExType_Normal},
    {"foo(?=bar)", "foobaz foobar", RegExType_Normal},
    {"foo(?!bar)\\w*", "foobar foobaz", RegExType_Normal},
    {"(a+)b\\1", "aabaa", RegExType_Normal},
    {"(a+)b\\1", "xaaba", RegExType_Normal},
    {"^ab", "ab ab", RegExType_Normal},
    {"ab$", "abab", RegExType_Normal},
    {"\\bfoo\\b", "a foo b", RegExType_Normal},
    {"\\bfoo\\b", "afoob", RegExType_Normal},
    {"[a-c]+", "xxbcay", RegExType_Normal},
    {"[^x]+", "xxbcay", RegExType_Normal},
    {"[A-C]+", "xxbcay", RegExType_InCase},
    {"\\s+(\\S+)", "one  two", RegExType_Normal},
    {"\\w+", "\xC3\xA9t\xC3\xA9", RegExType_Normal},        // \w is ASCII only
    {"x*", "abc", RegExType_Normal},                        // empty match at the start
    {"", "", RegExType_Normal},
    {"", "a", RegExType_Normal},
    {"a|", "b", RegExType_Normal},
    {"a(.)b", "a\xF0\x9F\x98\x80" "b", RegExType_Normal},   // above U+FFFF comes back as "?"
    {"(.)\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x80", RegExType_Normal},
    {"/api/(v\\d)/(\\w+)", "/API/V1/users", RegExType_InCase},
    {"/api/(v\\d)/(\\w+)", "/API/V1/users", RegExType_Normal},
    {"/files/(.*)", "/files/a/b/c.txt", RegExType_InCase},
    {"logFile_\\d{4}-\\d\\d-\\d\\d_\\d{6}_\\d{2,}_\\d+\\.log", "logFile_2024-01-02_030405_01_77.log", RegExType_Normal},
    {".*\\.(jpg|png)", "photo.PNG", RegExType_InCase},
    {".*\\.(jpg|png)", "photo.PNG", RegExType_Normal},
};

// For each case prints: fullmatch (0/1), search (0/1), then the sub-match texts
// in hex ("-" for empty) with the exclusions RegEx applies.
const char* kPythonProgram = R"PY(
import os, re, sys
args = [os.fsencode(a).decode("utf-8") for a in sys.argv[1:]]
for i in range(0, len(args), 3):
    pattern, text, icase = args[i], args[i + 1], args[i + 2]
    flags = re.ASCII | (re.IGNORECASE if icase == "1" else 0)
    r = re.compile(pattern, flags)
    m = r.search(text)
    out = [str(int(r.fullmatch(text) is not None)), str(int(m is not None))]
    if m:
        for g in [m.group(0)] + list(m.groups()):
            g = "".join("?" if ord(c) > 0xFFFF else c for c in (g or ""))
            if g.encode().lower() == text.encode().lower():  # ASCII-only folding
                continue
            out.append(g.encode().hex() or "-")
    print(" ".join(out))
)PY";

// "-" stands for the empty text.
std::string fromHex(const std::string& hex)
{
    // An empty sub-match needs a visible mark because the fields are split at blanks, where an
    // empty one would vanish and shift the rest.
    return hex == "-" ? std::string() : TestSupport::fromHex(hex);
}

}  // namespace

// One Python run handles the whole table: three arguments go in per case and one line comes back,
// in table order. The second loop walks the table again in step with those lines, so both loops
// must keep the same order.
TEST(RegEx, AgreesWithPythonRe)
{
    std::vector<std::string> args;
    for (const Case& c : kCases) {
        args.push_back(c.pattern);
        args.push_back(c.text);
        args.push_back(c.type == RegExType_InCase ? "1" : "0");
    }
    std::istringstream lines(TestSupport::runPython(kPythonProgram, args));

    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "' type " + std::to_string(c.type));
        std::string line;
        // Stops the test when Python printed too few lines, since later cases would have nothing
        // to compare with.
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        int fullmatch = -1, found = -1;
        fields >> fullmatch >> found;
        std::vector<std::string> expected;
        // For "(\d+)-(\d+)" on "x12-34" the line is "0 1 31322d3334 3132 3334": no full match, a
        // hit, then the whole match and two groups. For "(a)?(b)" on "b" it is "1 1 -": the unused
        // group stays as empty text, while the whole match and the second group equal the text and
        // are dropped.
        for (std::string hex; fields >> hex;)
            expected.push_back(fromHex(hex));

        RegEx regex(c.pattern, c.type);
        EXPECT_EQ(RegEx::regex_match(c.text, regex), fullmatch == 1);
        std::vector<std::string> subMatches;
        EXPECT_EQ(RegEx::regex_search(c.text, regex, subMatches), found == 1);
        // Checked without a match too: both lists must then be empty.
        EXPECT_EQ(subMatches, expected);
    }
}

// The vector is never cleared by a search, so a caller who reuses one gets the old entries first.
TEST(RegEx, SearchAppendsAndLeavesVectorAloneWithoutMatch)
{
    RegEx regex("(\\d+)-(\\d+)", RegExType_Normal);
    std::vector<std::string> subMatches{"kept"};

    EXPECT_FALSE(RegEx::regex_search("no digits", regex, subMatches));
    EXPECT_EQ(subMatches, std::vector<std::string>({"kept"}));

    // The whole match equals the text here and is left out, so two entries are added. With
    // "x12-34" below it differs from the text and comes first, which makes three.
    EXPECT_TRUE(RegEx::regex_search("12-34", regex, subMatches));
    EXPECT_EQ(subMatches, std::vector<std::string>({"kept", "12", "34"}));

    EXPECT_TRUE(RegEx::regex_search("x12-34", regex, subMatches));
    EXPECT_EQ(subMatches, std::vector<std::string>({"kept", "12", "34", "12-34", "12", "34"}));
}

TEST(RegEx, MalformedUtf8BecomesOneReplacementCharacter)
{
    RegEx regex("a.c", RegExType_Normal);
    // 0xFF cannot start a UTF-8 sequence; it turns into one character, which the dot accepts.
    EXPECT_TRUE(RegEx::regex_match("a\xFF" "c", regex));
    // 0xC3 announces a second byte, but the c is not a continuation byte and must survive as a
    // character of its own.
    EXPECT_TRUE(RegEx::regex_match("a\xC3" "c", regex));   // cut sequence, then c
    // The pattern still needs a literal c after the dot, and the text has none.
    EXPECT_FALSE(RegEx::regex_match("a\xE4\xBD", regex));  // cut sequence at the end
    RegEx replacement("a\xEF\xBF\xBD", RegExType_Normal);   // U+FFFD
    EXPECT_TRUE(RegEx::regex_match("a\x80", replacement));
}

TEST(RegEx, BadPatternThrowsRegexError)
{
    // Repeated so that LeakSanitizer would see a leaked expression.
    for (int round = 0; round < 50; ++round) {
        // Among these, "a{2,1}" has its bounds reversed, "*a" and "+" have nothing to repeat, and
        // the lone backslash escapes nothing. Named groups are refused as well.
        for (const char* pattern : {"a(", "(a", "a)", "[a", "a{2,1}", "*a", "+", "\\", "(?<n>a)"}) {
            SCOPED_TRACE(pattern);
            EXPECT_THROW(RegEx(pattern, RegExType_Normal), std::regex_error);
            EXPECT_THROW(RegEx(pattern, RegExType_InCase), std::regex_error);
        }
    }
}

TEST(RegEx, CopyOwnsItsExpression)
{
    // One pattern without and one with a back-reference, as whole-text matching applies its length
    // limit to the second kind alone.
    for (const char* pattern : {"(A|b)+", "(a)\\1"}) {
        SCOPED_TRACE(pattern);
        // Held by pointer so that the original can be destroyed before the copy is used; a shared
        // expression would then be gone.
        std::unique_ptr<RegEx> original(new RegEx(pattern, RegExType_InCase));
        RegEx copy(*original);
        original.reset();
        std::vector<std::string> subMatches;
        // With "(a)\1" the group takes "a" and the back-reference must accept "A", so the copy has
        // to keep the case setting too.
        EXPECT_TRUE(RegEx::regex_match("aA", copy));
        EXPECT_TRUE(RegEx::regex_search("xaA", copy, subMatches));
        EXPECT_FALSE(subMatches.empty());
    }
}

// The standard backtracking engine recurses per character; (a|b)* over 50,000
// characters overflows an 8 MB stack there.
TEST(RegEx, LongSubjectsDoNotExhaustTheStack)
{
    RegEx alternation("(a|b)*", RegExType_Normal);
    // The closing c lets a mismatch show only at the very end of a long text.
    RegEx nested("((((a|b))))*c", RegExType_InCase);
    // 25,000 times "ab" makes 50,000 characters.
    const std::string ab50k = [] {
        std::string s;
        for (int i = 0; i < 25000; ++i) s += "ab";
        return s;
    }();
    const std::string megabyte(1 << 20, 'a');

    EXPECT_TRUE(RegEx::regex_match(ab50k, alternation));
    // The odd character comes last, so the engine has to go through the whole text before it can
    // refuse.
    EXPECT_FALSE(RegEx::regex_match(ab50k + "x", alternation));
    EXPECT_TRUE(RegEx::regex_match(megabyte, alternation));
    EXPECT_TRUE(RegEx::regex_match(ab50k + "C", nested));
    EXPECT_FALSE(RegEx::regex_match(ab50k, nested));

    // Searches go beyond the backtracking limit only as "no match".
    std::vector<std::string> subMatches;
    // The same text and pattern matched as a whole above. A false from a search on a text over the
    // limit therefore does not prove that nothing fits.
    EXPECT_FALSE(RegEx::regex_search(ab50k, alternation, subMatches));
    EXPECT_FALSE(RegEx::regex_search(megabyte, alternation, subMatches));
    EXPECT_TRUE(subMatches.empty());

    // So does whole-text matching with a back-reference.
    RegEx backref("(a)\\1*", RegExType_Normal);
    // The pattern would fit a run of a's of any length; the answer is false because of the text's
    // length.
    EXPECT_FALSE(RegEx::regex_match(megabyte, backref));
}

TEST(RegEx, BacktrackingLimitIsCountedInCodePoints)
{
    const size_t limit = RegEx::MaxBacktrackLength;
    // Neither pattern limits the length of the text it fits, so a false below can come only from
    // the limit. A search is always held to it, a whole-text match just with a back-reference.
    RegEx anyRun("((.))*", RegExType_Normal);
    RegEx backref("(.)\\1*", RegExType_Normal);

    std::string atLimit;
    // The text ends up with twice as many bytes as the limit, so counting bytes would refuse it.
    for (size_t i = 0; i < limit; ++i) atLimit += "\xC3\xA9";  // two bytes, one code point
    std::vector<std::string> subMatches;
    // A text of exactly the limit is still accepted.
    EXPECT_TRUE(RegEx::regex_search(atLimit, anyRun, subMatches));
    // A repeated group keeps its last round, here the final character, once for each of the two
    // nested groups. The whole match equals the text and is left out.
    EXPECT_EQ(subMatches, std::vector<std::string>({"\xC3\xA9", "\xC3\xA9"}));
    EXPECT_TRUE(RegEx::regex_match(atLimit, backref));

    // One code point past the limit is enough to be refused.
    const std::string overLimit = atLimit + "\xC3\xA9";
    // Needed because searches append; the entries from above would make the emptiness check fail.
    subMatches.clear();
    EXPECT_FALSE(RegEx::regex_search(overLimit, anyRun, subMatches));
    EXPECT_TRUE(subMatches.empty());
    EXPECT_FALSE(RegEx::regex_match(overLimit, backref));
    EXPECT_TRUE(RegEx::regex_match(overLimit, anyRun));  // no back-reference: no limit
}

TEST(RegEx, ConcurrentMatchingWithOneExpression)
{
    // Both expressions are shared by eight threads without a lock, so matching must not change any
    // state kept in them.
    const RegEx route("/api/(v\\d)/(\\w+)", RegExType_InCase);
    const RegEx backref("(\\w)\\1", RegExType_Normal);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The version is a single digit, as the pattern takes just one: thread 3 in round
                // 9 gives (3 + 9) % 10 = 2 and "/API/V2/item9".
                std::string path = "/API/V" + std::to_string((t + i) % 10) + "/item" + std::to_string(i);
                std::vector<std::string> subMatches;
                // The added "/x" must spoil the match, since \w does not take a slash.
                if (!RegEx::regex_match(path, route) || RegEx::regex_match(path + "/x", route))
                    ++failures;
                // The whole match equals the path and is dropped, leaving "V2" and "item9" in the
                // example. A mix-up between threads would show in the item number.
                if (!RegEx::regex_search(path, route, subMatches) || subMatches.size() != 2 ||
                    subMatches[1] != "item" + std::to_string(i))
                    ++failures;
                // "abc" has no doubled character, "abbc" has "bb". The vector still holds the
                // route's entries, which no longer matter here.
                if (RegEx::regex_search("abc", backref, subMatches) || !RegEx::regex_search("abbc", backref, subMatches))
                    ++failures;
            }
        });
    }
    // The threads use the expressions and the counter by reference, so they must end before the
    // result is read and those objects go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
