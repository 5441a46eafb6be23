/*
 * Checks a printf-style formatter that takes its arguments as a vector of Value, mostly by
 * comparing its text with what the C library's snprintf gives for the same spec. Shared tables of
 * letters, length modifiers, values and flag/width/precision prefixes feed both an exhaustive
 * sweep and a seeded random mix; a reference function picks the native argument for each letter,
 * and a small wrapper captures the engine's text and count. Fixed tables cover what snprintf
 * cannot judge: malformed specs, missing or surplus arguments, null inputs and capped widths. A
 * last test throws random bytes at the engine and checks only bounds, termination and the returned
 * count.
 */
#include "Base/StringEx.h"
#include "Base/StringExFormat.h"
#include "Base/Value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using Public::Base::portable_vsnprintf1;
using Public::Base::StringEx;
using Public::Base::Value;

namespace {

// The count is kept beside the text because the two can differ: when a literal is cut, the engine
// returns the full size although the text is one byte shorter.
struct Result {
    std::string text;
    int count;
};

Result format(const char* fmt, const std::vector<Value>& args, int size = 4096)
{
    // The filler is not NUL, so the text ends only where the engine itself wrote a terminator.
    // Callers must pass a size of at least 1, since the buffer is read as a C string afterwards.
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), 'Z');
    const int count = StringEx::_snprintf_x(buf.data(), size, fmt, args);
    return Result{std::string(buf.data()), count};
}

std::string run(const char* fmt, const std::vector<Value>& args)
{
    return format(fmt, args).text;
}

// The C library's output for one spec and the native argument the engine is
// documented to pass for it; size is the room given to snprintf.
std::string reference(const std::string& spec, const std::string& length, char letter, const Value& v, size_t size)
{
    // The vector starts zeroed and holds at least one byte, so a size of 0, for which snprintf
    // writes nothing, still reads back as an empty string.
    std::vector<char> buf(size > 0 ? size : 1);
    const char* f = spec.c_str();
    switch (letter) {
        case 'd':
            if (length == "l") {
                snprintf(buf.data(), size, f, static_cast<long>(v.toInt64()));
            } else if (length == "ll") {
                snprintf(buf.data(), size, f, v.toInt64());
            } else {
                // The h and hh lengths land here too: variadic arguments are promoted to int, and
                // snprintf narrows by the spec. For example, 70000 under %hd prints 4464, which is
                // 70000 - 65536.
                snprintf(buf.data(), size, f, v.toInt());
            }
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (length == "l") {
                snprintf(buf.data(), size, f, static_cast<unsigned long>(v.toUint64()));
            } else if (length == "ll") {
                snprintf(buf.data(), size, f, v.toUint64());
            } else {
                // Narrowing goes through 64 bits first, so the low 32 bits survive: 5000000000
                // becomes 705032704, or 2a05f200 under %x.
                snprintf(buf.data(), size, f, static_cast<unsigned int>(v.toUint64()));
            }
            break;
        case 'c':
            // Only the low byte counts: 322 becomes 66 and prints B, and -56 prints the byte 200.
            snprintf(buf.data(), size, f, static_cast<int>(static_cast<signed char>(v.toInt())));
            break;
        case 'e':
        case 'f':
        case 'g':
            snprintf(buf.data(), size, f, static_cast<double>(v));
            break;
        case 'p':
            snprintf(buf.data(), size, f, v.toPointer());
            break;
        case 's':
            // Going through c_str() cuts a value at an embedded NUL, so the three-byte text in the
            // table is expected to print as just a.
            snprintf(buf.data(), size, f, v.toString().c_str());
            break;
    }
    return std::string(buf.data());
}

// One group of specs: each character of letters is combined with each length, and each resulting
// spec is tried with each value.
struct Family {
    const char* letters;
    std::vector<std::string> lengths;
    std::vector<Value> values;
};

// Static storage keeps this address valid and unchanged for the whole run, so the pointer value
// prints the same in each call.
int gTarget = 12345;

