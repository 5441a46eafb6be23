// The JSON reader: error texts with their positions, number boundaries,
// strings and escapes, comments, nesting, the process locale, and garbage.
#include "Base/JsonReader.h"
#include "Base/JsonValue.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using Public::Base::Features;
using Public::Base::JsonReader;
using Public::Base::JsonValue;
using Public::Base::SharedBuffer;
using Public::Base::Value;

namespace {

// WriteStyle_Fast writes no spaces and no final newline, so one short literal such as {"a":[]} can
// state the whole expected document.
std::string compact(const JsonValue& v)
{
    return v.toStyledString(JsonValue::WriteStyle_Fast).toStdString();
}

// Uses the overload that takes a begin and an end pointer, so a NUL byte inside the text reaches
// the reader instead of cutting the string short on the way. A new reader for each call keeps one
// case from affecting the next.
bool parse(const std::string& text, JsonValue& root, bool comments = false)
{
    JsonReader reader;
    return reader.parse(text.data(), text.data() + text.size(), root, comments);
}

// The "(parsed)" marker can't equal a real error text, since those begin with "* Line", so a case
// that parses by mistake shows up as a plain mismatch.
std::string errorsOf(const std::string& text)
{
    JsonReader reader;
    JsonValue root;
    if (reader.parse(text.data(), text.data() + text.size(), root, false)) return "(parsed)";
    return reader.getFormatedErrorMessages();
}

// Whether a line is "<prefix>Line L, Column C<suffix>" with L, C >= 1.
bool isLocationLine(const std::string& line, const std::string& prefix, const std::string& suffix)
{
    int l = 0, c = 0, n = 0;
    // A line shorter than the prefix fails here too, so the substr below never starts past the end
    // of the line.
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = line.substr(prefix.size());
    // %n does not count towards the return value, hence 2 and not 3. It is stored only after both
    // numbers have matched, so n must not be used before this check.
    if (std::sscanf(rest.c_str(), "Line %d, Column %d%n", &l, &c, &n) != 2) return false;
    // The rest must equal the suffix exactly; an empty suffix therefore means that nothing may
    // follow the column number.
    return l >= 1 && c >= 1 && rest.substr(static_cast<size_t>(n)) == suffix;
}

// One or more entries of "* Line L, Column C", "  message" and an optional
// "See Line L, Column C for detail.".
bool wellFormedErrors(const std::string& text)
{
    // Splits the text into lines first. Each line, the last one included, has to end with a
    // newline, otherwise the text is rejected.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) return false;
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    size_t i = 0;
    while (i < lines.size()) {
        // i stands on the first line of an entry at the top of each pass, so any stray line
        // between entries fails here.
        if (!isLocationLine(lines[i], "* ", "")) return false;
        // The bounds test comes first because the other two read lines[i + 1]. A size below 3
        // would mean the indent is there but the message is empty.
        if (i + 1 >= lines.size() || lines[i + 1].compare(0, 2, "  ") != 0 || lines[i + 1].size() < 3) return false;
        i += 2;
        // The detail line is optional, so reaching the end of the list here is fine and the entry
        // is complete with two lines.
        if (i < lines.size() && lines[i].compare(0, 4, "See ") == 0) {
            if (!isLocationLine(lines[i], "See ", " for detail.")) return false;
            ++i;
        }
    }
    // An empty text has no entries and counts as malformed: a failed parse has to say something.
    return !lines.empty();
}

}  // namespace

