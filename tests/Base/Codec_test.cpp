#include "Base/Base16.h"
#include "Base/Base32.h"
#include "Base/Base64.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using TestSupport::randomBytes;
using Public::Base::Base16;
using Public::Base::Base32;
using Public::Base::Base64;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// What a coreutils tool prints for the bytes (no line wrapping).
std::string tool(const std::string& commandLine, const std::string& input, const TempDir& dir)
{
    const std::string path = dir.file("input.bin");
    writeFile(path, input);
    int status = -1;
    std::string out = runCommand(commandLine + " < " + shellQuote(path), &status);
    EXPECT_EQ(status, 0) << commandLine;
    return out;
}

std::vector<size_t> sampleLengths()
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
    for (size_t n : {255, 256, 1000, 4096 + 7, 65536 + 2}) lengths.push_back(n);
    return lengths;
}

struct CodecCase {
    const char* name;
    std::string (*encode)(const std::string&);
    std::string (*decode)(const std::string&);
    const char* command;
};

const CodecCase kCodecs[] = {
    {"base64", Base64::encode, Base64::decode, "base64 -w0"},
    {"base32", Base32::encode, Base32::decode, "base32 -w0"},
    {"base16", Base16::encode, Base16::decode, "basenc --base16 -w0"},
};

}  // namespace

TEST(Codec, RfcVectors)
{
    struct Vector {
        const char* plain;
        const char* b64;
        const char* b32;
        const char* b16;
    };
    const Vector vectors[] = {
        {"", "", "", ""},
        {"f", "Zg==", "MY======", "66"},
        {"fo", "Zm8=", "MZXQ====", "666F"},
        {"foo", "Zm9v", "MZXW6===", "666F6F"},
        {"foob", "Zm9vYg==", "MZXW6YQ=", "666F6F62"},
        {"fooba", "Zm9vYmE=", "MZXW6YTB", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666F6F626172"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(Base64::encode(v.plain), v.b64);
        EXPECT_EQ(Base32::encode(v.plain), v.b32);
        EXPECT_EQ(Base16::encode(v.plain), v.b16);
        EXPECT_EQ(Base64::decode(v.b64), v.plain);
        EXPECT_EQ(Base32::decode(v.b32), v.plain);
        EXPECT_EQ(Base16::decode(v.b16), v.plain);
    }
}

// Byte-identical to coreutils for every length 0..64 and some larger ones,
// and the tool's text decodes back to the input.
TEST(Codec, MatchesCoreutils)
{
    TempDir dir;
    uint32_t seed = 1;
    for (const auto& codec : kCodecs) {
        for (size_t n : sampleLengths()) {
            SCOPED_TRACE(std::string(codec.name) + " length " + std::to_string(n));
            const std::string data = randomBytes(n, seed++);
            const std::string expected = tool(codec.command, data, dir);
            ASSERT_EQ(codec.encode(data), expected);
            ASSERT_EQ(codec.decode(expected), data);
        }
    }
}

TEST(Codec, LargeInputMatchesCoreutils)
{
    TempDir dir;
    const std::string data = randomBytes(10 * 1024 * 1024 + 1, 99);
    for (const auto& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        const std::string expected = tool(codec.command, data, dir);
        const std::string encoded = codec.encode(data);
        ASSERT_EQ(encoded.size(), expected.size());
        EXPECT_TRUE(encoded == expected);
        EXPECT_TRUE(codec.decode(encoded) == data);
    }
}

// Our decoders agree with coreutils' decoder on every text it accepts.
TEST(Codec, DecodersAgreeWithCoreutilsDecoders)
{
    TempDir dir;
    for (size_t n = 1; n <= 40; ++n) {
        const std::string data = randomBytes(n, 500 + static_cast<uint32_t>(n));
        std::string b64 = Base64::encode(data), b32 = Base32::encode(data), b16 = Base16::encode(data);
        EXPECT_EQ(Base64::decode(b64), tool("base64 -d", b64, dir));
        EXPECT_EQ(Base32::decode(b32), tool("base32 -d", b32, dir));
        EXPECT_EQ(Base16::decode(b16), tool("basenc --base16 -d", b16, dir));
    }
}

TEST(Base64, StrictDecodingRejects)
{
    const char* bad[] = {
        "Zg=",        // 3 characters
        "Zm9",        // 3 characters, no pad
        "Zm9vYg=",    // not a multiple of 4
        "Zm9vYg==\n", // a trailing line feed
        "Zm9v\nYg==", // a line break inside
        "Zm9v Yg=",   // a space
        "Zg=a",       // pad then data in the last two places
        "Z===",       // pad in the second place
        "=m9v",       // pad first
        "Zm=vYg==",   // pad before the last group
        "Zm9vY===",   // three pads
        "Zm9v*g==",   // outside the alphabet
        "Zm9-",       // URL-safe alphabet is not base64
        "Zm9_",
    };
    for (const char* text : bad) EXPECT_EQ(Base64::decode(text), "") << text;
}

TEST(Base64, LeftoverBitsOfTheLastCharacterAreIgnored)
{
    EXPECT_EQ(Base64::decode("QQ=="), "A");
    EXPECT_EQ(Base64::decode("QR=="), "A");
    EXPECT_EQ(Base64::decode("QUI="), "AB");
    EXPECT_EQ(Base64::decode("QUJ="), "AB");
}

TEST(Base64, BinaryRoundTripAllByteValues)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
    EXPECT_EQ(Base64::encode(std::string(3, '\xff')), "////");
    EXPECT_EQ(Base64::encode(std::string("\xfb\xef\xbe", 3)), "++++");
}

TEST(Base32, LenientDecoding)
{
    struct Case {
        std::string text;
        std::string plain;
    };
    const Case cases[] = {
        {"mzxw6ytboi======", "foobar"},          // lower case
        {"MzXw6YtB", "fooba"},                   // mixed case
        {"MZXW6YTBOI", "fooba"},                 // 10 characters: only the first 8
        {"MZXW6YTBOJTG633CMZXW", "foobarfoob"},  // 20 characters: only the first 16
        {"MZXW6", "foo"},                        // unpadded short group
        {"========", std::string(1, '\0')},      // eight pads: one zero byte
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Base32::decode(c.text), c.plain) << c.text;

    // Outside the alphabet counts as 0: "1" and "A" decode alike, also in a
    // leading group where a pad counts as 0 too.
    EXPECT_EQ(Base32::decode("1ZXW6YTB"), Base32::decode("AZXW6YTB"));
    EXPECT_EQ(Base32::decode("MZXW6===MZXW6YTB"), Base32::decode("MZXW6AAAMZXW6YTB"));
    EXPECT_EQ(Base32::decode("MZXW6===MZXW6YTB").size(), 10u);
}

TEST(Base16, CaseAndLeniency)
{
    EXPECT_EQ(Base16::encode(std::string("\x00\xab\xff\x10", 4)), "00ABFF10");
    EXPECT_EQ(Base16::decode("abCD"), "\xab\xcd");
    EXPECT_EQ(Base16::decode("41424"), "AB");  // trailing odd character ignored
    EXPECT_EQ(Base16::decode("4"), "");
    EXPECT_EQ(Base16::decode(""), "");
    EXPECT_EQ(Base16::decode("zz4g"), std::string("\x00\x40", 2));  // outside the alphabet is 0
}