// The integer, double, text and pointer groups also hold values of other kinds, such as text under
// integer letters, so the engine's conversions must agree with the Value accessors used in
// reference(). A value added here enters both the exhaustive and the mixed test, and its longest
// output must fit the 1024 bytes they give to reference().
std::vector<Family> families()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Value> integers = {Value(0),     Value(42),         Value(-1),         Value(INT_MIN),
                                         Value(5000000000L), Value(-5000000000L), Value(ULONG_MAX), Value(4000000000u),
                                         Value('A'),   Value("123"),      Value(-12.7),      Value(true),
                                         Value()};
    const std::vector<Value> doubles = {Value(0.1),   Value(-2.5),  Value(123456789.0), Value(1e-7),
                                        Value(1e25),  Value(-0.0),  Value(1e308),       Value(nan),
                                        Value(-inf),  Value(42),    Value("3.14159"),   Value()};
    const std::vector<Value> texts = {Value("abc"), Value("hello world"), Value(42), Value(),
                                      Value(std::string("a\0b", 3)), Value(2.5)};
    const std::vector<Value> pointers = {Value(static_cast<const void*>(&gTarget)), Value(static_cast<const void*>(nullptr)),
                                         Value(5), Value("0x1234", Value::Type_Pointer)};
    const std::vector<Value> chars = {Value(65), Value('z'), Value(static_cast<char>(-56)), Value(322)};
    return {
        {"duxXo", {"", "h", "hh", "l", "ll"}, integers},
        {"efg", {"", "l"}, doubles},
        {"s", {""}, texts},
        {"p", {""}, pointers},
        {"c", {""}, chars},
    };
}

// Every subset of the flags, a few widths and precisions.
std::vector<std::string> prefixes()
{
    const char flagChars[] = "-+ #0";
    const std::vector<std::string> widths = {"", "1", "7", "23"};
    const std::vector<std::string> precisions = {"", ".", ".0", ".4", ".17"};
    std::vector<std::string> out;
    for (int mask = 0; mask < 32; ++mask) {
        std::string flags;
        for (int bit = 0; bit < 5; ++bit) {
            // Bit n selects character n of flagChars, so mask 17 (bits 0 and 4) gives "-0".
            if (mask & (1 << bit)) flags += flagChars[bit];
        }
        for (const std::string& w : widths) {
            // 32 flag sets times 4 widths times 5 precisions make 640 prefixes.
            for (const std::string& p : precisions) out.push_back("%" + flags + w + p);
        }
    }
    return out;
}

}  // namespace

TEST(Format, DocumentedCases)
{
    struct Case {
        const char* fmt;
        std::vector<Value> args;
        const char* expect;
    };
    // Several rows settle cases that are easy to break. In %5%d the second percent starts over, so
    // the abandoned width neither pads nor uses up the argument. A spec that the format ends in
    // the middle of prints nothing, missing arguments print as 0 or empty text, and surplus ones
    // are ignored. The %ld, %lu and %lx rows need a 64-bit long.
    const Case cases[] = {
        {"%d%%", {Value(5)}, "5%"},
        {"%5%d", {Value(7)}, "7"},
        {"a%", {Value(1)}, "a"},
        {"a%-5", {Value(1)}, "a"},
        {"%d %s", {}, "0 "},
        {"%lld", {Value(-1L)}, "-1"},
        {"%lld", {Value(5000000000L)}, "5000000000"},
        {"%d", {Value(-5)}, "-5"},
        {"%u", {Value(-1)}, "4294967295"},
        {"%llu", {Value(-1)}, "18446744073709551615"},
        {"%lu", {Value(-1)}, "18446744073709551615"},
        {"%x", {Value(5000000000L)}, "2a05f200"},
        {"%lx", {Value(5000000000L)}, "12a05f200"},
        {"%d", {Value(5000000000L)}, "705032704"},
        {"%ld", {Value(5000000000L)}, "5000000000"},
        {"%hd", {Value(70000)}, "4464"},
        {"%hhu", {Value(300)}, "44"},
        {"%.10f", {Value(0.1)}, "0.1000000000"},
        {"%f", {Value(0.1)}, "0.100000"},
        {"%.0f", {Value(123456789.0)}, "123456789"},
        {"%c", {Value(65)}, "A"},
        {"%s", {Value(42)}, "42"},
        {"[%s]", {Value()}, "[]"},
        {"%-20s%-20s", {Value("a"), Value("b")}, "a                   b                   "},
        {"%s-%s", {Value("x"), Value("y"), Value("unused")}, "x-y"},
        {"%%%%", {}, "%%"},
        {"100%%", {}, "100%"},
    };
    for (const Case& c : cases) {
        const Result r = format(c.fmt, c.args);
        EXPECT_EQ(r.text, c.expect) << c.fmt;
        // With ample room the count is simply the text length, without the NUL.
        EXPECT_EQ(r.count, static_cast<int>(strlen(c.expect))) << c.fmt;
    }

    // The spelling of a null pointer depends on the C library, so it is taken from snprintf. Both
    // an integer argument and a missing one must print as that null pointer.
    char nullPointer[32];
    snprintf(nullPointer, sizeof(nullPointer), "%p", static_cast<void*>(nullptr));
    EXPECT_EQ(run("%p", {Value(5)}), nullPointer);
    EXPECT_EQ(run("%p", {}), nullPointer);
}