// Compares complete error texts, so a change in wording, indentation, line or column makes a case
// fail.
TEST(JsonReader, ErrorTextsCarryLineAndColumn)
{
    const std::string syntax = "  Syntax error: value, object or array expected.\n";
    struct Case {
        std::string text;
        std::string errors;
    };
    const Case cases[] = {
        {"[1,]", "* Line 1, Column 4\n" + syntax},
        {"{\"a\":1,}", "* Line 1, Column 8\n  Missing '}' or object member name\n"},
        {"{1:2}", "* Line 1, Column 2\n  Missing '}' or object member name\n"},
        {"{", "* Line 1, Column 2\n  Missing '}' or object member name\n"},
        {"{\"a\" 1}", "* Line 1, Column 6\n  Missing ':' after object member name\n"},
        {"{\"a\"", "* Line 1, Column 5\n  Missing ':' after object member name\n"},
        {"{\"a\":1 \"b\":2}", "* Line 1, Column 8\n  Missing ',' or '}' in object declaration\n"},
        {"{\"a\":1", "* Line 1, Column 7\n  Missing ',' or '}' in object declaration\n"},
        {"[1 2]", "* Line 1, Column 4\n  Missing ',' or ']' in array declaration\n"},
        {"[1,2", "* Line 1, Column 5\n  Missing ',' or ']' in array declaration\n"},
        {"[", "* Line 1, Column 2\n" + syntax},
        {"", "* Line 1, Column 1\n" + syntax},
        {"   ", "* Line 1, Column 4\n" + syntax},
        {"nul", "* Line 1, Column 1\n" + syntax},
        {"tru", "* Line 1, Column 1\n" + syntax},
        {"fals", "* Line 1, Column 1\n" + syntax},
        {"x", "* Line 1, Column 1\n" + syntax},
        {"/x", "* Line 1, Column 1\n" + syntax},
        {"/* never closed", "* Line 1, Column 1\n" + syntax},
        {"\"no end", "* Line 1, Column 1\n" + syntax},
        {"\"escaped end\\\"", "* Line 1, Column 1\n" + syntax},
        {"[/* c */]", "* Line 1, Column 9\n" + syntax},
        {"[1,\n2,\n x]", "* Line 3, Column 2\n" + syntax},
        {"[1,\r\n2,\r\n\rx]", "* Line 4, Column 1\n" + syntax},
        {"\xEF\xBB\xBF{}", "* Line 1, Column 1\n" + syntax},
        {"{\"k\":\n  [1,\n   {\"x\" 2}]}", "* Line 3, Column 9\n  Missing ':' after object member name\n"},
        {"--1", "* Line 1, Column 1\n  '--1' is not a number.\n"},
        {"[-e]", "* Line 1, Column 2\n  '-e' is not a number.\n"},
        // A number is one whole JSON number, never the prefix of a token.
        {"[1+2]", "* Line 1, Column 2\n  '1+2' is not a number.\n"},
        {"[-]", "* Line 1, Column 2\n  '-' is not a number.\n"},
        {"{\"a\":\n [01]}", "* Line 2, Column 3\n  '01' is not a number.\n"},
        {"1.", "* Line 1, Column 1\n  '1.' is not a number.\n"},
        {"[.5]", "* Line 1, Column 2\n" + syntax},
        {"1e", "* Line 1, Column 1\n  '1e' is not a number.\n"},
        {"2.e3", "* Line 1, Column 1\n  '2.e3' is not a number.\n"},
        {"0.1.2", "* Line 1, Column 1\n  '0.1.2' is not a number.\n"},
        {"-01", "* Line 1, Column 1\n  '-01' is not a number.\n"},
        {"1e+", "* Line 1, Column 1\n  '1e+' is not a number.\n"},
        // Half a surrogate pair names no character.
        {"[\"\\uD888\\u1234\"]",
         "* Line 1, Column 2\n  expecting a low surrogate as the second half of a unicode surrogate pair\n"
         "See Line 1, Column 15 for detail.\n"},
        {"[\"\\uD800\\uD800\"]",
         "* Line 1, Column 2\n  expecting a low surrogate as the second half of a unicode surrogate pair\n"
         "See Line 1, Column 15 for detail.\n"},
        {"\"\\udc00\"",
         "* Line 1, Column 1\n  unpaired low surrogate in unicode escape sequence.\nSee Line 1, Column 8 for detail.\n"},
        {"[1, -.]", "* Line 1, Column 5\n  '-.' is not a number.\n"},
        {"\"a\\qb\"", "* Line 1, Column 1\n  Bad escape sequence in std::string\nSee Line 1, Column 5 for detail.\n"},
        {"[\"a\\qb\"]", "* Line 1, Column 2\n  Bad escape sequence in std::string\nSee Line 1, Column 6 for detail.\n"},
        {"{\"a\\x\":1}", "* Line 1, Column 2\n  Bad escape sequence in std::string\nSee Line 1, Column 6 for detail.\n"},
        {"\"\\u12\"",
         "* Line 1, Column 1\n  Bad unicode escape sequence in std::string: four digits expected.\n"
         "See Line 1, Column 4 for detail.\n"},
        {"\"\\u12G4\"",
         "* Line 1, Column 1\n  Bad unicode escape sequence in std::string: hexadecimal digit expected.\n"
         "See Line 1, Column 7 for detail.\n"},
        {"\"\\ud83d\"",
         "* Line 1, Column 1\n  additional six characters expected to parse unicode surrogate pair.\n"
         "See Line 1, Column 8 for detail.\n"},
        {"\"\\ud83dxxxxxx\"",
         "* Line 1, Column 1\n  expecting another \\u token to begin the second half of a unicode surrogate pair\n"
         "See Line 1, Column 9 for detail.\n"},
        {"\"\\ud83d\\x0000\"",
         "* Line 1, Column 1\n  expecting another \\u token to begin the second half of a unicode surrogate pair\n"
         "See Line 1, Column 10 for detail.\n"},
        {"\"\\ud83d\\u12\"",
         "* Line 1, Column 1\n  additional six characters expected to parse unicode surrogate pair.\n"
         "See Line 1, Column 8 for detail.\n"},
        {"\"\\ud83d\\uDx00\"",
         "* Line 1, Column 1\n  Bad unicode escape sequence in std::string: hexadecimal digit expected.\n"
         "See Line 1, Column 12 for detail.\n"},
    };
    for (const Case& c : cases) {
        // Adds the input to each failure message, since the case has no other name.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorsOf(c.text), c.errors);
    }
}

