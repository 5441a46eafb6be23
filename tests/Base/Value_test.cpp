// ctest-labels: threaded
#include "Base/Value.h"
#include "Base/SharedBuffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <strings.h>
#include <thread>
#include <typeinfo>
#include <vector>

using Public::Base::SharedBuffer;
using Public::Base::Value;
using Public::Base::Variant;
using Public::Base::variantValObj;

namespace {

// What the C library makes of a text; a failed parse (nothing converted or
// out of range) counts as zero.
int refInt32(const char* s)
{
    // strtol reports overflow through errno but never clears it, so a stale ERANGE from an earlier
    // call would turn a good parse into zero. The other parsers below reset it for the same
    // reason.
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    // The end pointer only has to move, so "42abc" gives 42 while "abc" and "+" give 0. Where long
    // is wider than int, "2147483648" parses without ERANGE, and the INT_MAX check is what makes
    // it 0 instead of a wrapped number.
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    return static_cast<int>(v);
}

// Success is returned apart from the number because out is written even on failure: strtoll stores
// LLONG_MAX or LLONG_MIN on overflow. Use out only when this returns true.
bool refInt64Ok(const char* s, long long& out)
{
    errno = 0;
    char* end = nullptr;
    out = strtoll(s, &end, 10);
    return !(end == s || errno == ERANGE);
}

long long refInt64(const char* s)
{
    long long v = 0;
    return refInt64Ok(s, v) ? v : 0;
}

// strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" gives
// 18446744073709551615 without an error. A magnitude above ULLONG_MAX, as in
// "-18446744073709551616", is ERANGE and gives 0.
unsigned long long refUint64(const char* s)
{
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    return (end == s || errno == ERANGE) ? 0 : v;
}

// The range is that of float, not double: "1e39" overflows here and counts as zero, while
// refDouble reads it normally and gives up only at texts such as "1e309".
float refFloat(const char* s)
{
    errno = 0;
    char* end = nullptr;
    float v = strtof(s, &end);
    return (end == s || errno == ERANGE) ? 0.0f : v;
}

double refDouble(const char* s)
{
    errno = 0;
    char* end = nullptr;
    double v = strtod(s, &end);
    return (end == s || errno == ERANGE) ? 0.0 : v;
}

// Formats twice: the first snprintf has no buffer and returns the length, the second writes into a
// buffer of that length plus one for the terminator. For "%d" and 42 that is 2, then 3 bytes. The
// argument must match the format, since nothing here checks it.
template <typename T>
std::string cFormat(const char* fmt, T arg)
{
    int len = snprintf(nullptr, 0, fmt, arg);
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    snprintf(buf.data(), buf.size(), fmt, arg);
    return std::string(buf.data());
}

// Same value, NaN equal to NaN, and the sign of zero kept.
template <typename F>
bool sameFloat(F a, F b)
{
    // NaN compares unequal even to itself, so it has to be settled before the == below. That == in
    // turn treats 0.0 and -0.0 as equal, which is why the sign bits are compared as well.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

const std::vector<std::string>& texts()
{
    // Built once and shared by the tests that loop over it. No entry is empty, which those tests
    // rely on when they expect a non-empty value or read text[0]. The entry with an embedded NUL
    // is written as two literals because "\034" in one piece would be a single octal escape; the
    // length 5 keeps the bytes after the NUL.
    static const std::vector<std::string> list = {
        "42abc", " -7", "\t+15", "\n 8", "0x10", "abc", " ", "  \n", "+", "-", "007", "12.7", "-12.7",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "3000000000",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-1", "-18446744073709551615", "-18446744073709551616",
        "1e-50", "1e-40", "1e-320", "1e39", "1e309", "3.4e38", "1.5e3", "0x1p3", "-0", "-0.0",
        "nan", "NaN", "-nan", "inf", "-INF", "infinity", "true", "TRUE", "False", "false", "yes", "TrUe1",
        "00000000000000000000000000000000000001", std::string("12\0" "34", 5), "\xff\xfe", "1,5", "  42  ",
    };
    return list;
}

}  // namespace

// An untyped text stays a string and is parsed anew by each conversion, so the reference is the C
// parser for the type being asked for, not one shared parse.
TEST(Value, TextConversionsMatchTheCLibrary)
{
    for (const std::string& text : texts()) {
        SCOPED_TRACE("text '" + text + "'");
        // The reference parsers stop at the first NUL while toString must return all bytes: for
        // the five-byte entry "12", NUL, "34" the numbers are 12 but the text comes back whole.
        const char* s = text.c_str();
        const Value v(text);
        ASSERT_EQ(v.type(), Value::Type_String);
        EXPECT_FALSE(v.empty());
        EXPECT_EQ(v.toString(), text);
        EXPECT_EQ(v.toInt(), refInt32(s));
        EXPECT_EQ(v.toInt64(), refInt64(s));
        EXPECT_EQ(v.toUint64(), refUint64(s));
        // Unlike toInt, which gives 0 when out of range, this takes the low 32 bits of the 64-bit
        // parse: "-1" gives 4294967295 and "4294967296" would give 0.
        EXPECT_EQ(v.toUint32(), static_cast<unsigned int>(refUint64(s)));
        // Plain equality would fail for "nan" and would let "-0" pass as +0, hence sameFloat.
        EXPECT_TRUE(sameFloat(v.toFloat(), refFloat(s))) << v.toFloat() << " vs " << refFloat(s);
        EXPECT_TRUE(sameFloat(static_cast<double>(v), refDouble(s)));

        bool expectBool = false;
        // strcasecmp stops at a NUL, so the size check is needed to demand that the whole text is
        // the word, with no bytes hidden behind a terminator.
        if (strcasecmp(s, "true") == 0 && text.size() == 4) {
            expectBool = true;
        } else if (strcasecmp(s, "false") == 0 && text.size() == 5) {
            expectBool = false;
        } else {
            // Anything but the two words is true when its base 10 integer parse is non-zero:
            // "12.7" reads 12 and is true, "0x10" reads 0 and is false, and "9223372036854775808"
            // is out of range and therefore false.
            expectBool = refInt64(s) != 0;
        }
        EXPECT_EQ(v.toBool(), expectBool);
    }
}

// With a type given, the text is parsed on construction and the value holds the result. toString
// then writes that result, not the source text: " -7" as Type_Int comes back as "-7" and "abc" as
// "0".
TEST(Value, TextWithTypeParsesLikeTheCLibrary)
{
    for (const std::string& text : texts()) {
        SCOPED_TRACE("text '" + text + "'");
        const char* s = text.c_str();

        const Value i32(text, Value::Type_Int);
        EXPECT_EQ(i32.type(), Value::Type_Int);
        // A failed parse still holds a zero of the requested type, so it is not the same as an
        // empty value.
        EXPECT_FALSE(i32.empty());
        EXPECT_EQ(i32.toInt(), refInt32(s));
        EXPECT_EQ(i32.toString(), cFormat("%d", refInt32(s)));

        const Value u32(text, Value::Type_Uint32);
        // A Type_Uint32 value made from text keeps the full 64-bit parse. "-1" gives
        // 18446744073709551615 through toUint64, and just toUint32 and toString cut it to
        // 4294967295.
        EXPECT_EQ(u32.toUint64(), refUint64(s));
        EXPECT_EQ(u32.toUint32(), static_cast<unsigned int>(refUint64(s)));
        EXPECT_EQ(u32.toString(), cFormat("%u", static_cast<unsigned int>(refUint64(s))));

        const Value dbl(text, Value::Type_Double);
        EXPECT_TRUE(sameFloat(static_cast<double>(dbl), refDouble(s)));
        // The expected float is narrowed from the double, not parsed by strtof, and the two can
        // differ: "1e39" is a valid double that narrows to infinity, while the untyped text yields
        // 0 from toFloat.
        EXPECT_TRUE(sameFloat(dbl.toFloat(), static_cast<float>(refDouble(s))));
        EXPECT_EQ(dbl.toString(), cFormat("%lf", refDouble(s)));

        const Value i64(text, Value::Type_Int64);
        EXPECT_EQ(i64.toInt64(), refInt64(s));
        EXPECT_EQ(i64.toString(), cFormat("%lld", refInt64(s)));

        const Value u64(text, Value::Type_Uint64);
        EXPECT_EQ(u64.toUint64(), refUint64(s));
        EXPECT_EQ(u64.toString(), cFormat("%llu", refUint64(s)));

        const Value b(text, Value::Type_Bool);
        // The word "false" needs no case of its own: strtoll converts nothing from it, so the
        // integer rule already gives false.
        const bool isTrueWord = strcasecmp(s, "true") == 0 && text.size() == 4;
        EXPECT_EQ(b.toBool(), isTrueWord || refInt64(s) != 0);
        EXPECT_EQ(b.toString(), b.toBool() ? "true" : "false");

        const Value c(text, Value::Type_Char);
        // Going through signed char fixes the sign whatever the platform's plain char is: the text
        // starting with byte 0xff must give -1, not 255.
        EXPECT_EQ(c.toInt(), static_cast<int>(static_cast<signed char>(text[0])));

        const Value str(text, Value::Type_String);
        EXPECT_EQ(str.toString(), text);
    }
}

TEST(Value, EmptyTextAndOutOfRangeTypesHoldNothing)
{
    // The casts on nullptr and the explicit std::string select different constructors. Without a
    // type, a null or zero-length text or buffer collapses to Type_Empty.
    for (const Value& v : {Value(), Value(""), Value(static_cast<const char*>(nullptr)), Value(std::string()),
                           Value(SharedBuffer()), Value(SharedBuffer(std::string()))}) {
        EXPECT_EQ(v.type(), Value::Type_Empty);
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(v.toString(), "");
        EXPECT_EQ(v.toInt(), 0);
        EXPECT_EQ(v.toUint64(), 0u);
        EXPECT_FALSE(v.toBool());
        EXPECT_EQ(v.toPointer(), nullptr);
    }

    // An explicit type overrides that collapse: the same "" now is a held string of length zero,
    // so empty() is false although toString still returns "".
    const Value emptyText("", Value::Type_String);
    EXPECT_EQ(emptyText.type(), Value::Type_String);
    EXPECT_FALSE(emptyText.empty());
    EXPECT_EQ(emptyText.toString(), "");

    const Value emptyInt("", Value::Type_Int);
    EXPECT_EQ(emptyInt.type(), Value::Type_Int);
    EXPECT_FALSE(emptyInt.empty());
    EXPECT_EQ(emptyInt.toString(), "0");
    const Value failedDouble("x", Value::Type_Double);
    EXPECT_EQ(failedDouble.toString(), "0.000000");
    // 3000000000 exceeds INT_MAX, 2147483647, so as Type_Int it becomes 0 instead of wrapping; the
    // next check shows that the same text fits Type_Int64.
    const Value tooBig("3000000000", Value::Type_Int);
    EXPECT_EQ(tooBig.toInt(), 0);
    EXPECT_EQ(Value("3000000000", Value::Type_Int64).toInt64(), 3000000000LL);

    // The constructor must take type numbers it cannot convert to. The number is kept as the type
    // and the value counts as non-empty, yet conversions fall back to 0, "" and false even though
    // the text is "123".
    for (int number : {10, 11, 255, -1}) {
        const Value odd("123", static_cast<Value::Type>(number));
        EXPECT_EQ(static_cast<int>(odd.type()), number);
        EXPECT_FALSE(odd.empty());
        EXPECT_EQ(odd.toInt(), 0);
        EXPECT_EQ(odd.toString(), "");
        EXPECT_FALSE(odd.toBool());
    }
}

TEST(Value, IntegersConvertLikeCCasts)
{
    for (int x : {0, 1, -1, 42, -5, 65, INT_MAX, INT_MIN}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Int);
        EXPECT_EQ(v.toInt(), x);
        EXPECT_EQ(v.toInt64(), x);
        EXPECT_EQ(v.toUint32(), static_cast<unsigned int>(x));
        // The sign is extended to 64 bits before the value becomes unsigned, so -1 gives
        // 18446744073709551615, not 4294967295.
        EXPECT_EQ(v.toUint64(), static_cast<unsigned long long>(static_cast<long long>(x)));
        EXPECT_EQ(v.toFloat(), static_cast<float>(x));
        EXPECT_EQ(static_cast<double>(v), static_cast<double>(x));
        EXPECT_EQ(v.toBool(), x != 0);
        EXPECT_EQ(v.toString(), cFormat("%d", x));
    }
    // Values above INT_MAX show the two directions: 3000000000 wraps to -1294967296 in toInt but
    // stays positive in toInt64, because an unsigned source is extended with zeros.
    for (unsigned int x : {0u, 1u, 3000000000u, 4294967295u}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Uint32);
        EXPECT_EQ(v.toInt(), static_cast<int>(x));
        EXPECT_EQ(v.toInt64(), static_cast<long long>(x));
        EXPECT_EQ(v.toUint32(), x);
        EXPECT_EQ(v.toUint64(), x);
        EXPECT_EQ(v.toFloat(), static_cast<float>(x));
        EXPECT_EQ(v.toString(), cFormat("%u", x));
    }
    // A long is stored as Type_Int64. Narrowing keeps the low 32 bits, so (1L << 32) + 7 gives 7;
    // the list needs a 64-bit long. This differs from text, where an out-of-range number gives 0.
    for (long x : {0L, -1L, 5000000000L, -5000000000L, LONG_MAX, LONG_MIN, (1L << 32) + 7}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Int64);
        EXPECT_EQ(v.toInt(), static_cast<int>(x));
        EXPECT_EQ(v.toInt64(), x);
        EXPECT_EQ(v.toUint32(), static_cast<unsigned int>(x));
        EXPECT_EQ(v.toUint64(), static_cast<unsigned long long>(x));
        EXPECT_EQ(v.toFloat(), static_cast<float>(x));
        EXPECT_EQ(static_cast<double>(v), static_cast<double>(x));
        EXPECT_EQ(v.toString(), cFormat("%ld", x));
    }
    // 1UL << 63 has just the top bit set: toInt64 reads it as the lowest signed value, and toInt
    // and toUint32 drop the bit and give 0.
    for (unsigned long x : {0UL, 12345UL, 1UL << 63, ULONG_MAX}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Uint64);
        EXPECT_EQ(v.toInt(), static_cast<int>(x));
        EXPECT_EQ(v.toInt64(), static_cast<long long>(x));
        EXPECT_EQ(v.toUint32(), static_cast<unsigned int>(x));
        EXPECT_EQ(v.toUint64(), x);
        EXPECT_EQ(v.toFloat(), static_cast<float>(x));
        EXPECT_EQ(v.toString(), cFormat("%lu", x));
    }
    // Where char is signed, static_cast<char>(-56) must convert as a negative number, giving
    // 4294967240 from toUint32.
    for (char x : {'A', 'h', '0', '\0', static_cast<char>(-56)}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Char);
        EXPECT_EQ(v.toInt(), static_cast<int>(x));
        EXPECT_EQ(v.toUint32(), static_cast<unsigned int>(static_cast<int>(x)));
        EXPECT_EQ(v.toUint64(), static_cast<unsigned long long>(static_cast<long long>(x)));
        EXPECT_EQ(v.toFloat(), static_cast<float>(x));
        EXPECT_EQ(v.toBool(), x != 0);
        // A NUL character gives an empty text, not a one-byte string holding NUL.
        EXPECT_EQ(v.toString(), x == 0 ? std::string() : std::string(1, x));
    }
    for (bool x : {true, false}) {
        const Value v(x);
        EXPECT_EQ(v.type(), Value::Type_Bool);
        EXPECT_EQ(v.toInt(), x ? 1 : 0);
        EXPECT_EQ(v.toUint64(), x ? 1u : 0u);
        EXPECT_EQ(v.toFloat(), x ? 1.0f : 0.0f);
        EXPECT_EQ(v.toBool(), x);
        EXPECT_EQ(v.toString(), x ? "true" : "false");
    }
}