TEST(Format, SizesAndNullArguments)
{
    // The literal fills all four bytes and the NUL then replaces the d, so the count is 4 while
    // the text has 3 characters.
    Result r = format("abcdef", {}, 4);
    EXPECT_EQ(r.text, "abc");
    EXPECT_EQ(r.count, 4);
    // A conversion, unlike a literal, is cut with room left for the NUL, so the count here equals
    // the text length.
    r = format("%s", {Value("abcdef")}, 4);
    EXPECT_EQ(r.text, "abc");
    EXPECT_EQ(r.count, 3);
    r = format(nullptr, {Value(1)});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.count, 0);
    // The first number is cut to 12, and the single byte left is not enough for the 6 to print
    // anything, so the count stays 2.
    r = format("%d%d", {Value(12345), Value(6)}, 3);
    EXPECT_EQ(r.text, "12");
    EXPECT_EQ(r.count, 2);
    // The percent sign takes the first byte and the x the second, which the NUL then replaces:
    // count 2, text of one character.
    r = format("%%x", {}, 2);
    EXPECT_EQ(r.text, "%");
    EXPECT_EQ(r.count, 2);

    char buf[8] = "keep";
    // With a size of zero or less, or with no buffer, the call returns 0 and must not touch the
    // memory, not even to write a NUL.
    EXPECT_EQ(StringEx::_snprintf_x(buf, 0, "abc", {}), 0);
    EXPECT_EQ(StringEx::_snprintf_x(buf, -5, "abc", {}), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(StringEx::_snprintf_x(nullptr, 8, "abc", {}), 0);
    EXPECT_EQ(portable_vsnprintf1(buf, 0, "abc", {}), 0);
    EXPECT_STREQ(buf, "keep");
    // One byte of room is taken by the literal and then overwritten by the NUL, hence a count of 1
    // with empty text.
    EXPECT_EQ(portable_vsnprintf1(buf, 1, "abc", {}), 1);
    EXPECT_STREQ(buf, "");
}

// Flags x width x precision x length x letter, each against snprintf with
// the native argument.
TEST(Format, GeneratedSpecsMatchSnprintf)
{
    size_t specs = 0;
    size_t compared = 0;
    for (const Family& family : families()) {
        for (const char* letter = family.letters; *letter != '\0'; ++letter) {
            for (const std::string& length : family.lengths) {
                for (const std::string& prefix : prefixes()) {
                    const std::string spec = prefix + length + *letter;
                    ++specs;
                    for (const Value& v : family.values) {
                        const std::string expect = reference(spec, length, *letter, v, 1024);
                        const Result got = format(spec.c_str(), {v}, 1024);
                        ASSERT_EQ(got.text, expect) << "spec " << spec << " value " << v.toString();
                        ASSERT_EQ(got.count, static_cast<int>(expect.size())) << spec;
                        ++compared;
                    }
                    // Cut to every smaller room, as the C library cuts it.
                    if (specs % 41 == 0) {
                        // The running spec number also rotates the value: spec 41 in the integer
                        // group takes index 41 % 13 = 2, which is -1.
                        const Value& v = family.values[specs % family.values.size()];
                        const size_t full = reference(spec, length, *letter, v, 1024).size();
                        // The last size, full + 1, is the first that holds the whole output and
                        // its NUL, so the step from cut to complete is covered.
                        for (size_t size = 1; size <= full + 1; ++size) {
                            const std::string expect = reference(spec, length, *letter, v, size);
                            const Result got = format(spec.c_str(), {v}, static_cast<int>(size));
                            ASSERT_EQ(got.text, expect) << spec << " size " << size;
                            // snprintf would return the uncut length; the engine returns what it
                            // kept, so the count is compared with the text and not with snprintf's
                            // result.
                            ASSERT_EQ(got.count, static_cast<int>(expect.size())) << spec << " size " << size;
                        }
                    }
                }
            }
        }
    }
    // Guards against a table edit that leaves the loops nearly empty and the test passing without
    // work. The present tables give 34 letter and length pairs times 640 prefixes.
    EXPECT_GE(specs, 2000u);
    RecordProperty("specs", static_cast<int>(specs));
    RecordProperty("compared", static_cast<int>(compared));
}

