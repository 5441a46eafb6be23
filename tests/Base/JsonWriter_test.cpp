// The compact and the indented JSON writers, byte for byte.
#include "Base/JsonFastWriter.h"
#include "Base/JsonStyleWriter.h"
#include "Base/JsonValue.h"
#include "Base/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using Public::Base::JsonFastWriter;
using Public::Base::JsonStyleWriter;
using Public::Base::JsonValue;
using Public::Base::JsonWriter;
using Public::Base::Value;

namespace {

// Checks the text of the two JSON writers against literal strings. compact and styled each build a
// temporary writer around a value and return what it wrote, and the tests pass them values put
// together in place. A few tests go round these helpers: they call the static quoting functions
// directly, or keep one writer and write a second value into it. Where a long array must be split
// over lines, the expected text is itself made from compact output, so that test relies on the
// compact writer being right.
std::string compact(const JsonValue& v, bool blank = false)
{
    return JsonFastWriter(v, blank).str();
}

std::string styled(const JsonValue& v)
{
    return JsonStyleWriter(v).str();
}

// Taking i % 10 keeps each element one character wide, so the length of the written line depends
// on n alone.
JsonValue digits(int n)
{
    JsonValue a(JsonValue::arrayValue);
    for (int i = 0; i < n; ++i) a.append(i % 10);
    return a;
}

}  // namespace

TEST(JsonWriter, CompactLayout)
{
    JsonValue v;
    // Inserted as b, then a, but expected as a, then b: members come out in key order, not in
    // order of insertion.
    v["b"] = 1;
    v["a"] = "x";
    EXPECT_EQ(compact(v), "{\"a\":\"x\",\"b\":1}");
    // The blank goes after the colon only; the comma stays tight in both forms.
    EXPECT_EQ(compact(v, true), "{\"a\": \"x\",\"b\": 1}");
    EXPECT_EQ(v.toStyledString(1).toStdString(), "{\"a\":\"x\",\"b\":1}");

    JsonValue nested;
    nested["list"] = digits(3);
    nested["list"].append(JsonValue(JsonValue::objectValue));
    nested["list"].append(JsonValue(JsonValue::arrayValue));
    nested["t"] = true;
    nested["n"] = JsonValue();
    EXPECT_EQ(compact(nested), "{\"list\":[0,1,2,{},[]],\"n\":null,\"t\":true}");

    EXPECT_EQ(compact(JsonValue(JsonValue::arrayValue)), "[]");
    EXPECT_EQ(compact(JsonValue(JsonValue::objectValue)), "{}");
    EXPECT_EQ(compact(JsonValue(0.1)), "0.100000");
    // Kind codes outside 0..6 write null.
    EXPECT_EQ(compact(JsonValue(static_cast<JsonValue::ValueType>(9))), "null");

    // toString appends.
    JsonFastWriter w(JsonValue(1), false);
    // The constructor has already written 1, and no separator goes between two values, so the text
    // is 12 and not 2.
    w.toString(JsonValue(2));
    EXPECT_EQ(w.str(), "12");
}

TEST(JsonWriter, StringQuoting)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"line\n\x01", "\"line\\n\\u0001\""},
        {"a/b", "\"a/b\""},
        {"\xC3\xA9\xF0\x9F\x98\x80\xFF", "\"\xC3\xA9\xF0\x9F\x98\x80\xFF\""},
        {"q\"b\\s\b\f\n\r\t", "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\""},
        {"\x1F\x7F\x0B", "\"\\u001F\x7F\\u000B\""},
        // A NUL is written as an escape, and the text goes on after it.
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(JsonWriter::valueToQuotedString(c.in), c.out);
        EXPECT_EQ(compact(JsonValue(c.in)), c.out);
    }
    // Every control code.
    for (int c = 1; c < 0x20; ++c) {
        const std::string s(1, static_cast<char>(c));
        const std::string q = JsonWriter::valueToQuotedString(s);
        // Indexed by c - 8, so 12 picks entry 4, the f. The v only holds the place of code 11,
        // which the condition below leaves out; without it f and r would shift by one.
        static const char shortForms[] = "btnvfr";
        if (c >= 8 && c <= 13 && c != 11) {
            EXPECT_EQ(q, std::string("\"\\") + shortForms[c - 8] + "\"");
        } else {
            char expect[16];
            std::snprintf(expect, sizeof(expect), "\"\\u%04X\"", c);
            EXPECT_EQ(q, expect);
        }
    }
    // The C-string form ends at the first NUL.
    EXPECT_EQ(JsonWriter::valueToQuotedString("a\0b"), "\"a\"");

    // Keys with NUL bytes too.
    JsonValue o;
    // Both strings need their explicit length, since a plain literal would be cut at its NUL and
    // the test would no longer cover one.
    o[std::string("k\0ey", 4)] = std::string("v\0", 2);
    EXPECT_EQ(compact(o), "{\"k\\u0000ey\":\"v\\u0000\"}");
    EXPECT_EQ(styled(o), "{\n   \"k\\u0000ey\" : \"v\\u0000\"\n}\n");

    // The range is 1 to 0x1F. NUL does not count here, although the quoting of a std::string does
    // escape it. '\x80' is negative where char is signed, so a bare "less than a space" comparison
    // would wrongly accept it.
    EXPECT_TRUE(JsonWriter::isControlCharacter('\x1F'));
    EXPECT_FALSE(JsonWriter::isControlCharacter('\0'));
    EXPECT_FALSE(JsonWriter::isControlCharacter(' '));
    EXPECT_FALSE(JsonWriter::isControlCharacter('\x80'));
    EXPECT_TRUE(JsonWriter::containsControlCharacter("ab\tc"));
    EXPECT_FALSE(JsonWriter::containsControlCharacter("abc\xff"));
}

