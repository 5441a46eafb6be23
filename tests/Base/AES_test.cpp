/*
 * Checks the AES wrapper three ways: against the openssl command-line tool, against published test
 * vectors, and against its own rules for lengths, padding and refused input. The helpers turn
 * buffers into strings and build the cipher names for openssl, which trades data with the tests
 * through files in a temporary folder. The tests walk the shared key-size and mode tables, mostly
 * encoding, comparing and decoding back. A refusal shows as an empty buffer, so several checks
 * first make sure a result is not empty. The openssl comparisons need that tool on the command
 * path.
 */
#include "Base/AES.h"
#include "Base/Base16.h"
#include "Base/SharedBuffer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using TestSupport::randomBytes;
using Public::Base::AES;
using Public::Base::Base16;
using Public::Base::SharedBuffer;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// Copies by length, so zero bytes inside ciphertext survive. An empty buffer may hand out a null
// pointer, which std::string must not be built from, hence the "" in its place.
std::string str(const SharedBuffer& b)
{
    return std::string(b.buf() ? b.buf() : "", b.size());
}

std::string unhex(const std::string& h)
{
    return Base16::decode(h);
}

// The order of both tables matters: the vector test uses the same indexes for its keys and for the
// rows and columns of its expected results.
const AES::AesBit kBits[] = {AES::AesBit_128, AES::AesBit_192, AES::AesBit_256};
const AES::AesMode kModes[] = {AES::AesMode_ECB, AES::AesMode_CBC, AES::AesMode_CFB, AES::AesMode_OFB,
                               AES::AesMode_CTR};

// Any value other than the 128 and 192 bit ones counts as 256 bits, the same rule the wrapper is
// held to in StaticFormsEqualObjectCalls.
size_t keyBytes(AES::AesBit bit)
{
    return bit == AES::AesBit_128 ? 16 : bit == AES::AesBit_192 ? 24 : 32;
}

// The mode's numeric value indexes the name list, so the enum must run ECB, CBC, CFB, OFB, CTR
// from 0. For example, 192 bits with CBC gives 24 * 8 = 192 and "aes-192-cbc".
std::string cipherName(AES::AesBit bit, AES::AesMode mode)
{
    static const char* modes[] = {"ecb", "cbc", "cfb", "ofb", "ctr"};
    return "aes-" + std::to_string(keyBytes(bit) * 8) + "-" + modes[mode];
}

// Runs `openssl enc` on the bytes; false when the tool refuses them.
bool opensslEnc(bool encrypt, AES::AesBit bit, AES::AesMode mode, bool pad, const std::string& key,
                const std::string& iv, const std::string& input, const TempDir& dir, std::string& output)
{
    // Both file names are fixed, so each call overwrites the files of the one before in the same
    // folder.
    const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
    writeFile(in, input);
    std::string cmd = "openssl enc -" + cipherName(bit, mode) + (encrypt ? " -e" : " -d") + " -K " +
                      Base16::encode(key.substr(0, keyBytes(bit)));
    // ECB takes no IV. For the other modes the IV is cut to one block of 16 bytes, as the key is
    // cut to the cipher's size, so callers can pass longer strings.
    if (mode != AES::AesMode_ECB) cmd += " -iv " + Base16::encode(iv.substr(0, 16));
    if (!pad) cmd += " -nopad";
    cmd += " -in " + shellQuote(in) + " -out " + shellQuote(out) + " 2>/dev/null";
    // Starts as a failure, so only a status of 0 set by the command counts as success.
    int status = -1;
    runCommand(cmd, &status);
    // Read even after a refusal, when it may hold part of a result; callers must go by the return
    // value first.
    output = readFile(out);
    return status == 0;
}

}  // namespace