TEST(JsonReader, ParseWithLengthReturnsErrorInfo)
{
    // One reader and one root serve all the parses below, so leftovers from an earlier call would
    // show.
    JsonReader reader;
    JsonValue root;
    // The length is 4, without the terminating NUL. The returned ErrorInfo converts to true on
    // failure and carries the same text as the reader's own formatted messages.
    Public::Base::ErrorInfo e = reader.parse("[1,]", 4, root, false);
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_EQ(e.errorCode(), Public::Base::Error_Code_Fail);
    EXPECT_EQ(e.errorMessage(), reader.getFormatedErrorMessages());
    // The root keeps what was built before the error.
    EXPECT_EQ(compact(root), "[1,null]");

    // Each parse starts clean.
    e = reader.parse("{\"a\":[]}", 8, root, false);
    EXPECT_FALSE(static_cast<bool>(e));
    EXPECT_EQ(reader.getFormatedErrorMessages(), "");
    // The root was [1,null] before this call; a successful parse replaces it and adds nothing to
    // the old content.
    EXPECT_EQ(compact(root), "{\"a\":[]}");

    // The length bounds the text.
    e = reader.parse("[1,2]garbage", 5, root, false);
    EXPECT_FALSE(static_cast<bool>(e));
    // Only "[1," is visible to the reader here, so the array is unfinished although the full
    // literal is valid.
    e = reader.parse("[1,2]", 3, root, false);
    EXPECT_TRUE(static_cast<bool>(e));
}