// Literals and specs mixed: the text is the prefix of the concatenated
// pieces. A cut conversion leaves one byte of room, which any later literal
// still takes (then the NUL replaces it): the count is size exactly then.
TEST(Format, MixedFormatsCutAtEveryRoom)
{
    // A fixed seed, with the generator's raw output reduced by modulo rather than by a
    // distribution, gives the same formats on each run.
    std::mt19937 rng(7);
    const std::vector<Family> all = families();
    const std::vector<std::string> allPrefixes = prefixes();
    const char* literals[] = {"a", "text ", "=", "\t[", "] ", "x"};
    for (int round = 0; round < 400; ++round) {
        std::string fmt;
        std::string full;
        // Stays the same length as full, one mark per output byte, so a cut position can be looked
        // up directly.
        std::string fromLiteral;  // 'L' or 'C' per output byte
        std::vector<Value> args;
        const int pieces = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < pieces; ++i) {
            if (rng() % 3 == 0) {
                const std::string lit = literals[rng() % 6];
                fmt += lit;
                full += lit;
                fromLiteral += std::string(lit.size(), 'L');
            } else if (rng() % 8 == 0) {
                fmt += "%%";
                full += "%";
                // An escaped percent is marked like a conversion, since it does not take the last
                // byte that is reserved for the NUL.
                fromLiteral += "C";
            } else {
                const Family& fam = all[rng() % all.size()];
                const char letter = fam.letters[rng() % strlen(fam.letters)];
                const std::string& length = fam.lengths[rng() % fam.lengths.size()];
                const std::string spec = allPrefixes[rng() % allPrefixes.size()] + length + letter;
                const Value v = fam.values[rng() % fam.values.size()];
                const std::string out = reference(spec, length, letter, v, 1024);
                fmt += spec;
                args.push_back(v);
                full += out;
                fromLiteral += std::string(out.size(), 'C');
            }
        }
        // 4096 bytes never cut here: there are at most six pieces, and the longest, 1e308 under %f
        // with a sign and 17 decimals, is 328 bytes.
        const Result whole = format(fmt.c_str(), args, 4096);
        ASSERT_EQ(whole.text, full) << fmt;
        for (size_t size = 1; size <= full.size() + 1; ++size) {
            const Result cut = format(fmt.c_str(), args, static_cast<int>(size));
            ASSERT_EQ(cut.text, full.substr(0, size - 1)) << fmt << " size " << size;
            // Looks for a literal byte at or after the position where the NUL lands. For 12345
            // followed by x at size 3, the search from index 2 finds the x at index 5, so the
            // count is 3 although the text is 12. Without the x it would be 2.
            const bool literalAtEnd = fromLiteral.find('L', size - 1) != std::string::npos;
            ASSERT_EQ(cut.count, literalAtEnd ? static_cast<int>(size) : static_cast<int>(cut.text.size()))
                << fmt << " size " << size;
        }
    }
}

