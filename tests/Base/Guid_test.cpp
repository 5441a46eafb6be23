/*
 * Checks 16-byte identifiers: their text forms, parsing, comparison, validity and generation. The
 * raw bytes are the common ground. rawBytes reads them out, their hex form goes to a Python
 * script, and the text that its uuid module prints is the expected result; parsing is checked the
 * other way round, from text back to bytes. counting gives a fixed value in which every byte
 * differs, so a swapped byte shows up in the text. The tests share no state and do not depend on
 * their order.
 */
#include "Base/Guid.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

using Public::Base::Guid;
using TestSupport::hexOf;
using TestSupport::runPython;

namespace {

// The length is given explicitly because the bytes may contain zeros, and a string built from the
// pointer alone would end at the first one.
std::string rawBytes(const Guid& g)
{
    return std::string(g.getBitStream(), 16);
}

Guid counting()
{
    char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(i);
    // The second argument says how to read the first: true for 16 raw bytes, false for text.
    return Guid(bytes, true);
}

}  // namespace

TEST(Guid, ZeroAndCountingBytes)
{
    Guid zero;
    EXPECT_EQ(zero.getStringStream(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(zero.getShortStringStream(), "00000000000000000000000000000000");
    EXPECT_FALSE(zero.valid());

    Guid g = counting();
    // The first three fields are stored low byte first, so bytes 00 01 02 03 print as 03020100 and
    // 04 05 as 0504. The last eight bytes print in storage order.
    EXPECT_EQ(g.getStringStream(), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(g.getShortStringStream(), "03020100050407060809" "0a0b0c0d0e0f");
    char buf[40];
    // The filler makes a missing terminator visible, since leftover x characters would then follow
    // the 36 characters of text.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_TRUE(g.getStringStream(buf));
    EXPECT_STREQ(buf, "03020100-0504-0706-0809-0a0b0c0d0e0f");

    EXPECT_EQ(Guid::IntToStringStream(255), "00000000-0000-0000-0000-0000000000ff");
    EXPECT_EQ(Guid::IntToStringStream(0xDEADBEEF), "00000000-0000-0000-0000-0000deadbeef");
}

TEST(Guid, ValidLooksAtBytesZeroAndEight)
{
    for (int i = 0; i < 16; ++i) {
        char bytes[16] = {};
        bytes[i] = 1;
        // One non-zero byte is enough, but only at index 0 or 8. A Guid with its one set byte
        // anywhere else counts as invalid.
        EXPECT_EQ(Guid(bytes, true).valid(), i == 0 || i == 8) << i;
    }
}

// The text forms are those of the classic little-endian GUID record, which
// python calls UUID(bytes_le=...).
TEST(Guid, TextFormsEqualPythonBytesLe)
{
    std::vector<Guid> guids;
    guids.push_back(Guid());
    guids.push_back(counting());
    char ff[16];
    std::memset(ff, 0xff, sizeof(ff));
    guids.push_back(Guid(ff, true));
    for (int i = 0; i < 200; ++i) guids.push_back(Guid::createGuid());

    std::vector<std::string> args;
    std::ostringstream got;
    for (const Guid& g : guids) {
        // Arguments and expected lines grow in the same order, so the script's whole output can be
        // compared with one string.
        args.push_back(hexOf(rawBytes(g)));
        got << g.getStringStream() << " " << g.getShortStringStream() << "\n";
        EXPECT_EQ(g.getShortStringStream(), [&] {
            std::string s = g.getStringStream();
            s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
            return s;
        }());
    }
    std::string expect = runPython(
        "import sys, uuid\n"
        "for a in sys.argv[1:]:\n"
        "    u = uuid.UUID(bytes_le=bytes.fromhex(a))\n"
        "    print(str(u), u.hex)\n",
        args);
    EXPECT_EQ(got.str(), expect);
}

TEST(Guid, UuidFromStringRoundTrip)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.push_back(Guid::createGuid().getStringStream());
    texts.push_back("03020100-0504-0706-0809-0A0B0C0D0E0F");  // upper case reads too

    std::string expect = runPython(
        "import sys, uuid\n"
        "for t in sys.argv[1:]:\n"
        "    print(uuid.UUID(t).bytes_le.hex())\n",
        texts);
    std::ostringstream got;
    for (const std::string& t : texts) {
        _GUID rec;
        ASSERT_EQ(UuidFromString(t.c_str(), &rec), 1) << t;
        std::string bytes(16, '\0');
        // Rebuilds the stored bytes by shifting the fields, low byte first, so the result does not
        // depend on how the machine lays out integers.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(rec.Data1 >> (8 * i));
        bytes[4] = static_cast<char>(rec.Data2);
        bytes[5] = static_cast<char>(rec.Data2 >> 8);
        bytes[6] = static_cast<char>(rec.Data3);
        bytes[7] = static_cast<char>(rec.Data3 >> 8);
        std::memcpy(&bytes[8], rec.Data4, 8);
        got << hexOf(bytes) << "\n";

        // The text form reads back into the same Guid.
        Guid parsed;
        ASSERT_TRUE(parsed.setGuid(t.c_str(), false));
        EXPECT_EQ(hexOf(rawBytes(parsed)), hexOf(bytes));
    }
    EXPECT_EQ(got.str(), expect);

    Guid g = Guid::createGuid();
    EXPECT_EQ(Guid(g.getStringStream().c_str(), false), g);
}

TEST(Guid, UuidFromStringRejects)
{
    _GUID rec;
    // A recognisable fill shows any partial write: a failed parse has to leave all the bytes as
    // they were.
    std::memset(&rec, 0xAB, sizeof(rec));
    const _GUID before = rec;
    // In turn: empty text, no hex at all, a missing last group, a wrong separator, and a non-hex
    // letter as the eighth digit.
    for (const char* bad : {"", "not a guid", "03020100-0504-0706-0809", "03020100+0504-0706-0809-0a0b0c0d0e0f",
                            "0302010g-0504-0706-0809-0a0b0c0d0e0f"}) {
        EXPECT_EQ(UuidFromString(bad, &rec), 0) << bad;
        EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0) << bad;
    }
    EXPECT_EQ(UuidFromString(nullptr, &rec), 0);
    // Trailing text is ignored.
    EXPECT_EQ(UuidFromString("03020100-0504-0706-0809-0a0b0c0d0e0f-and-more", &rec), 1);
    EXPECT_EQ(rec.Data1, 0x03020100u);
    EXPECT_EQ(rec.Data4[7], 0x0f);

    Guid g = counting();
    EXPECT_FALSE(g.setGuid("garbage", false));
    EXPECT_FALSE(g.setGuid(nullptr, true));
    EXPECT_EQ(g, counting());
}

TEST(Guid, CopiesComparisonAndOrder)
{
    Guid a = Guid::createGuid();
    Guid b(a);
    Guid c;
    c = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != c);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(a.getBitStream(), b.getBitStream()) << "each copy owns its bytes";
    EXPECT_TRUE(a == a.getBitStream());
    // Comparison with a char pointer takes 16 raw bytes, not the text form.
    EXPECT_TRUE(a == rawBytes(b).c_str());

    // Changing one copy leaves the other.
    char zeros[16] = {};
    b.setGuid(zeros, true);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b == zeros);
    EXPECT_FALSE(a == zeros);
    EXPECT_TRUE(a == c);

    // memcmp order, byte 0 most significant.
    char lo[16] = {}, hi[16] = {};
    // lo has its large byte at the far end and hi a 1 at the front. Comparing from the last byte
    // would reverse the result.
    lo[15] = static_cast<char>(0xff);
    hi[0] = 1;
    EXPECT_TRUE(Guid(lo, true) < Guid(hi, true));
    EXPECT_FALSE(Guid(hi, true) < Guid(lo, true));
    char high[16] = {};
    // As a signed char 0x80 is -128 and would sort before 1.
    high[0] = static_cast<char>(0x80);
    EXPECT_TRUE(Guid(hi, true) < Guid(high, true)) << "bytes compare unsigned";

    Guid* heap = Guid::createGuidEx();
    EXPECT_TRUE(heap->valid());
    // The caller owns what createGuidEx returns.
    delete heap;
}

TEST(Guid, CreatedAreValidRfc4122AndUnique)
{
    const int count = 200000;
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    for (int i = 0; i < count; ++i) {
        Guid g = Guid::createGuid();
        std::string raw = rawBytes(g);
        // The variant check below keeps byte 8 between 0x80 and 0xbf, which is non-zero, so a
        // generated Guid meets the rule for valid whatever its byte 0 holds. ASSERT ends the loop
        // at the first failure instead of reporting up to 200000 of them.
        ASSERT_TRUE(g.valid());
        // The RFC 4122 variant bits sit in byte 8.
        ASSERT_EQ(static_cast<unsigned char>(raw[8]) & 0xC0, 0x80);
        ASSERT_TRUE(seen.insert(raw).second) << "repeated after " << i;
    }
}