// Covers lenient behaviour as well as plain JSON, and a stricter reader would break these cases on
// purpose. Text after the first complete value is ignored, a literal matches by its first letters
// so that "truex" reads as true, and the last of two equal names wins.
TEST(JsonReader, AcceptedShapes)
{
    // text is a std::string because two cases hold a NUL byte. They are built with an explicit
    // length, 11 for "[1]", the NUL and "garbage"; without it the constructor would stop at the
    // NUL.
    struct Case {
        std::string text;
        std::string compact;
    };
    const Case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"[ \t\r\n ]", "[]"},
        {"{ \n }", "{}"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {" \"s\" ", "\"s\""},
        {"{\"a\":1} trailing text", "{\"a\":1}"},
        {"[1,2] ,]", "[1,2]"},
        {"truex", "true"},
        {"{\"k\":1,\"k\":[2]}", "{\"k\":[2]}"},
        // The empty name is kept like any other.
        {"{\"\":1}", "{\"\":1}"},
        {"{\"\":{\"\":[]},\"a\":2}", "{\"\":{\"\":[]},\"a\":2}"},
        {"{\"\":1,}", "(error)"},
        {"/* lead */ [1, // one\n 2 /* two */ , 3]", "[1,2,3]"},
        {"{\"a\" : 1 /* c */ , \"b\":2}", "{\"a\":1,\"b\":2}"},
        {"{\"a\":1 // c\n}", "{\"a\":1}"},
        {"'single\"", "\"single\""},
        {"\"a\\/b\\\\c\\\"d\\b\\f\\n\\r\\t\"", "\"a/b\\\\c\\\"d\\b\\f\\n\\r\\t\""},
        {"\"\\u00e9\\u00E9\"", "\"\xC3\xA9\xC3\xA9\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\u20AC\"", "\"\xE2\x82\xAC\""},
        {"\"\\u0041\\u007f\\u0080\\u07ff\\u0800\\uffff\"", "\"A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\""},
        {"\"\\udbff\\udfff\"", "\"\xF4\x8F\xBF\xBF\""},
        // Raw bytes, controls included, are copied unchanged.
        {"\"\xFF\x01\"", "\"\xFF\\u0001\""},
        // A NUL byte ends the text.
        {std::string("[1]\0garbage", 11), "[1]"},
        {std::string("[1\0]", 4), "(error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue root;
        const bool ok = parse(c.text, root);
        // The root is written only after a successful parse; a failure compares the marker
        // "(error)", which no valid document produces.
        EXPECT_EQ(ok ? compact(root) : "(error)", c.compact);
    }
}