TEST(Value, DoublesTruncateAndSaturateToTheLowestSignedValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected results are written out because a C++ cast from a double that does not fit the
    // integer type is undefined, so a cast could not serve as the reference.
    struct Case {
        double d;
        int i32;
        long long i64;
        unsigned int u32;
        unsigned long long u64;
    };
    // Each signed type falls to its lowest value when the truncated number does not fit: 3e9 is
    // INT_MIN as int but exact as 64-bit. The u32 column is the low half of the i64 one, so 1e19
    // gives LLONG_MIN and then 0. In the u64 column, values from 2^63 up to 2^64 are exact, 2^64
    // and +inf give 0, and NaN, -inf and -1e19 give 2^63.
    const Case cases[] = {
        {12.7, 12, 12, 12u, 12ull},
        {-12.7, -12, -12, 4294967284u, 18446744073709551604ull},
        {-1.0, -1, -1, 4294967295u, 18446744073709551615ull},
        {0.1, 0, 0, 0u, 0ull},
        {2147483647.9, 2147483647, 2147483647, 2147483647u, 2147483647ull},
        {-2147483648.5, INT_MIN, -2147483648LL, 2147483648u, 18446744071562067968ull},
        {3e9, INT_MIN, 3000000000LL, 3000000000u, 3000000000ull},
        {1e19, INT_MIN, LLONG_MIN, 0u, 10000000000000000000ull},
        {18446744073709551616.0, INT_MIN, LLONG_MIN, 0u, 0ull},
        {-1e19, INT_MIN, LLONG_MIN, 0u, 9223372036854775808ull},
        {nan, INT_MIN, LLONG_MIN, 0u, 9223372036854775808ull},
        {inf, INT_MIN, LLONG_MIN, 0u, 0ull},
        {-inf, INT_MIN, LLONG_MIN, 0u, 9223372036854775808ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        const Value v(c.d);
        EXPECT_EQ(v.type(), Value::Type_Double);
        EXPECT_EQ(v.toInt(), c.i32);
        EXPECT_EQ(v.toInt64(), c.i64);
        EXPECT_EQ(v.toUint32(), c.u32);
        EXPECT_EQ(v.toUint64(), c.u64);
        EXPECT_TRUE(sameFloat(v.toFloat(), static_cast<float>(c.d)));
        EXPECT_TRUE(sameFloat(static_cast<double>(v), c.d));
        // NaN differs from 0.0, so its row expects true; -0.0 equals 0.0 and is checked as false
        // after the loop.
        EXPECT_EQ(v.toBool(), c.d != 0.0);
        EXPECT_EQ(v.toString(), cFormat("%lf", c.d));
    }
    EXPECT_TRUE(Value(nan).toBool());
    EXPECT_FALSE(Value(-0.0).toBool());
}

TEST(Value, DoublesKeepFullPrecision)
{
    // operator double reads the held double itself; toFloat stays single.
    EXPECT_EQ(static_cast<double>(Value(0.1)), 0.1);
    // A detour through float would show here, since the nearest float to 123456789 is 123456792.
    EXPECT_EQ(static_cast<double>(Value(123456789.0)), 123456789.0);
    EXPECT_EQ(static_cast<double>(Value("0.1")), 0.1);
    EXPECT_EQ(static_cast<double>(Value("0.1", Value::Type_Double)), 0.1);
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; it lies
    // halfway and rounds to the even neighbour, 2^53.
    EXPECT_EQ(static_cast<double>(Value(9007199254740993L)), 9007199254740992.0);
    EXPECT_EQ(Value(0.1).toFloat(), 0.1f);
    EXPECT_EQ(static_cast<float>(Value(0.1)), 0.1f);
    EXPECT_EQ(Value(0.1).toString(), "0.100000");
    EXPECT_EQ(Value(12.7).toInt(), 12);
    EXPECT_EQ(Value(-12.7).toInt(), -12);
}

// Every integer type's text is what printf writes, over each power of ten
// and its neighbours, both signs, and the type's ends.
TEST(Value, IntegerTextsArePrintfs)
{
    std::vector<unsigned long long> magnitudes = {0, ULLONG_MAX, (unsigned long long)LLONG_MAX + 1};
    // The bound keeps both p * 10 - 1 and the step p *= 10 from overflowing; the last round has p
    // = 10^18. For p = 100 the round adds 99, 100, 101 and 999, the places where the digit count
    // changes and their neighbours.
    for (unsigned long long p = 1; p <= ULLONG_MAX / 10; p *= 10) {
        for (unsigned long long m : {p - 1, p, p + 1, p * 10 - 1}) magnitudes.push_back(m);
    }
    for (unsigned long long m : magnitudes) {
        SCOPED_TRACE(m);
        // Magnitudes too big for int are not skipped: the narrowing leaves another int to test,
        // for example 10000000000 becomes 1410065408.
        const int i = static_cast<int>(m);
        EXPECT_EQ(Value(i).toString(), cFormat("%d", i));
        EXPECT_EQ(Value(-i).toString(), cFormat("%d", -i));
        const unsigned int u = static_cast<unsigned int>(m);
        EXPECT_EQ(Value(u).toString(), cFormat("%u", u));
        const long long ll = static_cast<long long>(m);
        EXPECT_EQ(Value(ll).toString(), cFormat("%lld", ll));
        // The negation is done on the unsigned m, where wrapping is defined. For m = 2^63 it gives
        // LLONG_MIN, which could not be reached by negating a long long.
        EXPECT_EQ(Value(static_cast<long long>(0 - m)).toString(), cFormat("%lld", static_cast<long long>(0 - m)));
        EXPECT_EQ(Value(m).toString(), cFormat("%llu", m));
    }
    // The lowest values have no positive counterpart of the same type, so code that negates first
    // and then writes digits would fail here. Literals keep these two checks independent of
    // printf.
    EXPECT_EQ(Value(INT_MIN).toString(), "-2147483648");
    EXPECT_EQ(Value(LLONG_MIN).toString(), "-9223372036854775808");
}

// A text handed over (moved) makes the value a copy of it makes.
TEST(Value, MovedTextsHoldWhatCopiedOnesHold)
{
    for (const std::string& text : {std::string(), std::string("5"), std::string("keep-alive"),
                                    std::string("a\0b", 3), std::string(300, 'x')}) {
        // The move takes a separate copy because text is still needed as the reference after the
        // moved-from string is left in an unspecified state.
        std::string moved = text;
        const Value fromMoved(std::move(moved));
        const Value fromCopy(text);
        EXPECT_EQ(fromMoved.type(), fromCopy.type());
        EXPECT_EQ(fromMoved.empty(), text.empty());
        EXPECT_EQ(fromMoved.toString(), text);
        EXPECT_EQ(fromMoved.toInt(), fromCopy.toInt());
    }
    Variant held;
    std::string kept = "kept";
    held.holdMoved(kept);
    EXPECT_EQ(kept, "kept") << "an lvalue is copied, not taken";
    EXPECT_EQ(held.get<std::string>(), "kept");
    // Holding again replaces the earlier "kept", this time from a temporary that may be taken
    // over.
    held.holdMoved(std::string(40, 'y'));
    EXPECT_EQ(held.get<std::string>(), std::string(40, 'y'));
}

TEST(Value, LongTextsAreNotCut)
{
    // The digits after 1e25's first sixteen are not noise to be trimmed: they are the exact value
    // of the nearest double, which "%lf" prints in full.
    EXPECT_EQ(Value(1e25).toString(), "10000000000000000905969664.000000");
    EXPECT_EQ(Value(1e40).toString(), cFormat("%lf", 1e40));
    // The longest default text: a sign, 309 digits, the point and six decimals make 317
    // characters, so a small fixed buffer would cut it.
    EXPECT_EQ(Value(-1.7976931348623157e308).toString(), cFormat("%lf", -1.7976931348623157e308));
    // Widths in the caller's format count too: "7" is followed by 99 spaces here, and preceded by
    // 199 zeros in the next check.
    EXPECT_EQ(Value(7).toString("%-100d").size(), 100u);
    EXPECT_EQ(Value(7).toString("%0200d"), std::string(199, '0') + "7");
}

TEST(Value, PointersAreHeldNotFollowed)
{
    int target = 5;
    const unsigned char bytes[4] = {1, 2, 3, 4};
    const Value p(static_cast<const void*>(&target));
    EXPECT_EQ(p.type(), Value::Type_Pointer);
    EXPECT_EQ(p.toPointer(), &target);
    EXPECT_EQ(p.toInt64(), static_cast<long long>(reinterpret_cast<uintptr_t>(&target)));
    EXPECT_EQ(p.toUint64(), reinterpret_cast<uintptr_t>(&target));
    EXPECT_EQ(p.toInt(), static_cast<int>(reinterpret_cast<uintptr_t>(&target)));
    EXPECT_TRUE(p.toBool());
    EXPECT_EQ(p.toString(), cFormat("%p", static_cast<const void*>(&target)));

    // A pointer to unsigned char is held as an address, unlike a pointer to char, which is read as
    // text.
    const Value u(bytes);
    EXPECT_EQ(u.type(), Value::Type_Pointer);
    EXPECT_EQ(u.toPointer(), static_cast<const void*>(bytes));

    // A null void pointer is still a held pointer: not empty, but false. A null const char* gives
    // Type_Empty instead.
    const Value null(static_cast<const void*>(nullptr));
    EXPECT_EQ(null.type(), Value::Type_Pointer);
    EXPECT_FALSE(null.empty());
    EXPECT_FALSE(null.toBool());
    EXPECT_EQ(null.toString(), cFormat("%p", static_cast<void*>(nullptr)));

    // toPointer does not convert other types: an int gives null, and so does a text that looks
    // like an address unless it was built with Type_Pointer.
    EXPECT_EQ(Value(5).toPointer(), nullptr);
    EXPECT_EQ(Value("0x1234").toPointer(), nullptr);

    struct TextCase {
        const char* text;
        const void* expect;
    };
    // Pointer texts are read in base 16 with or without the prefix, so "1234" is address 0x1234,
    // not decimal 1234. Leading blanks are skipped, and "zz" holds a null pointer without becoming
    // empty. The addresses are compared, never dereferenced.
    for (const TextCase& c : {TextCase{"0x1234", reinterpret_cast<const void*>(0x1234)},
                              TextCase{"1234", reinterpret_cast<const void*>(0x1234)},
                              TextCase{"  0xDEADbeef", reinterpret_cast<const void*>(0xdeadbeef)},
                              TextCase{"zz", nullptr}}) {
        const Value v(c.text, Value::Type_Pointer);
        EXPECT_EQ(v.type(), Value::Type_Pointer);
        EXPECT_FALSE(v.empty());
        EXPECT_EQ(v.toPointer(), c.expect) << c.text;
        EXPECT_EQ(v.toUint64(), reinterpret_cast<uintptr_t>(c.expect));
    }
}

TEST(Value, CallerFormats)
{
    EXPECT_EQ(Value(42).toString("%05d"), "00042");
    EXPECT_EQ(Value(255).toString("%#x"), "0xff");
    EXPECT_EQ(Value(3.14159).toString("%.2f"), "3.14");
    EXPECT_EQ(Value(5000000000L).toString("id=%lld!"), "id=5000000000!");
    EXPECT_EQ(Value(-1).toString("%u"), "4294967295");
    // No format is passed here: the default one for Type_Uint32 prints 32 bits, although the value
    // parsed from "-1" is wider.
    EXPECT_EQ(Value("-1", Value::Type_Uint32).toString(), "4294967295");
    EXPECT_EQ(Value('x').toString("[%c]"), "[x]");
    // Ignored for text and bool.
    EXPECT_EQ(Value("abc").toString("%05d"), "abc");
    EXPECT_EQ(Value(true).toString("%d"), "true");
    // A format that does not fit the argument never reads the wrong type.
    EXPECT_EQ(Value(42).toString("%s"), "42");
    EXPECT_EQ(Value(42).toString("%n"), "");
    // The argument is converted to suit the format, so 1.5 is truncated to 1 for "%d" instead of
    // having its bytes read as an int.
    EXPECT_EQ(Value(1.5).toString("%d"), "1");
    // A second conversion has no argument of its own and must print 0, not whatever a variadic
    // call would find there.
    EXPECT_EQ(Value(42).toString("%d %d"), "42 0");
}

TEST(Value, BoolWordsAndEdgeCases)
{
    EXPECT_TRUE(Value("TRUE", Value::Type_Bool).toBool());
    EXPECT_TRUE(Value("2", Value::Type_Bool).toBool());
    EXPECT_FALSE(Value("0", Value::Type_Bool).toBool());
    const Value yes("yes", Value::Type_Bool);
    // "yes" is not a known word and has no digits, so it is false, yet it is a held bool and not
    // an empty value.
    EXPECT_FALSE(yes.toBool());
    EXPECT_FALSE(yes.empty());
    EXPECT_EQ(Value("hello", Value::Type_Char).toString(), "h");
    EXPECT_FALSE(Value("FALSE").toBool());
    EXPECT_FALSE(Value("   ").toBool());
    // A char converts by its code, and '0' is 48, hence true. The text "0" is parsed as a number
    // and is false.
    EXPECT_TRUE(Value('0').toBool());
    EXPECT_TRUE(Value("12.7").toBool());
    EXPECT_EQ(Value("12.7").toInt(), 12);
    EXPECT_EQ(Value("12.7").toFloat(), strtof("12.7", nullptr));

    const Value minusOne("-1", Value::Type_Uint32);
    EXPECT_EQ(minusOne.toUint32(), 4294967295u);
    EXPECT_EQ(minusOne.toUint64(), 18446744073709551615ull);
}

TEST(Value, CastOperators)
{
    const Value v("123");
    // The declared type on each line picks the cast operator through implicit conversion, so
    // removing one of them or making it explicit breaks the build here.
    const int i = v;
    const long l = v;
    const unsigned int u = v;
    const unsigned long ul = v;
    const float f = v;
    const double d = v;
    const bool b = v;
    const std::string s = v;
    EXPECT_EQ(i, 123);
    EXPECT_EQ(l, 123);
    EXPECT_EQ(u, 123u);
    EXPECT_EQ(ul, 123u);
    EXPECT_EQ(f, 123.0f);
    EXPECT_EQ(d, 123.0);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "123");
}

