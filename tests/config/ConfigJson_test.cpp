// ctest-link: taliverde_config_sdk
//
// The plug-in's JSON type decides the bytes of the settings file and of the
// settings model it answers: checked against python's json module and libc's
// number formatting.

#include "TestSupport.h"

#include "nx/kit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using nx::kit::detail::json11::Json;

namespace {

// Parses the text and writes it out again, so one string shows both steps. When parsing fails, the
// answer is the parser's message inside "<error: ...>", and a comparison with the expected dump
// then fails with the reason in sight. The message also goes to err when the caller passes one; it
// stays empty on success.
std::string roundTrip(const std::string& text, std::string* err = nullptr)
{
    std::string error;
    const Json value = Json::parse(text, error);
    if (err) *err = error;
    return error.empty() ? value.dump() : "<error: " + error + ">";
}

TEST(ConfigJson, ParseAndDumpMatchPythonsSortedCompactForm)
{
    // Integers, strings, literals and nesting (python writes floats and
    // U+2028 differently; they have their own tests).
    const std::vector<std::string> inputs = {
        "{\"b\":1,\"a\":[true,false,null],\"c\":{\"z\":\"y\",\"x\":{}}}",
        " [ ] ",
        "\t{ }\r\n",
        "\"tab\\there\"",
        "\"ctl\\u0001\\u001f\\u007f\"",
        "\"quote\\\"back\\\\slash\\/\"",
        "\"\\b\\f\\n\\r\\t\"",
        "{\"dup\":1,\"dup\":2}",
        "-123456789",
        "123456789",
        "0",
        "-0",
        "\"\\u00e9\\ud83d\\ude00 raw \xC3\xA9\"",
        "[[[[]]], [{}], \"\"]",
        "{\"k\\n\": \"v\", \"B\": 1, \"a\": 2, \"\xC3\xA9\": 3}",
        "{\"archive\": {\"totalSize\": 300}, \"totalSize\": \"2048\"}",
    };

    // Two inputs rest on rules that are easy to miss. In {"dup":1,"dup":2} the last value wins, so
    // both sides write {"dup": 2}, and -0 is an integer, which comes out as 0.
    std::vector<std::string> ours;
    for (const std::string& input: inputs) ours.push_back(roundTrip(input));

    // The script ends each result with a byte 0. That byte cannot occur inside one, because
    // json.dumps escapes control characters even with ensure_ascii=False.
    const std::string python = TestSupport::runPython(
        "import json, sys\n"
        "for text in sys.argv[1:]:\n"
        "    out = json.dumps(json.loads(text), sort_keys=True, ensure_ascii=False)\n"
        "    sys.stdout.buffer.write(out.encode('utf-8') + b'\\x00')\n",
        inputs);
    std::vector<std::string> expected;
    size_t start = 0;
    // Cuts the output at each byte 0. Text after the last one would be dropped, and the count
    // check below catches a script that stopped early.
    for (size_t end; (end = python.find('\0', start)) != std::string::npos; start = end + 1) {
        expected.push_back(python.substr(start, end - start));
    }
    // Must be an ASSERT, because the loop below indexes expected by the positions of inputs.
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << "input: " << inputs[i];
}

// The length counts the minus sign: -123456789 has ten characters and becomes a double, while
// -99999999 has nine and stays an integer.
TEST(ConfigJson, NumbersWithFractionExponentOrTenCharactersAreDoublesWrittenAsPercent17g)
{
    const std::vector<std::string> doubles = {
        "0.1",  "8.5", "-2.5e-3", "1E2", "1e+2", "1234567890", "-123456789", "12345678901234567890",
        "3.141592653589793238", "1e-320", "123456789.0",
    };
    for (const std::string& text: doubles) {
        SCOPED_TRACE(text);
        char expected[64];
        // Seventeen significant digits identify a double exactly, at the price of longer text: 0.1
        // is expected as 0.10000000000000001, and 1E2 as 100.
        std::snprintf(expected, sizeof(expected), "%.17g", std::strtod(text.c_str(), nullptr));
        EXPECT_EQ(roundTrip(text), expected);
        std::string err;
        // The dump alone cannot tell the kinds apart, since 1234567890 reads the same as a double
        // or as an integer.
        EXPECT_FALSE(Json::parse(text, err).is_int());
    }

    for (const char* text: {"999999999", "-99999999", "7"}) {
        std::string err;
        const Json value = Json::parse(text, err);
        EXPECT_TRUE(value.is_int()) << text;
        EXPECT_EQ(value.dump(), text);
    }

    // 1e400 is beyond the range of a double and turns into infinity. JSON has no number for that
    // or for NaN, so null is written.
    EXPECT_EQ(roundTrip("[1e400, -1e400]"), "[null, null]");
    EXPECT_EQ(Json(std::numeric_limits<double>::quiet_NaN()).dump(), "null");
    EXPECT_EQ(Json(1024).dump(), "1024");
}

TEST(ConfigJson, LineAndParagraphSeparatorsAreEscaped)
{
    // The last character, U+202A, directly follows the two separators and must stay raw. The
    // literal is split after \xA8 because the letter b would otherwise be read as another hex
    // digit of the escape.
    EXPECT_EQ(Json("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA").dump(), "\"a\\u2028b\\u2029c\xE2\x80\xAA\"");
    EXPECT_EQ(roundTrip("\"\\u2028\""), "\"\\u2028\"");
}

TEST(ConfigJson, UnpairedSurrogatesAreKeptAsThreeBytes)
{
    // The code unit is packed like any other three-byte UTF-8 value: D800 splits into D, 20 and 00
    // (hex), which gives ED A0 80.
    EXPECT_EQ(roundTrip("\"\\ud800x\""), "\"\xED\xA0\x80x\"");
    EXPECT_EQ(roundTrip("\"\\udc00\""), "\"\xED\xB0\x80\"");
    // The escape after the high surrogate is no low surrogate, so the two are not joined and the A
    // survives as a character of its own.
    EXPECT_EQ(roundTrip("\"\\ud800\\u0041\""), "\"\xED\xA0\x80" "A\"");
}

TEST(ConfigJson, MalformedTextIsRefusedLikePythonRefusesIt)
{
    const std::vector<std::string> inputs = {
        "",          " ",          "{",          "[1,]",           "{\"a\":1,}",   "01",
        "-01",       "1.",         ".5",         "1e",             "1e+",          "-",
        "+1",        "tru",        "nul",        "True",           "\"open",       "\"bad \\x escape\"",
        "\"ctl \x01\"", "\"lf \n\"", "{\"a\" 1}", "{1:2}",          "[1 2]",        "1 2",
        "\"\\u12\"", "'single'",   "{\"a\":1}}", "[]x",            "\"\\u12g4\"",  "{\"a\":1 \"b\":2}",
    };

    // Python refuses every one of them too.
    std::string script =
        "import json, sys\n"
        "for text in sys.argv[1:]:\n"
        "    try:\n"
        "        json.loads(text)\n"
        "        print('accepted')\n"
        "    except ValueError:\n"
        "        print('refused')\n";
    std::string allRefused;
    for (size_t i = 0; i < inputs.size(); ++i) allRefused += "refused\n";
    EXPECT_EQ(TestSupport::runPython(script, inputs), allRefused);

    for (const std::string& input: inputs) {
        std::string err;
        // Null is also what the valid text null parses to, so a refusal is recognised by the
        // message and not by the value alone.
        const Json value = Json::parse(input, err);
        EXPECT_FALSE(err.empty()) << "accepted: " << input;
        EXPECT_TRUE(value.is_null()) << input;
    }

    std::string err;
    // The cast selects the overload that takes a C string; a null pointer there is reported as an
    // error.
    EXPECT_TRUE(Json::parse(static_cast<const char*>(nullptr), err).is_null());
    EXPECT_FALSE(err.empty());
    // A byte 0 inside the text is not the end of it.
    EXPECT_FALSE(Json::parse(std::string("{}\0", 3), err).is_object());
    EXPECT_FALSE(err.empty());
}

TEST(ConfigJson, NestingIsLimited)
{
    // Builds arrays within arrays: nested(2) is [[]].
    auto nested = [](int levels) { return std::string(static_cast<size_t>(levels), '[') +
                                          std::string(static_cast<size_t>(levels), ']'); };
    std::string err;
    // The outermost array does not count towards a depth of 200, so 201 brackets still parse and
    // 202 are refused.
    EXPECT_TRUE(Json::parse(nested(201), err).is_array()) << err;
    EXPECT_TRUE(Json::parse(nested(202), err).is_null());
    EXPECT_FALSE(err.empty());
    // Deep input must not exhaust the stack.
    EXPECT_TRUE(Json::parse(nested(1000000), err).is_null());
    EXPECT_FALSE(err.empty());
}

TEST(ConfigJson, AccessorsAnswerDefaultsForOtherKinds)
{
    std::string err;
    const Json value = Json::parse("{\"n\": 5, \"s\": \"x\", \"a\": [1, 2]}", err);
    ASSERT_TRUE(err.empty());
    EXPECT_EQ(value["n"].int_value(), 5);
    EXPECT_EQ(value["s"].string_value(), "x");
    EXPECT_EQ(value["a"][1].int_value(), 2);
    EXPECT_TRUE(value["missing"].is_null());
    // An index past the end answers null just as a missing key does, so lookups can be chained
    // without checking each step.
    EXPECT_TRUE(value["a"][7].is_null());
    EXPECT_EQ(value["s"].int_value(), 0);
    EXPECT_TRUE(value["n"].string_value().empty());
    EXPECT_TRUE(value["n"].object_items().empty());
    // Equality goes by keys and values; the order of the members in the text plays no part.
    EXPECT_EQ(value, Json::parse("{\"a\":[1,2],\"s\":\"x\",\"n\":5}", err));
    EXPECT_NE(value, Json::parse("{\"a\":[1,2],\"s\":\"x\",\"n\":6}", err));
}

}  // namespace