// Every cipher, padding on and off, against the OpenSSL command-line tool
// in both directions. Where the tool refuses (a partial block with padding
// off) the result is empty.
TEST(AES, MatchesOpensslEnc)
{
    TempDir dir;
    // One 32-byte key serves all key sizes: AES-128 uses its first 16 bytes and AES-192 its first
    // 24.
    const std::string key = randomBytes(32, 1), iv = randomBytes(16, 2);
    uint32_t seed = 10;
    for (AES::AesBit bit : kBits) {
        for (AES::AesMode mode : kModes) {
            for (AES::AesPadding padding : {AES::AesPadding_None, AES::AesPadding_PKCS7}) {
                const bool pad = padding != AES::AesPadding_None;
                // Lengths around the 16-byte block: below it, exactly one, just above, and 1000,
                // which is 62 blocks and 8 bytes. With PKCS#7 in ECB or CBC, 16 grows to 32 and
                // 1000 to 1008.
                for (size_t n : {1, 15, 16, 17, 1000}) {
                    SCOPED_TRACE(cipherName(bit, mode) + (pad ? " pad " : " nopad ") + std::to_string(n));
                    const std::string plain = randomBytes(n, seed++);
                    AES aes(bit, mode, padding);
                    const std::string ours = str(aes.encode(plain.data(), plain.size(), key, iv));
                    std::string theirs;
                    if (!opensslEnc(true, bit, mode, pad, key, iv, plain, dir, theirs)) {
                        EXPECT_EQ(ours, "");
                        continue;
                    }
                    // Compared as hex to keep a failure message readable. A mismatch ends the test
                    // here, since decoding wrong ciphertext would tell nothing more.
                    ASSERT_EQ(Base16::encode(ours), Base16::encode(theirs));
                    EXPECT_EQ(str(aes.decode(SharedBuffer(ours), key, iv)), plain);
                    std::string back;
                    ASSERT_TRUE(opensslEnc(false, bit, mode, pad, key, iv, ours, dir, back));
                    EXPECT_EQ(back, plain);
                }
            }
        }
    }
}

TEST(AES, LargeInputMatchesOpensslEnc)
{
    TempDir dir;
    const std::string key = randomBytes(32, 3), iv = randomBytes(16, 4);
    // Three bytes past a whole number of blocks, so ECB and CBC must add 13 bytes of padding after
    // a megabyte of data.
    const std::string plain = randomBytes(1024 * 1024 + 3, 5);
    for (AES::AesMode mode : kModes) {
        SCOPED_TRACE(cipherName(AES::AesBit_256, mode));
        std::string theirs;
        ASSERT_TRUE(opensslEnc(true, AES::AesBit_256, mode, true, key, iv, plain, dir, theirs));
        const std::string ours = str(AES::Crypt(AES::AesBit_256, mode, plain.data(), plain.size(), key, iv,
                                                AES::AesPadding_PKCS7));
        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte
        // strings on failure.
        EXPECT_TRUE(ours == theirs);
        EXPECT_TRUE(str(AES::Decrypt(AES::AesBit_256, mode, SharedBuffer(ours), key, iv, AES::AesPadding_PKCS7)) ==
                    plain);
    }
}