TEST(Value, ComparisonsAreOnTheText)
{
    // Both sides are turned into text first, so 10 sorts before 9 because '1' is less than '9',
    // and 2 differs from 2.0 because the texts are "2" and "2.000000".
    EXPECT_TRUE(Value(10) < Value(9));
    EXPECT_TRUE(Value(9) > Value(10));
    EXPECT_TRUE(Value(2) != Value(2.0));
    EXPECT_TRUE(Value(true) == Value("true"));
    EXPECT_TRUE(Value() == Value(""));
    EXPECT_TRUE(Value(42) == Value("42"));
    EXPECT_TRUE(Value("ab") < Value("abc"));
    // Bytes compare as unsigned: 0xff is 255 and sorts after 'a'. A signed char comparison would
    // see -1 and reverse the order.
    EXPECT_TRUE(Value("\xff") > Value("a"));
    EXPECT_TRUE(Value("a") <= Value("a"));
    EXPECT_TRUE(Value("a") >= Value("a"));
    EXPECT_FALSE(Value("b") <= Value("a"));
    EXPECT_FALSE(Value("a") >= Value("b"));
}

TEST(Value, AllNumber)
{
    // The check is for digits in the text form, so a minus sign, the point in "3.000000" and an
    // empty text each make it false, while leading zeros are fine.
    EXPECT_FALSE(Value(-5).allNumber());
    EXPECT_TRUE(Value("007").allNumber());
    EXPECT_FALSE(Value(3.0).allNumber());
    EXPECT_FALSE(Value().allNumber());
    EXPECT_TRUE(Value(5000000000UL).allNumber());
    EXPECT_FALSE(Value("12a").allNumber());
}