// Pins where a number stops being integral and becomes real, and how each one is written back.
TEST(JsonReader, NumberBoundaries)
{
    // kind is the type the document node reports, while valueType is the type of the Value held
    // inside it. An intValue node can hold either Type_Int or Type_Uint32, so both need checking.
    struct Case {
        const char* text;
        JsonValue::ValueType kind;
        Value::Type valueType;
        const char* written;
    };
    // The switch to real comes slightly before the 32-bit limits. 4294967295 / 10 is 429496729,
    // and 4294967290 is the first number whose leading digits reach that; 4294967289 is still
    // integral. On the negative side 2147483648 / 10 is 214748364, so -2147483640 is already real.
    // "-0" is integral and loses its sign, "-0.0" is real and keeps it. 1e23 is written as 23
    // digits plus a point and six zeros, exactly 30 characters; 1e24 would need 31 and takes the
    // exponent form.
    const Case cases[] = {
        {"0", JsonValue::intValue, Value::Type_Int, "0"},
        {"2147483647", JsonValue::intValue, Value::Type_Int, "2147483647"},
        {"2147483648", JsonValue::intValue, Value::Type_Uint32, "2147483648"},
        {"4294967289", JsonValue::intValue, Value::Type_Uint32, "4294967289"},
        {"4294967290", JsonValue::realValue, Value::Type_Double, "4294967290.000000"},
        {"4294967295", JsonValue::realValue, Value::Type_Double, "4294967295.000000"},
        {"-2147483639", JsonValue::intValue, Value::Type_Int, "-2147483639"},
        {"-2147483640", JsonValue::realValue, Value::Type_Double, "-2147483640.000000"},
        {"-2147483648", JsonValue::realValue, Value::Type_Double, "-2147483648.000000"},
        {"1.5", JsonValue::realValue, Value::Type_Double, "1.500000"},
        {"1e3", JsonValue::realValue, Value::Type_Double, "1000.000000"},
        {"1E+3", JsonValue::realValue, Value::Type_Double, "1000.000000"},
        {"-0.0", JsonValue::realValue, Value::Type_Double, "-0.000000"},
        {"-0", JsonValue::intValue, Value::Type_Int, "0"},
        {"0e0", JsonValue::realValue, Value::Type_Double, "0.000000"},
        {"-0.5E-1", JsonValue::realValue, Value::Type_Double, "-0.050000"},
        {"12345678901234567890", JsonValue::realValue, Value::Type_Double, "12345678901234567168.000000"},
        {"0.1", JsonValue::realValue, Value::Type_Double, "0.100000"},
        {"0.1234567", JsonValue::realValue, Value::Type_Double, "0.1234567"},
        {"1e-7", JsonValue::realValue, Value::Type_Double, "1e-07"},
        // Six decimals while that text is exact and at most 30 characters.
        {"1e23", JsonValue::realValue, Value::Type_Double, "99999999999999991611392.000000"},
        {"1e24", JsonValue::realValue, Value::Type_Double, "1e+24"},
        {"-1.5e300", JsonValue::realValue, Value::Type_Double, "-1.5e+300"},
        {"1.7976931348623157e308", JsonValue::realValue, Value::Type_Double, "1.7976931348623157e+308"},
        {"5e-324", JsonValue::realValue, Value::Type_Double, "5e-324"},
        {"1e400", JsonValue::realValue, Value::Type_Double, "null"},
        {"-1e400", JsonValue::realValue, Value::Type_Double, "null"},
        {"1e-400", JsonValue::realValue, Value::Type_Double, "0.000000"},
        // Longer than the 31 characters the original buffer held.
        {"0.00000000000000000000000000000000000001", JsonValue::realValue, Value::Type_Double, "1e-38"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue root;
        // An assertion, because the checks after it would otherwise describe the root of a failed
        // parse. It ends the whole test, not just this case.
        ASSERT_TRUE(parse(c.text, root));
        EXPECT_EQ(root.type(), c.kind);
        EXPECT_EQ(root->type(), c.valueType);
        EXPECT_EQ(compact(root), c.written);
    }

    JsonValue v;
    ASSERT_TRUE(parse("-0.0", v));
    // -0.0 == 0.0 is true, so only the sign bit can show that the minus survived.
    EXPECT_TRUE(std::signbit(static_cast<double>(*v)));
    ASSERT_TRUE(parse("4294967289", v));
    // This value is above the largest int, so it has to be read as unsigned.
    EXPECT_EQ(v->toUint32(), 4294967289u);
    ASSERT_TRUE(parse("-2147483639", v));
    EXPECT_EQ(v->toInt(), -2147483639);
    ASSERT_TRUE(parse("1e400", v));
    // A number too large for a double parses without error and is held as infinity. It becomes
    // null only when written, as JSON has no form for infinity.
    EXPECT_TRUE(std::isinf(static_cast<double>(*v)));
}

TEST(JsonReader, NumbersIgnoreTheProcessLocale)
{
    // A locale whose decimal separator is a comma, built into a private folder.
    TestSupport::TempDir dir;
    // Starts as a failure, so the test goes on only if the command reports status 0.
    int status = -1;
    TestSupport::runCommand("localedef -i de_DE -f UTF-8 " + TestSupport::shellQuote(dir.file("de_DE.UTF-8")) +
                                " >/dev/null 2>&1",
                            &status);
    // GTEST_SKIP returns from the test. Nothing has been changed in the process yet, so there is
    // nothing to put back.
    if (status != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    // setlocale affects the whole process, and LC_NUMERIC alone is enough to change the decimal
    // separator. LOCPATH has to be set before this call, since that is where the C library looks
    // for the new locale.
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // This exit comes after LOCPATH was set, so the variable must be removed before the skip
    // returns.
    if (set == nullptr) {
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "de_DE.UTF-8 not loadable";
    }
    char probe[16];
    // Proves that the comma is really in force. Without this check the test could pass under a
    // locale that still uses a point, and would show nothing.
    std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");

    JsonValue v;
    // Reading is tested first: a conversion that followed the locale would stop at the point and
    // turn 1.5 into 1. The checks after it cover writing, in both layouts.
    EXPECT_TRUE(parse("[1.5,2.25e2,1e400]", v));
    EXPECT_EQ(static_cast<double>(*v[0]), 1.5);
    EXPECT_EQ(static_cast<double>(*v[1]), 225.0);
    EXPECT_EQ(compact(v), "[1.500000,225.000000,null]");
    EXPECT_EQ(v.toStyledString(JsonValue::WriteStyle_Styled).toStdString(), "[ 1.500000, 225.000000, null ]\n");
    // This value is not exact with six decimals, so it is written with more digits than the
    // numbers above and needs its own locale check.
    JsonValue d(0.1234567);
    EXPECT_EQ(compact(d), "0.1234567");

    // Puts back the locale and then the environment, because both outlive this test and would
    // reach the tests that run after it.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}

// Checks which value a comment belongs to and which of the three places it takes: before, after on
// the same line, or after.
TEST(JsonReader, CommentsAttachWhenCollected)
{
    {
        JsonValue root;
        ASSERT_TRUE(parse("// first\n1 // second", root, true));
        EXPECT_EQ(root->toInt(), 1);
        // A line comment keeps its newline when there is one. "// second" ends with the text
        // itself, so its expected string has none.
        EXPECT_EQ(root.getComment(JsonValue::commentBefore), "// first\n");
        EXPECT_EQ(root.getComment(JsonValue::commentAfterOnSameLine), "// second");
        EXPECT_FALSE(root.hasComment(JsonValue::commentAfter));
    }
    {
        const std::string text =
            "/* head */\n"
            "{\n"
            "  // about a\n"
            "  \"a\" : 1, /* same line */\n"
            "  \"b\" : [ 2 /* two */, 3 ]\n"
            "}\n"
            "/* tail\n one */\n"
            "// end";
        JsonValue root;
        ASSERT_TRUE(parse(text, root, true));
        // A block comment ends at its closing marker, so the newline after it is not part of the
        // stored text, unlike "// about a" in the next check.
        EXPECT_EQ(root.getComment(JsonValue::commentBefore), "/* head */");
        EXPECT_EQ(root["a"].getComment(JsonValue::commentBefore), "// about a\n");
        // The comma comes first, so the comment still follows 1 on its line.
        EXPECT_EQ(root["a"].getComment(JsonValue::commentAfterOnSameLine), "/* same line */");
        EXPECT_EQ(root["b"][0].getComment(JsonValue::commentAfterOnSameLine), "/* two */");
        // Both comments after the closing brace go to the root and are joined into a single text,
        // with a newline between them.
        EXPECT_EQ(root.getComment(JsonValue::commentAfter), "/* tail\n one */\n// end");
    }
    {
        // Not collected: read and dropped.
        JsonValue root;
        ASSERT_TRUE(parse("// c\n[1 /* d */]", root, false));
        EXPECT_TRUE(root.comments().empty());
        EXPECT_TRUE(root[0].comments().empty());
    }
    {
        // Same-line comments after later elements of a growing array.
        std::string text = "[";
        // Yields "0, // c0", "1, // c1" and so on, one per line. Each comment is read after the
        // comma but belongs to the element before it, so that element must still be found while
        // the array keeps growing.
        for (int i = 0; i < 200; ++i) text += std::to_string(i) + ", // c" + std::to_string(i) + "\n";
        text += "0]";
        JsonValue root;
        ASSERT_TRUE(parse(text, root, true));
        // 200 elements come from the loop and one from the closing "0]", which also avoids a
        // trailing comma.
        EXPECT_EQ(root.size(), 201u);
        EXPECT_EQ(root[150].getComment(JsonValue::commentAfterOnSameLine), "// c150\n");
    }
}

TEST(JsonReader, FeaturesDefaults)
{
    // A default Features matches Features::all(); strictMode() has both flags the other way round.
    Features d;
    EXPECT_TRUE(d.commentsAllowed);
    EXPECT_FALSE(d.rootMustBeContainer);
    EXPECT_TRUE(Features::all().commentsAllowed);
    EXPECT_FALSE(Features::all().rootMustBeContainer);
    EXPECT_FALSE(Features::strictMode().commentsAllowed);
    EXPECT_TRUE(Features::strictMode().rootMustBeContainer);
}

TEST(JsonReader, NestingIsLimited)
{
    // Exactly 1000 levels must still parse; the next case adds one more and must fail.
    const std::string ok = std::string(1000, '[') + std::string(1000, ']');
    JsonValue root;
    EXPECT_TRUE(parse(ok, root));
    int depth = 0;
    // Counts the arrays that hold an element. The innermost of the 1000 arrays is empty and ends
    // the loop, hence 999.
    for (JsonValue v = root; v.isArray() && v.size() > 0; v = v[0]) ++depth;
    EXPECT_EQ(depth, 999);

    const std::string tooDeep = std::string(1001, '[') + std::string(1001, ']');
    // The column is that of the 1001st bracket, the first one over the limit.
    EXPECT_EQ(errorsOf(tooDeep),
              "* Line 1, Column 1001\n  Syntax error: nesting too deep (more than 1000 levels).\n");

    std::string objects;
    // Each piece is five characters long, so the 1001st brace stands at column 1000 * 5 + 1 =
    // 5001. The objects are never closed, yet the depth error is the one reported, as it is met
    // first.
    for (int i = 0; i < 1200; ++i) objects += "{\"a\":";
    EXPECT_EQ(errorsOf(objects),
              "* Line 1, Column 5001\n  Syntax error: nesting too deep (more than 1000 levels).\n");

    // Far deeper text fails the same way instead of exhausting the stack.
    const std::string huge = std::string(2000000, '[');
    const std::string errors = errorsOf(huge);
    EXPECT_EQ(errors, "* Line 1, Column 1001\n  Syntax error: nesting too deep (more than 1000 levels).\n");
}

TEST(JsonReader, GarbageNeverCrashes)
{
    // Mutations of a document that touches every token kind; every failure
    // must come with well-formed error text.
    const std::string seed =
        "/*c*/{\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\ud83d\\ude00\\n\"],// d\n\"b\":{\"\":{}},'q\":[]}";
    // Mostly characters that mean something to the reader, plus a control-free sample of digits
    // and letters and two bytes that are not valid UTF-8 on their own.
    const char alphabet[] = "{}[]\",:/*\\u0123456789abcdefABCDEF.eE+-tfnrl \n\r\t'\x80\xff";
    // The fixed seed makes every run produce the same texts, so a failing round can be repeated.
    std::mt19937 rng(12);
    // Shared by all rounds, so a parse also starts from whatever state the previous failure left
    // behind.
    JsonReader reader;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // Earlier edits can leave the text empty, and a remainder by zero is undefined, so
            // position 0 is used then.
            const size_t pos = text.empty() ? 0 : rng() % text.size();
            // The - 1 leaves out the array's terminating NUL, which would otherwise be picked as a
            // character.
            const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
            // The edits are replace, insert, erase and truncate. Inserting works on an empty text
            // too, while replacing and erasing need a character at pos. An erase that runs past
            // the end is cut off there by std::string.
            switch (rng() % 4) {
                case 0: if (!text.empty()) text[pos] = c; break;
                case 1: text.insert(text.begin() + static_cast<long>(pos), c); break;
                case 2: if (!text.empty()) text.erase(pos, 1 + rng() % 3); break;
                default: text = text.substr(0, pos); break;
            }
        }
        // Parse from a copy of exactly the text's size, so ASan sees any
        // read past its end.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::memcpy(exact.get(), text.data(), text.size());
        JsonValue root;
        // Odd rounds collect comments and even rounds drop them, so both paths see damaged input.
        const bool ok = reader.parse(exact.get(), exact.get() + text.size(), root, (round & 1) != 0);
        const std::string errors = reader.getFormatedErrorMessages();
        // Success and an empty error text must go together, and so must failure and at least one
        // complete entry.
        if (ok) {
            EXPECT_TRUE(errors.empty());
            // Whatever parsed can be written in both layouts.
            (void)root.toStyledString(JsonValue::WriteStyle_Styled);
            (void)root.toStyledString(JsonValue::WriteStyle_Fast);
        } else {
            // Stops at the first bad round and prints its text, which is enough to turn it into a
            // case of its own.
            ASSERT_TRUE(wellFormedErrors(errors)) << text << "\n" << errors;
        }
    }
}