// NIST SP 800-38A, appendix F: four blocks per mode and key size.
TEST(AES, Sp800_38aVectors)
{
    const std::string plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string keys[3] = {
        unhex("2b7e151628aed2a6abf7158809cf4f3c"),
        unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
        unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
    };
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    // The first counter block for CTR. It ends in ff, so stepping to the second block already
    // carries into the next byte: fe ff becomes ff 00.
    const std::string counter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // [key size][mode]
    const char* expected[3][5] = {
        {"3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
         "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff",
         "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c11004018d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a",
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e941e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
         "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407bdf10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471",
         "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (int b = 0; b < 3; ++b) {
        for (int m = 0; m < 5; ++m) {
            SCOPED_TRACE(cipherName(kBits[b], kModes[m]));
            const std::string& v = kModes[m] == AES::AesMode_CTR ? counter : iv;
            // The 64 bytes are whole blocks, so no padding is needed; PKCS#7 would add a fifth
            // block in ECB and CBC and miss the expected text.
            AES aes(kBits[b], kModes[m], AES::AesPadding_None);
            const std::string cipher = unhex(expected[b][m]);
            EXPECT_EQ(str(aes.encode(plain.data(), plain.size(), keys[b], v)), cipher);
            EXPECT_EQ(str(aes.decode(cipher.data(), cipher.size(), keys[b], v)), plain);
        }
    }
}

TEST(AES, ResultLengths)
{
    const std::string key(32, 'k'), iv(16, 'i');
    const std::string sixteen(16, 'x');
    AES cbc(AES::AesBit_128, AES::AesMode_CBC, AES::AesPadding_PKCS7);
    SharedBuffer c = cbc.encode(sixteen.data(), 16, key, iv);
    // A full block still gains a block of padding, 16 + 16 = 32, so that decoding can always tell
    // padding from data.
    EXPECT_EQ(c.size(), 32u);
    EXPECT_EQ(str(cbc.decode(c, key, iv)), sixteen);

    for (AES::AesMode mode : {AES::AesMode_CFB, AES::AesMode_OFB, AES::AesMode_CTR}) {
        const std::string a = str(AES::Crypt(AES::AesBit_192, mode, "hello", 5, key, iv, AES::AesPadding_None));
        const std::string b = str(AES::Crypt(AES::AesBit_192, mode, "hello", 5, key, iv, AES::AesPadding_PKCS7));
        EXPECT_EQ(a.size(), 5u);
        EXPECT_EQ(a, b);  // padding has no effect on stream modes
        EXPECT_EQ(str(AES::Decrypt(AES::AesBit_192, mode, a.data(), a.size(), key, iv, AES::AesPadding_Block)),
                  "hello");
    }

    // All three padding values select PKCS#7; any other turns it off.
    for (int p : {1, 2, 3}) {
        // ECB is given an empty IV here and must still work. 32 bytes mean a padding block was
        // added, 16 that none was.
        EXPECT_EQ(AES::Crypt(AES::AesBit_128, AES::AesMode_ECB, sixteen.data(), 16, key, "",
                             static_cast<AES::AesPadding>(p)).size(), 32u);
    }
    EXPECT_EQ(AES::Crypt(AES::AesBit_128, AES::AesMode_ECB, sixteen.data(), 16, key, "",
                         static_cast<AES::AesPadding>(7)).size(), 16u);
}

TEST(AES, StaticFormsEqualObjectCalls)
{
    const std::string key = randomBytes(40, 8), iv = randomBytes(20, 9);  // extra bytes ignored
    const std::string plain = randomBytes(100, 10);
    for (AES::AesBit bit : kBits) {
        for (AES::AesMode mode : kModes) {
            AES aes(bit, mode, AES::AesPadding_PKCS7);
            SharedBuffer a = aes.encode(SharedBuffer(plain), key, iv);
            SharedBuffer b = AES::Crypt(bit, mode, SharedBuffer(plain), key, iv, AES::AesPadding_PKCS7);
            // Key and IV cut to the exact sizes must give the same result as the 40 and 20 byte
            // strings, which shows the extra bytes play no part.
            SharedBuffer c = AES::Crypt(bit, mode, SharedBuffer(plain), key.substr(0, keyBytes(bit)),
                                        iv.substr(0, 16), AES::AesPadding_PKCS7);
            // Without this, three failed calls would compare equal as empty strings.
            EXPECT_FALSE(a.empty());
            EXPECT_EQ(str(a), str(b));
            EXPECT_EQ(str(a), str(c));
            EXPECT_EQ(str(AES::Decrypt(bit, mode, b, key, iv, AES::AesPadding_PKCS7)), plain);
        }
    }
    // Any key-size value but 0 and 1 is 256 bits.
    EXPECT_EQ(str(AES::Crypt(static_cast<AES::AesBit>(9), AES::AesMode_CBC, plain.data(), plain.size(), key, iv,
                             AES::AesPadding_PKCS7)),
              str(AES::Crypt(AES::AesBit_256, AES::AesMode_CBC, plain.data(), plain.size(), key, iv,
                             AES::AesPadding_PKCS7)));
}

// Failures give an empty buffer, never part of a result.
TEST(AES, FailuresGiveNothing)
{
    const std::string key = randomBytes(32, 11), iv = randomBytes(16, 12);
    const std::string plain = randomBytes(20, 13);

    for (AES::AesBit bit : kBits) {
        for (AES::AesMode mode : kModes) {
            SCOPED_TRACE(cipherName(bit, mode));
            AES aes(bit, mode, AES::AesPadding_PKCS7);
            // A key string one byte short would be read past its end.
            EXPECT_TRUE(aes.encode(plain.data(), plain.size(), key.substr(0, keyBytes(bit) - 1), iv).empty());
            EXPECT_TRUE(aes.decode(plain.data(), plain.size(), key.substr(0, keyBytes(bit) - 1), iv).empty());
            // So would a short IV, except in ECB, which takes none.
            SharedBuffer shortIv = aes.encode(plain.data(), plain.size(), key, iv.substr(0, 15));
            // True for ECB as well: there the buffer is not empty and the mode is ECB, so both
            // sides are false.
            EXPECT_EQ(shortIv.empty(), mode != AES::AesMode_ECB);
            EXPECT_TRUE(aes.encode(nullptr, 5, key, iv).empty());
            // Empty input gives an empty result even with PKCS#7 on, so callers can't tell it from
            // a failure.
            EXPECT_TRUE(aes.encode(plain.data(), 0, key, iv).empty());
            EXPECT_TRUE(aes.decode(SharedBuffer(), key, iv).empty());
        }
    }

    // 20 bytes with padding off in a block mode: not 16 of them, nothing.
    for (AES::AesMode mode : {AES::AesMode_ECB, AES::AesMode_CBC}) {
        AES aes(AES::AesBit_128, mode, AES::AesPadding_None);
        EXPECT_TRUE(aes.encode(plain.data(), 20, key, iv).empty());
        EXPECT_TRUE(aes.decode(plain.data(), 20, key, iv).empty());
        // The same object accepts a whole block, so the refusals above come from the length alone.
        EXPECT_EQ(aes.encode(plain.data(), 16, key, iv).size(), 16u);
    }

    // An unknown mode.
    EXPECT_TRUE(AES::Crypt(AES::AesBit_128, static_cast<AES::AesMode>(5), plain.data(), plain.size(), key, iv,
                           AES::AesPadding_PKCS7).empty());
    // The known modes are 0 to 4; this is the value just below them, as 5 is the one just above.
    EXPECT_TRUE(AES::Crypt(AES::AesBit_128, static_cast<AES::AesMode>(-1), plain.data(), plain.size(), key, iv,
                           AES::AesPadding_PKCS7).empty());
}

TEST(AES, BadPaddingOnDecodeGivesNothing)
{
    TempDir dir;
    const std::string key = randomBytes(16, 14), iv = randomBytes(16, 15);
    const std::string plain(16, 'p');
    AES aes(AES::AesBit_128, AES::AesMode_CBC, AES::AesPadding_PKCS7);
    const std::string cipher = str(aes.encode(plain.data(), plain.size(), key, iv));
    // One block of "p" and one of padding.
    ASSERT_EQ(cipher.size(), 32u);

    // Truncated or damaged ciphertext.
    EXPECT_TRUE(aes.decode(cipher.data(), 31, key, iv).empty());
    // The first block alone decrypts to sixteen "p" bytes. The last one, 0x70 or 112, would be the
    // padding length, but that can be at most 16.
    EXPECT_TRUE(aes.decode(cipher.data(), 16, key, iv).empty());  // "pppp..." is no padding

    // Wrong keys whose padding openssl rejects too: nothing at all, where
    // the cipher call alone would leave the first block's plaintext.
    int rejected = 0;
    for (uint32_t seed = 100; seed < 140; ++seed) {
        const std::string wrong = randomBytes(16, seed);
        std::string theirs;
        const bool ok = opensslEnc(false, AES::AesBit_128, AES::AesMode_CBC, true, wrong, iv, cipher, dir, theirs);
        SharedBuffer ours = aes.decode(cipher.data(), cipher.size(), wrong, iv);
        if (!ok) {
            ++rejected;
            EXPECT_TRUE(ours.empty()) << seed;
        } else {
            // A wrong key can by chance leave a valid padding ending, about once in 256 tries;
            // then both sides must return the same meaningless bytes.
            EXPECT_EQ(str(ours), theirs) << seed;
        }
    }
    // Makes sure the rejecting branch really ran: of the 40 wrong keys, at most nine may pass the
    // padding check.
    EXPECT_GT(rejected, 30);
}