TEST(JsonWriter, DoublesRoundTripAndStayFinite)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double d;
        const char* text;
    };
    // Six decimals serve where they restore the value, as for 1.5. 0.1234567 would shrink to
    // 0.123457 and 1e-7 to zero, so these get the digits or the exponent they need; very large
    // values take an exponent too. Infinities and NaN become null because JSON has no number for
    // them.
    const Case cases[] = {
        {0.1, "0.100000"},
        {1.5, "1.500000"},
        {-0.0, "-0.000000"},
        {5.0, "5.000000"},
        {1e22, "10000000000000000000000.000000"},
        {1e300, "1e+300"},
        {-1.5e23, "-1.5e+23"},
        {1e-7, "1e-07"},
        {2.5e-310, "2.5e-310"},
        {123456789.123456789, "123456789.12345679"},
        {0.1234567, "0.1234567"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {inf, "null"},
        {-inf, "null"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact(JsonValue(c.d)), c.text);
        EXPECT_EQ(styled(JsonValue(c.d)), std::string(c.text) + "\n");
    }
}

TEST(JsonWriter, TypedButEmptyScalarsWriteValidText)
{
    JsonValue v;
    // Only a kind code is given here, no content, so each kind has to fall back on a default that
    // is still valid JSON.
    v["b"] = JsonValue(JsonValue::booleanValue);
    v["d"] = JsonValue(JsonValue::realValue);
    v["i"] = JsonValue(JsonValue::intValue);
    v["s"] = JsonValue(JsonValue::stringValue);
    EXPECT_EQ(compact(v), "{\"b\":false,\"d\":0.000000,\"i\":0,\"s\":\"\"}");
    EXPECT_EQ(styled(v), "{\n   \"b\" : false,\n   \"d\" : 0.000000,\n   \"i\" : 0,\n   \"s\" : \"\"\n}\n");
}

TEST(JsonWriter, SixtyFourBitValuesQuotedOnlyWhenCompact)
{
    // Made as an int kind first and then given 64-bit content through *i, which behaves
    // differently from JsonValue(5L): here the styled writer leaves the number bare.
    JsonValue i(JsonValue::intValue);
    *i = Value(5L);
    EXPECT_EQ(compact(i), "\"5\"");
    EXPECT_EQ(styled(i), "5\n");
    // This is the largest unsigned 64-bit number. A double cannot hold it exactly, so the expected
    // digits also show that it is not converted on the way.
    JsonValue d(JsonValue::realValue);
    *d = Value(18446744073709551615UL);
    EXPECT_EQ(compact(d), "\"18446744073709551615\"");
    EXPECT_EQ(styled(d), "18446744073709551615\n");
    // A 64-bit number made as such is a string in both.
    EXPECT_EQ(compact(JsonValue(-9L)), "\"-9\"");
    EXPECT_EQ(styled(JsonValue(-9L)), "\"-9\"\n");
}

TEST(JsonWriter, StyledLayout)
{
    JsonValue v;
    v["a"] = 1;
    JsonValue b(JsonValue::arrayValue);
    b.append(1);
    b.append(2);
    v["b"] = b;
    EXPECT_EQ(styled(v), "{\n   \"a\" : 1,\n   \"b\" : [ 1, 2 ]\n}\n");
    // No argument and 0 both select the styled form; 1 selects the compact one, as CompactLayout
    // checks.
    EXPECT_EQ(v.toStyledString().toStdString(), styled(v));
    EXPECT_EQ(v.toStyledString(0).toStdString(), styled(v));

    EXPECT_EQ(styled(JsonValue(1)), "1\n");
    EXPECT_EQ(styled(JsonValue("s")), "\"s\"\n");
    EXPECT_EQ(styled(JsonValue()), "null\n");
    EXPECT_EQ(styled(JsonValue(JsonValue::arrayValue)), "[]\n");
    EXPECT_EQ(styled(JsonValue(JsonValue::objectValue)), "{}\n");

    JsonValue nested;
    // Indexing an empty value by a string makes it an object, by a number an array. The object in
    // element 1 is what forces "b" onto several lines.
    nested["a"]["b"][0] = 1;
    nested["a"]["b"][1]["c"] = JsonValue();
    nested["a"]["d"] = JsonValue(JsonValue::arrayValue);
    nested["e"] = "x";
    EXPECT_EQ(styled(nested),
              "{\n"
              "   \"a\" : {\n"
              "      \"b\" : [\n"
              "         1,\n"
              "         {\n"
              "            \"c\" : null\n"
              "         }\n"
              "      ],\n"
              "      \"d\" : []\n"
              "   },\n"
              "   \"e\" : \"x\"\n"
              "}\n");

    // Both rows are short, yet the outer array breaks because its elements are arrays with
    // content; each row still fits on its own line.
    JsonValue matrix(JsonValue::arrayValue);
    matrix.append(digits(2));
    matrix.append(digits(3));
    EXPECT_EQ(styled(matrix), "[\n   [ 0, 1 ],\n   [ 0, 1, 2 ]\n]\n");

    // toString appends, one document after the other.
    JsonStyleWriter w(JsonValue(1));
    w.toString(JsonValue(2));
    EXPECT_EQ(w.str(), "1\n2\n");
}