TEST(Value, SharedBufferRoundTrip)
{
    // The explicit length 5 carries the bytes past the NUL; without it the std::string would end
    // at "ab".
    const Value fromBuffer(SharedBuffer(std::string("ab\0cd", 5)));
    EXPECT_EQ(fromBuffer.type(), Value::Type_String);
    EXPECT_EQ(fromBuffer.toString(), std::string("ab\0cd", 5));

    const SharedBuffer buffer = Value(42).toBuffer("%04d");
    EXPECT_EQ(buffer.toStdString(), "0042");
    // The implicit conversion takes no format, so the default for the held type applies, here
    // "%lf" with six decimals.
    const SharedBuffer converted = Value(1.5);
    EXPECT_EQ(converted.toStdString(), "1.500000");
    EXPECT_EQ(Value().toBuffer().size(), 0u);
}

TEST(Value, CopiesShareTheHeldObjectAndAssignmentDoesNotAlias)
{
    Value first(1);
    const Value copy(first);
    first = Value(2);
    EXPECT_EQ(copy.toInt(), 1);
    EXPECT_EQ(first.toInt(), 2);

    // Self-assignment through a reference: the held text must survive even though source and
    // target are the same object.
    Value self("self");
    const Value& alias = self;
    self = alias;
    EXPECT_EQ(self.toString(), "self");

    Variant a;
    a.hold<int>(7);
    const Variant b(a);
    // Equal addresses prove that the copy shares the held object instead of cloning it; the
    // assignment to c below must do the same.
    EXPECT_EQ(&a.get<int>(), &b.get<int>());
    Variant c;
    c = a;
    EXPECT_EQ(&c.get<int>(), &a.get<int>());
    // Holding a new value puts a new object in place and does not write into the shared one. That
    // is what lets copies share: b still reads 7 after a moves on to 8.
    a.hold<int>(8);
    EXPECT_EQ(b.get<int>(), 7);
    EXPECT_NE(&a.get<int>(), &b.get<int>());
}

