#include "Base/Packbits.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

using Public::Base::copyBufferToString;
using Public::Base::Packbits;
using Public::Base::setBufferToString;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

}  // namespace

// The example of Apple's technical note 1023.
TEST(Packbits, AppleTechNoteExample)
{
    std::string unpacked = bytes({0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0x22});
    unpacked += std::string(10, '\xAA');
    ASSERT_EQ(unpacked.size(), 24u);
    const std::string packed =
        bytes({0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA});
    EXPECT_EQ(Packbits::encode(unpacked), packed);
    EXPECT_EQ(Packbits::decode(packed), unpacked);
}

TEST(Packbits, PacketLimits)
{
    // 130 equal bytes: a 128-byte run, then the two left travel as a literal.
    EXPECT_EQ(Packbits::encode(std::string(130, 'x')), bytes({0x81, 'x', 0x01, 'x', 'x'}));
    EXPECT_EQ(Packbits::encode(std::string(131, 'x')), bytes({0x81, 'x', 0xFE, 'x'}));
    EXPECT_EQ(Packbits::encode(std::string(3, 'x')), bytes({0xFE, 'x'}));
    EXPECT_EQ(Packbits::encode("xx"), bytes({0x01, 'x', 'x'}));
    EXPECT_EQ(Packbits::encode(""), "");

    // 200 distinct bytes: literals of 128 and 72.
    std::string distinct;
    for (int i = 0; i < 200; ++i) distinct += static_cast<char>(i);
    const std::string packed = Packbits::encode(distinct);
    ASSERT_EQ(packed.size(), 202u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x7F);
    EXPECT_EQ(static_cast<unsigned char>(packed[129]), 0x47);
    EXPECT_EQ(Packbits::decode(packed), distinct);

    // A literal stops where three equal bytes begin; two stay inside it.
    EXPECT_EQ(Packbits::encode("abbcddd"), bytes({0x03, 'a', 'b', 'b', 'c', 0xFE, 'd'}));
}

TEST(Packbits, DecodingShortAndOddStreams)
{
    struct Case {
        std::string packed;
        std::string expected;
    };
    const Case cases[] = {
        {bytes({0x80, 0x41}), ""},                          // no-op leaves one byte: stop
        {bytes({0x00, 0x41}), "A"},
        {bytes({0x01, 0x41}), ""},                          // literal of two, one missing
        {bytes({0xFD, 0x41}), "AAAA"},
        {bytes({0x41}), ""},                                // a single byte is ignored
        {bytes({0x80, 0x80, 0x00, 0x42}), "B"},             // no-ops skipped
        {bytes({0x00, 0x41, 0x02, 0x42, 0x43}), "A"},       // truncated last literal dropped
        {bytes({0xFF, 0x41, 0x7F}), "AA"},                  // trailing header ignored
        {bytes({0x81, 0x5A}), std::string(128, 'Z')},
    };
    for (const auto& c : cases) EXPECT_EQ(Packbits::decode(c.packed), c.expected);
}

TEST(Packbits, RandomRoundTrips)
{
    std::mt19937 rng(4);
    for (int round = 0; round < 300; ++round) {
        std::string data;
        const size_t n = rng() % 1500;
        while (data.size() < n) {
            // Mix runs of every length with noise.
            const char c = static_cast<char>(rng() % 4);
            data.append(rng() % 3 == 0 ? rng() % 300 : 1, c);
        }
        const std::string packed = Packbits::encode(data);
        ASSERT_EQ(Packbits::decode(packed), data) << round;
        // Worst case: one header per 128 bytes.
        EXPECT_LE(packed.size(), data.size() + (data.size() + 127) / 128);
    }
}

TEST(Packbits, StringHelpers)
{
    std::string s = "ab";
    unsigned char buf[] = {'c', 0, 'd'};
    copyBufferToString(s, buf, 3);
    EXPECT_EQ(s, std::string("abc\0d", 5));
    copyBufferToString(s, nullptr, 0);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_THROW(copyBufferToString(s, nullptr, 2), std::logic_error);

    setBufferToString(s, 'z', 3);
    EXPECT_EQ(s, std::string("abc\0dzzz", 8));
    setBufferToString(s, 'z', 0);
    setBufferToString(s, 'z', -4);
    EXPECT_EQ(s.size(), 8u);
}