// Specs outside flags/width/precision/h/l never reach printf as written: a
// spec ends at the first byte that cannot belong to it, prints nothing and
// consumes exactly one argument; the bytes after it are text again, so digits
// on both sides never join into one width. Nothing is written through an
// argument.
TEST(Format, HostileSpecsConsumeOneArgumentAndWriteNothingThroughIt)
{
    // Any store through the pointer argument would change this 7, which is checked after each
    // format.
    int target = 7;
    const Value pointer(static_cast<const void*>(&target));
    struct Case {
        const char* fmt;
        const char* expect;
    };
    // The byte that stops a spec is swallowed with it: %1q2d loses its q and leaves 2d as text,
    // and %5.5.5d stops at the second dot and leaves 5d. The trailing %d must print 2, which shows
    // that exactly one argument was used. The last row is a valid spec: precision 3 gives 001, and
    // the minus flag overrides the zero flag, so the padding is two spaces on the right.
    const Case cases[] = {
        {"%nd|%d", "d|2"},   {"%hnd|%d", "d|2"},  {"%lnd|%d", "d|2"},  {"%*d|%d", "d|2"},
        {"%.*d|%d", "d|2"},  {"%1$d|%d", "d|2"},  {"%jd|%d", "d|2"},   {"%zd|%d", "d|2"},
        {"%qd|%d", "d|2"},   {"%Ld|%d", "d|2"},   {"%'d|%d", "d|2"},   {"%Id|%d", "d|2"},
        {"%md|%d", "d|2"},   {"%-*-5d|%d", "-5d|2"},
        // Digits around a stray byte stay apart: no width of 12 or 1000.
        {"%1q2d|%d", "2d|2"}, {"%1*000s|%d", "000s|2"}, {"%5.5.5d|%d", "5d|2"},
        {"%lhd|%d", "d|2"},   {"%hhhd|%d", "d|2"},      {"%llld|%d", "d|2"},
        {"%-05.3ld|%d", "001  |2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fmt, {Value(1), Value(2)}), c.expect) << c.fmt;
    }
    // A pointer argument under %n-like specs is printed or ignored, never written.
    for (const char* fmt : {"%n%d", "%hhn%s", "%ln%x", "%lln%p", "%n%c", "%s%n"}) {
        (void)run(fmt, {pointer, pointer, pointer});
        EXPECT_EQ(target, 7) << fmt;
    }
    // The l length does not switch to wide characters: the argument is still formatted as ordinary
    // narrow text or a single byte.
    EXPECT_EQ(run("%ls", {Value("wide?")}), "wide?");
    EXPECT_EQ(run("%lc", {Value(66)}), "B");
    // A capital L is not an accepted length, so it ends the spec and drops 1.5, whereas h and ll
    // before f are accepted and change nothing.
    EXPECT_EQ(run("%Lf|%f", {Value(1.5), Value(2.5)}), "f|2.500000");
    EXPECT_EQ(run("%llf", {Value(1.5)}), "1.500000");
    EXPECT_EQ(run("%hf", {Value(1.5)}), "1.500000");
    EXPECT_EQ(run("%lp", {pointer}), run("%p", {pointer}));
    // A pointer read from text is only printed, never followed.
    EXPECT_EQ(run("%s", {Value("0x10", Value::Type_Pointer)}), "0x10");
}

// Widths and precisions are bounded at 4096, so a hostile format costs a
// few KiB instead of seconds and gigabytes.
TEST(Format, WidthAndPrecisionAreBounded)
{
    // The width has more digits than an int can hold, yet it must stop at the cap and not wrap.
    // The 2 after the bar shows that the rest of the format still runs normally.
    EXPECT_EQ(format("%99999999999d|%d", {Value(1), Value(2)}, 16384).text, std::string(4095, ' ') + "1|2");
    EXPECT_EQ(format("%.99999999999f|%d", {Value(1.0), Value(2)}, 16384).text, "1." + std::string(4096, '0') + "|2");
    // 4096 itself is allowed; the next line asks for 4097 and gets 4096.
    EXPECT_EQ(format("%4096s", {Value("x")}, 16384).text, std::string(4095, ' ') + "x");
    EXPECT_EQ(format("%.4097s", {Value(std::string(5000, 'a'))}, 16384).text, std::string(4096, 'a'));
    // Into a small buffer only what fits is written.
    const Result small = format("%999999999s", {Value("x")}, 64);
    // The padding comes before the x, so the cut leaves only spaces.
    EXPECT_EQ(small.text, std::string(63, ' '));
    // The grown buffer of Value::toString stays small too.
    EXPECT_EQ(Value(1).toString("%2000000000d"), std::string(4095, ' ') + "1");
}

TEST(Format, RandomFormatsNeverOverrun)
{
    std::mt19937_64 rng(20240611);
    int canary = 99;
    // Percent signs are repeated to make specs frequent, and letters outside the supported set are
    // mixed in to break them.
    const char alphabet[] = "%%%%%%-+ #0123456789..hhllLqjzt*$nEGiaAFsdcuxXopfge abc\n\xff";
    // Leaves out the terminating NUL, which would end the format early when picked.
    const size_t alphabetSize = sizeof(alphabet) - 1;
    const std::vector<Value> pool = {
        Value(static_cast<const void*>(&canary)), Value("0xdeadbeef", Value::Type_Pointer), Value(-1), Value(42),
        Value(1e300), Value(-0.5), Value("text"), Value(std::string(300, 'w')), Value(), Value('q'),
        Value(ULONG_MAX), Value(LONG_MIN), Value(std::numeric_limits<double>::quiet_NaN()), Value(true),
        Value("\xe4\xb8\xad"), Value("x", Value::Type_Int)};
    const size_t iterations = 100000;
    for (size_t i = 0; i < iterations; ++i) {
        std::string fmt;
        const size_t len = rng() % 40;
        for (size_t k = 0; k < len; ++k) {
            const uint64_t pick = rng();
            if (pick % 50 == 0) {
                // Gives any byte from 1 to 255, never NUL, since the format is passed as a C
                // string.
                fmt += static_cast<char>(1 + (pick >> 8) % 255);
            } else {
                char c = alphabet[(pick >> 8) % alphabetSize];
                // Keep digit runs short: a width of many millions is valid
                // and only slow.
                if (c >= '1' && c <= '9' && fmt.size() >= 3 && isdigit(static_cast<unsigned char>(fmt.back())) &&
                    isdigit(static_cast<unsigned char>(fmt[fmt.size() - 2])) &&
                    isdigit(static_cast<unsigned char>(fmt[fmt.size() - 3]))) {
                    // A nonzero digit after three digits becomes the letter d, so 123 followed by
                    // 4 turns into 123d. A zero is still let through.
                    c = 'd';
                }
                fmt += c;
            }
        }
        // Every thousandth format ends with a width of 12 to 19 nines, far beyond the 4096 cap;
        // the longest exceeds even a signed 64-bit integer.
        if (i % 1000 == 0) fmt += "%" + std::string(12 + rng() % 8, '9') + "d";

        std::vector<Value> args;
        // Zero to four arguments, so many formats have more specs than values.
        const size_t count = rng() % 5;
        for (size_t k = 0; k < count; ++k) args.push_back(pool[rng() % pool.size()]);

        // One round in eight uses 0 to 3 bytes, where the NUL and the last literal byte compete
        // for room.
        const uint64_t size = (rng() % 8 == 0) ? rng() % 4 : rng() % 700;
        // The allocation is exactly size bytes, so a memory checker can catch a write one past the
        // end. The bytes are left uninitialized, and size 0 passes a null buffer.
        std::unique_ptr<char[]> buf(size > 0 ? new char[size] : nullptr);
        const int n = portable_vsnprintf1(buf.get(), size, fmt.c_str(), args);
        ASSERT_GE(n, 0);
        ASSERT_LE(static_cast<uint64_t>(n), size);
        if (size > 0) {
            // The search is bounded by size because a terminator is what is being tested; a result
            // equal to size means none was found.
            const size_t textLen = strnlen(buf.get(), size);
            ASSERT_LT(textLen, size) << fmt;
            // Allows just the two legal outcomes: the count equals the text length, or a cut
            // literal makes the count equal size with the text one byte shorter.
            ASSERT_TRUE(textLen == static_cast<size_t>(n) || (static_cast<uint64_t>(n) == size && textLen == size - 1))
                << fmt;
        }
    }
    // The address of canary was in the argument pool throughout, so a changed value would mean
    // that some format wrote through it.
    EXPECT_EQ(canary, 99);
}