TEST(Value, VariantDefaultsAndTypeNames)
{
    Variant v;
    EXPECT_FALSE(v.holds());
    EXPECT_EQ(v.get<int>(), 0);
    EXPECT_EQ(v.get<std::string>(), "");
    v.hold<int>(3);
    EXPECT_EQ(v.get<int>(), 3);
    // get does not convert. Asking for a type other than the held one returns that type's default,
    // so a held int 3 reads as 0 through long long.
    EXPECT_EQ(v.get<long long>(), 0);
    EXPECT_EQ(v.get<double>(), 0.0);
    EXPECT_EQ(v.get<const void*>(), nullptr);
    // The default is one object per type.
    EXPECT_EQ(&v.get<double>(), &Variant().get<double>());

    const variantValObj<std::string> text("x");
    EXPECT_EQ(text.typeName(), typeid(std::string).name());
    // This length depends on how the standard library in use names std::string, so a different
    // library or string ABI may need another number.
    EXPECT_EQ(text.typeName().size(), 52u);
    EXPECT_EQ(variantValObj<int>(1).typeName(), typeid(int).name());
    variantValObj<double> d(2.5);
    auto clone = d.clone();
    // Fatal on failure because the lines below dereference the clone.
    ASSERT_NE(clone.get(), nullptr);
    // The dynamic type is checked before the static_cast below, which would not notice a clone of
    // the wrong class.
    EXPECT_EQ(typeid(*clone), typeid(variantValObj<double>));
    EXPECT_EQ(static_cast<variantValObj<double>*>(clone.get())->get(), 2.5);
}