TEST(JsonWriter, StyledArraysBreakAtTheMargin)
{
    // Builds the one-element-per-line form. It takes each element from compact, so it only suits
    // elements that both writers write alike, such as small numbers, nulls and strings.
    auto multiLine = [](const JsonValue& a) {
        std::string s = "[\n";
        for (unsigned long i = 0; i < a.size(); ++i) {
            s += "   " + compact(a[i]) + (i + 1 < a.size() ? ",\n" : "\n");
        }
        return s + "]\n";
    };
    // 23 digits: line length 2*23+2+23 = 71.
    EXPECT_EQ(styled(digits(23)), "[ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2 ]\n");
    // 24 digits: 74, the margin.
    EXPECT_EQ(styled(digits(24)), multiLine(digits(24)));
    // Any 25 elements.
    JsonValue nulls(JsonValue::arrayValue);
    nulls.resize(25);
    EXPECT_EQ(styled(nulls), multiLine(nulls));
    // An object, even an empty one.
    JsonValue withObject(JsonValue::arrayValue);
    withObject.append(JsonValue(JsonValue::objectValue));
    EXPECT_EQ(styled(withObject), "[\n   {}\n]\n");
    // An empty array does not break the line.
    JsonValue withEmpty(JsonValue::arrayValue);
    withEmpty.append(JsonValue(JsonValue::arrayValue));
    EXPECT_EQ(styled(withEmpty), "[ [] ]\n");
    // Long strings.
    JsonValue words(JsonValue::arrayValue);
    // Six elements break by width alone: by the sum above, 2*6+2 plus six quoted words of 12
    // characters is 86, past the margin of 74.
    for (int i = 0; i < 6; ++i) words.append(std::string(10, 'a' + i));
    EXPECT_EQ(styled(words), multiLine(words));
    // Inside an object, the array opens on its key's line.
    JsonValue o;
    o["k"] = digits(25);
    const std::string text = styled(o);
    // 22 characters cover the first three lines: 2 + 11 + 9 with their line ends.
    EXPECT_EQ(text.substr(0, 22), "{\n   \"k\" : [\n      0,\n");
    // The last of 25 digits is 24 % 10 = 4, and the three closing lines take 8 + 5 + 2 = 15
    // characters.
    EXPECT_EQ(text.substr(text.size() - 15), "      4\n   ]\n}\n");
}

TEST(JsonWriter, StyledComments)
{
    JsonValue v;
    v["a"] = 1;
    v["b"] = 2;
    // CR LF and a lone CR both come out as a single LF, which gives three lines.
    v.setComment("// head\r\nline2\rline3", JsonValue::commentBefore);
    v.setComment("// end", JsonValue::commentAfterOnSameLine);
    // A comment before the first member follows the opening brace directly, without a line break
    // of its own.
    v["a"].setComment("// about a", JsonValue::commentBefore);
    v["a"].setComment("/* one */", JsonValue::commentAfterOnSameLine);
    v["b"].setComment("// after b", JsonValue::commentAfter);
    EXPECT_EQ(styled(v),
              "// head\nline2\nline3\n"
              "{// about a\n"
              "   \"a\" : 1, /* one */\n"
              "   \"b\" : 2\n"
              "// after b\n"
              "} // end\n");
    // The compact writer drops comments.
    EXPECT_EQ(compact(v), "{\"a\":1,\"b\":2}");

    // Comments of elements of a multi-line array.
    JsonValue a(JsonValue::arrayValue);
    // The empty object is here to force the multi-line form; the 7 alone would stay on one line.
    a.append(JsonValue(JsonValue::objectValue));
    a.append(7);
    a[1].setComment("// seven", JsonValue::commentAfterOnSameLine);
    EXPECT_EQ(styled(a), "[\n   {},\n   7 // seven\n]\n");
}