TEST(Value, CopiesAcrossThreads)
{
    // Read by the threads without a lock, so copying a const Value must be possible from several
    // threads at once. Each entry has a non-empty text, which the loop checks; "x" as Type_Double
    // prints "0.000000".
    const std::vector<Value> sources = {Value(42), Value("text"), Value(1.25), Value(5000000000L),
                                        Value("x", Value::Type_Double), Value('c'), Value(true)};
    // Guards the slots, not the values: objects shared through copies are used outside the lock.
    std::mutex slotMutex;
    std::vector<Value> slots(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // remaining captures are references to locals that must outlive the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t staggers the threads: in round 0 thread 0 copies source 0, thread 1
                // source 1, and with seven sources thread 7 shares source 0 again.
                Value mine = sources[static_cast<size_t>(i + t) % sources.size()];
                const std::string text = mine.toString();
                EXPECT_FALSE(text.empty());
                Value made(std::to_string(i), Value::Type_Int64);
                {
                    // Values made in one thread are dropped in another.
                    std::lock_guard<std::mutex> lock(slotMutex);
                    // After the swap, made holds what a thread left in the slot earlier, or an
                    // empty value on the slot's first use. It is then copied, read and destroyed
                    // outside the lock.
                    std::swap(made, slots[static_cast<size_t>(i) % slots.size()]);
                }
                mine = made;
                (void)mine.toInt64();
                (void)(mine == sources[0]);
            }
        });
    }
    // Joining comes before the final checks and before the locals captured by reference are
    // destroyed; a std::thread destroyed while still joinable would also terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sources[0].toInt(), 42);
    EXPECT_EQ(sources[1].toString(), "text");
}
