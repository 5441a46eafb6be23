// ctest-link: crypto;z
#include "Base/Base16.h"
#include "Base/Crc.h"
#include "Base/Hash.h"
#include "Base/Md5.h"
#include "Base/ReportHash.h"
#include "Base/Sha1.h"
#include "Base/Sha64.h"
#include "Base/SharedBuffer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using TestSupport::hexOf;
using TestSupport::randomBytes;
using namespace Public::Base;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// The explicit length copies a raw digest whole even when it holds zero bytes, which a C-string
// copy would cut short. A null buf() is swapped for an empty literal so the constructor is not
// handed a null pointer.
std::string str(const SharedBuffer& b)
{
    return std::string(b.buf() ? b.buf() : "", b.size());
}

// First field of "<hex>  <file>" as printed by md5sum and friends.
std::string sumOf(const std::string& tool, const std::string& path)
{
    // Starts at a failing value, so the check below cannot pass on a status that was not filled
    // in.
    int status = -1;
    std::string out = runCommand(tool + " " + shellQuote(path), &status);
    EXPECT_EQ(status, 0) << tool;
    // Output without a space makes find return npos, and substr then returns the whole text.
    return out.substr(0, out.find(' '));
}

// Raw digest computed by OpenSSL directly, the reference for the forms.
std::string evpDigest(const EVP_MD* md, const std::string& data)
{
    // EVP_MAX_MD_SIZE fits the largest digest OpenSSL produces. n receives the real length, 20
    // bytes for SHA-1 and 32 for SHA-256, and the returned string keeps just those raw bytes.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

// Builds the text expected for SHA_REPORT_HEX: each byte becomes a space and two hex digits, so
// the bytes 0A B0 give " 0A B0". The leading space makes it three characters per byte.
std::string form1(const std::string& raw)
{
    std::string h = Base16::encode(raw), out;
    for (size_t i = 0; i < h.size(); i += 2) out += " " + h.substr(i, 2);
    return out;
}

// Builds the text expected for SHA_REPORT_DIGIT: unpadded decimal values with single spaces
// between them, so the bytes 0A B0 give "10 176". Without the cast to unsigned char, 0xB0 would
// print as -80 where char is signed.
std::string form3(const std::string& raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i)
        out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(raw[i]));
    return out;
}

// Lengths picked around the 64-byte block of these digests. Padding needs one marker byte and
// eight length bytes, so 55 bytes still fit one block (55 + 9 = 64) while 56 spill into a second.
// The later values straddle 64 KiB, and 300000 spans several such chunks. Zero is left out because
// the SHA functions return an empty string for empty input.
const std::vector<size_t> kLengths = {1, 3, 55, 56, 63, 64, 65, 127, 128, 1000, 65535, 65536, 65537, 300000};

}  // namespace

// ---- MD5 ----

TEST(Md5, Rfc1321Vectors)
{
    // The last message has 80 characters, more than one 64-byte block, so it also covers carrying
    // the state from one block to the next.
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        Md5 md5;
        md5.update(v.first.data(), v.first.size());
        SharedBuffer hex = md5.hex();
        EXPECT_EQ(hex.size(), 32u);
        EXPECT_EQ(str(hex), v.second) << v.first;
    }
}

TEST(Md5, MatchesMd5sumOnMemoryAndFiles)
{
    TempDir dir;
    uint32_t seed = 10;
    for (size_t n : kLengths) {
        SCOPED_TRACE(n);
        // The seed moves on with each length, so no two rounds share their data. The file name is
        // reused, and each round overwrites the previous content.
        const std::string data = randomBytes(n, seed++);
        const std::string path = dir.file("data.bin");
        writeFile(path, data);
        const std::string expected = sumOf("md5sum", path);
        // The one-shot buffer call, the one-shot file call and a file fed into an object must all
        // agree with md5sum.
        EXPECT_EQ(str(Md5::md5Hex(SharedBuffer(data))), expected);
        EXPECT_EQ(str(Md5::md5HexFile(path)), expected);
        Md5 fed;
        fed.updateFile(path);
        EXPECT_EQ(str(fed.hex()), expected);
    }
}

TEST(Md5, PiecesGiveTheSameDigest)
{
    const std::string data = randomBytes(5000, 7);
    Md5 whole;
    whole.update(data.data(), data.size());
    const std::string expected = str(whole.final());
    ASSERT_EQ(expected.size(), 16u);

    // One byte at a time, then one below, equal to and one above the block size. With 63 or 65 the
    // piece borders drift against the block borders, so leftover bytes must be carried between
    // calls. std::min trims the last piece: with 64 it is 5000 - 78 * 64 = 8 bytes.
    for (size_t piece : {1, 63, 64, 65}) {
        Md5 md5;
        for (size_t i = 0; i < data.size(); i += piece)
            md5.update(SharedBuffer(data.data() + i, std::min(piece, data.size() - i)));
        EXPECT_EQ(str(md5.final()), expected) << piece;
    }
}

// Walks one object through its states. Taking the digest finishes the message, further reads
// return the same value, and the next update with real data begins a new message instead of
// extending the old one.
TEST(Md5, FinalisedStateAndRestart)
{
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    Md5 md5;
    EXPECT_EQ(str(md5.hex()), empty);  // right after construction
    // The hex() above already finished the empty message, so these bytes must start a fresh one.
    md5.update("abc", 3);
    const std::string abc = str(md5.hex());
    EXPECT_EQ(abc, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(str(md5.hex()), abc);  // taken twice, the same
    // final() returns the 16 raw bytes of the same digest that hex() spells out, and may follow
    // hex() without changing the result.
    EXPECT_EQ(hexOf(str(md5.final())), abc);

    md5.update(nullptr, 5);  // ignored: still finalised
    md5.update("x", 0);
    EXPECT_EQ(str(md5.hex()), abc);

    // Were this appended to the finished message, the digest would be that of "abca" and not that
    // of "a".
    md5.update("a", 1);  // starts a new message
    EXPECT_EQ(str(md5.hex()), "0cc175b9c0f1b6a831c399e269772661");

    md5.update("abc", 3);
    // Drops the pending "abc", which has not been finished yet, so the next digest is that of an
    // empty message.
    md5.init();
    EXPECT_EQ(str(md5.hex()), empty);
}

TEST(Md5, FilesThatCannotBeReadGiveNothing)
{
    TempDir dir;
    const std::string emptyFile = dir.file("empty");
    writeFile(emptyFile, "");
    // An empty file is readable and has a valid digest, which keeps it apart from a failure, where
    // the returned buffer is empty.
    EXPECT_EQ(str(Md5::md5HexFile(emptyFile)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(Md5::md5HexFile(dir.file("missing")).empty());
    // A folder opens for reading but every read fails (EISDIR): the digest
    // of the bytes read so far (none) must not be reported.
    EXPECT_TRUE(Md5::md5HexFile(dir.path()).empty());
    // Starts at success, so the check below passes only if the command really reported a failure.
    int status = 0;
    runCommand("md5sum " + shellQuote(dir.path()) + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);  // md5sum refuses it as well

    // updateFile feeds nothing for a missing, empty or unreadable file and
    // keeps the message so far.
    Md5 md5;
    // The message stays open across the three feeds below. If one of them added bytes, finished
    // the message or reset it, the digest after "c" would not be that of "abc".
    md5.update("ab", 2);
    md5.updateFile(dir.file("missing"));
    md5.updateFile(emptyFile);
    md5.updateFile(dir.path());
    md5.update("c", 1);
    EXPECT_EQ(str(md5.hex()), "900150983cd24fb0d6963f7d28e17f72");

    // A file fed after a finished message starts a new one; a file that
    // cannot be read leaves the finished digest in place.
    const std::string abFile = dir.file("ab");
    writeFile(abFile, "ab");
    // The hex() above finished the message. A failed read must not count as the start of a new
    // one, so the old digest is still there on the next line.
    md5.updateFile(dir.path());
    EXPECT_EQ(str(md5.hex()), "900150983cd24fb0d6963f7d28e17f72");
    // This file has content, so it restarts the message with "ab", and the "c" that follows
    // extends it to "abc".
    md5.updateFile(abFile);
    md5.update("c", 1);
    EXPECT_EQ(str(md5.hex()), "900150983cd24fb0d6963f7d28e17f72");
    md5.updateFile(abFile);
    EXPECT_EQ(str(md5.hex()), "187ef4436122d1cc2f40dc2b92f0eba0");
}

TEST(Md5, ReadErrorPartWayGivesNothing)
{
    // /proc/self/mem opens, but reading at offset 0 (unmapped) fails.
    EXPECT_TRUE(Md5::md5HexFile("/proc/self/mem").empty());
    // The SHA file functions report the same read failure as an empty string.
    EXPECT_EQ(Sha1::hashFile("/proc/self/mem", SHA_REPORT_HEX_SHORT), "");
}

// ---- SHA-1 and SHA-256 ----

TEST(Sha, PublishedVectors)
{
    // One million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its
    // own. The 56-byte vector below is the shortest length whose padding no longer fits beside the
    // data.
    const std::string million(1000000, 'a');
    struct Vector {
        std::string data;
        const char* sha1;
        const char* sha256;
    };
    const Vector vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Sha1::hashMem(v.data.data(), v.data.size(), SHA_REPORT_HEX_SHORT), v.sha1);
        EXPECT_EQ(Sha64::hashMem(v.data.data(), v.data.size(), SHA_REPORT_HEX_SHORT), v.sha256);
    }
}

// Memory, buffer and file agree with the coreutils tools and OpenSSL in
// every report form.
TEST(Sha, MatchesCoreutilsAndOpenSslInEveryForm)
{
    TempDir dir;
    // One row per algorithm, so the loops below run the same checks on both. mem and buf are both
    // filled from hashMem, and the parameter types of each pointer select the overload.
    struct Algo {
        const char* tool;
        const EVP_MD* md;
        std::string (*mem)(const char*, size_t, SHA_REPORT_TYPE);
        std::string (*buf)(const SharedBuffer&, SHA_REPORT_TYPE);
        std::string (*file)(const std::string&, SHA_REPORT_TYPE);
    };
    const Algo algos[] = {
        {"sha1sum", EVP_sha1(), Sha1::hashMem, Sha1::hashMem, Sha1::hashFile},
        {"sha256sum", EVP_sha256(), Sha64::hashMem, Sha64::hashMem, Sha64::hashFile},
    };
    uint32_t seed = 100;
    for (const auto& a : algos) {
        for (size_t n : kLengths) {
            SCOPED_TRACE(std::string(a.tool) + " " + std::to_string(n));
            const std::string data = randomBytes(n, seed++);
            const std::string path = dir.file("data.bin");
            writeFile(path, data);
            const std::string raw = evpDigest(a.md, data);
            const std::string tool = sumOf(a.tool, path);
            // Settles that OpenSSL and the coreutils tool agree before either is used as a
            // reference. A mismatch ends the test here, since the comparisons below would mean
            // nothing.
            ASSERT_EQ(hexOf(raw), tool);

            // The spaced hex, decimal and raw forms derive from the OpenSSL digest, while the
            // short form is taken as the tool printed it, in lower case without separators.
            const std::pair<SHA_REPORT_TYPE, std::string> forms[] = {
                {SHA_REPORT_HEX, form1(raw)},
                {SHA_REPORT_HEX_SHORT, tool},
                {SHA_REPORT_DIGIT, form3(raw)},
                {SHA_REPORT_RAW, raw},
            };
            for (const auto& f : forms) {
                EXPECT_EQ(a.mem(data.data(), data.size(), f.first), f.second) << f.first;
                EXPECT_EQ(a.buf(SharedBuffer(data), f.first), f.second) << f.first;
                EXPECT_EQ(a.file(path, f.first), f.second) << f.first;
            }
        }
    }
    // The OpenSSL command-line tool gives the same SHA-256 of a file.
    const std::string path = dir.file("openssl.bin");
    writeFile(path, randomBytes(12345, 1));
    // The -r option prints the digest first, as coreutils does, so the first 64 characters are the
    // 32 bytes of SHA-256 in hex.
    std::string out = runCommand("openssl dgst -sha256 -r " + shellQuote(path));
    EXPECT_EQ(Sha64::hashFile(path, SHA_REPORT_HEX_SHORT), out.substr(0, 64));
}

TEST(Sha, FormLengths)
{
    const std::string data = "The quick brown fox";
    // With 20 bytes for SHA-1 the lengths are 3 * 20 = 60, 2 * 20 = 40 and 20, and with 32 bytes
    // for SHA-256 they are 96, 64 and 32. The decimal form has no fixed length because its values
    // take one to three digits.
    EXPECT_EQ(Sha1::hashMem(data.data(), data.size(), SHA_REPORT_HEX).size(), 60u);
    EXPECT_EQ(Sha1::hashMem(data.data(), data.size(), SHA_REPORT_HEX)[0], ' ');
    EXPECT_EQ(Sha1::hashMem(data.data(), data.size(), SHA_REPORT_HEX_SHORT).size(), 40u);
    EXPECT_EQ(Sha1::hashMem(data.data(), data.size(), SHA_REPORT_RAW).size(), 20u);
    EXPECT_EQ(Sha64::hashMem(data.data(), data.size(), SHA_REPORT_HEX).size(), 96u);
    EXPECT_EQ(Sha64::hashMem(data.data(), data.size(), SHA_REPORT_HEX_SHORT).size(), 64u);
    EXPECT_EQ(Sha64::hashMem(data.data(), data.size(), SHA_REPORT_RAW).size(), 32u);
    // 0 and 5 match none of the report forms, and an unknown form gives an empty string.
    EXPECT_EQ(Sha1::hashMem(data.data(), data.size(), static_cast<SHA_REPORT_TYPE>(0)), "");
    EXPECT_EQ(Sha64::hashMem(data.data(), data.size(), static_cast<SHA_REPORT_TYPE>(5)), "");
}

TEST(Sha, RawFormKeepsZeroBytes)
{
    // Find an input whose SHA-1 and SHA-256 digests hold a zero byte.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        std::string data, raw;
        // The search has no upper limit but ends quickly: about 8% of 20-byte and 12% of 32-byte
        // digests contain a zero byte.
        for (int i = 0;; ++i) {
            data = "input " + std::to_string(i);
            raw = evpDigest(md, data);
            if (raw.find('\0') != std::string::npos) break;
        }
        const std::string got = md == EVP_sha1() ? Sha1::hashMem(data.data(), data.size(), SHA_REPORT_RAW)
                                                 : Sha64::hashMem(data.data(), data.size(), SHA_REPORT_RAW);
        // Both sides are std::string, so the comparison includes the length and catches a digest
        // cut at its first zero byte.
        EXPECT_EQ(got, raw);
    }
}

// Unlike MD5 above, SHA gives no digest for an empty message. Null data, zero length, an empty
// file and an unreadable path all give the same empty string, so a caller cannot tell them apart
// by the result.
TEST(Sha, EmptyInputsGiveNothing)
{
    TempDir dir;
    const std::string emptyFile = dir.file("empty");
    writeFile(emptyFile, "");
    for (SHA_REPORT_TYPE t : {SHA_REPORT_HEX, SHA_REPORT_HEX_SHORT, SHA_REPORT_DIGIT, SHA_REPORT_RAW}) {
        EXPECT_EQ(Sha1::hashMem(nullptr, 10, t), "");
        EXPECT_EQ(Sha1::hashMem("abc", 0, t), "");
        EXPECT_EQ(Sha1::hashMem(SharedBuffer(), t), "");
        EXPECT_EQ(Sha64::hashMem(nullptr, 10, t), "");
        EXPECT_EQ(Sha1::hashFile(emptyFile, t), "");
        EXPECT_EQ(Sha64::hashFile(emptyFile, t), "");
        EXPECT_EQ(Sha1::hashFile(dir.file("missing"), t), "");
        EXPECT_EQ(Sha64::hashFile(dir.file("missing"), t), "");
        EXPECT_EQ(Sha1::hashFile(dir.path(), t), "");  // a folder: reads fail
        EXPECT_EQ(Sha64::hashFile(dir.path(), t), "");
    }
}

TEST(Sha, ProcFilesAreReadThoughTheyReportSizeZero)
{
    // st_size is 0 under /proc; streaming still reads the text.
    const std::string text = readFile("/proc/version");
    ASSERT_FALSE(text.empty());
    // Code that trusted the reported size would take the file for empty and return an empty string
    // here.
    EXPECT_EQ(Sha64::hashFile("/proc/version", SHA_REPORT_RAW), evpDigest(EVP_sha256(), text));
}

TEST(ReportHash, Contract)
{
    unsigned char ff[32];
    // 0xFF prints as "255", the widest decimal value, so these are the longest outputs: 20 * 3 +
    // 19 spaces = 79, and 32 * 3 + 31 = 127. With the terminator the latter fills the 128-byte
    // buffer exactly.
    std::memset(ff, 0xFF, sizeof(ff));
    char out[128] = {0};
    EXPECT_EQ(ReportHash(ff, 20, out, SHA_REPORT_DIGIT), 79);
    EXPECT_EQ(std::string(out), form3(std::string(20, '\xff')));
    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(ReportHash(ff, 32, out, SHA_REPORT_DIGIT), 127);
    EXPECT_EQ(out[126], '5');  // no trailing space
    EXPECT_EQ(out[127], '\0');

    // Forms 1 and 2 append; form 3 replaces.
    const unsigned char d[2] = {0x0A, 0xB0};
    std::strcpy(out, "x");
    // The hex forms return the length of the whole text, not of the part added: "x" plus six
    // characters is 7, and the short form then adds four to reach 11. The buffer must hold a
    // terminated string beforehand.
    EXPECT_EQ(ReportHash(d, 2, out, SHA_REPORT_HEX), 7);
    EXPECT_STREQ(out, "x 0A B0");
    EXPECT_EQ(ReportHash(d, 2, out, SHA_REPORT_HEX_SHORT), 11);
    EXPECT_STREQ(out, "x 0A B00ab0");
    EXPECT_EQ(ReportHash(d, 2, out, SHA_REPORT_DIGIT), 6);
    EXPECT_STREQ(out, "10 176");
    // The raw form returns the byte count, and its result is compared with memcmp because raw
    // bytes are not a C string.
    EXPECT_EQ(ReportHash(d, 2, out, SHA_REPORT_RAW), 2);
    EXPECT_EQ(std::memcmp(out, d, 2), 0);

    // A null digest, zero length, null output and an unknown form each return 0, and the text
    // already in the buffer must survive.
    std::strcpy(out, "keep");
    EXPECT_EQ(ReportHash(nullptr, 2, out, SHA_REPORT_HEX), 0);
    EXPECT_EQ(ReportHash(d, 0, out, SHA_REPORT_HEX), 0);
    EXPECT_EQ(ReportHash(d, 2, nullptr, SHA_REPORT_HEX), 0);
    EXPECT_EQ(ReportHash(d, 2, out, static_cast<SHA_REPORT_TYPE>(9)), 0);
    EXPECT_STREQ(out, "keep");
}

// ---- CRC and string hash ----

TEST(Crc, CheckValues)
{
    // "123456789" is the customary check input for CRCs. Null data or zero length gives 0 for both
    // widths.
    EXPECT_EQ(Crc::to16bit("123456789", 9), 0xBB3D);
    EXPECT_EQ(Crc::to32bit("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc::to16bit(nullptr, 9), 0);
    EXPECT_EQ(Crc::to32bit(nullptr, 9), 0u);
    EXPECT_EQ(Crc::to16bit("x", 0), 0);
    EXPECT_EQ(Crc::to32bit("x", 0), 0u);
}

TEST(Crc, Crc32MatchesZlib)
{
    const std::string data = randomBytes(70000, 3);
    // Every length to 300 at every alignment to 8, then some long ones.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 1; n <= 300; ++n) {
            // Moving the start through eight consecutive addresses covers every alignment within
            // eight bytes, where code that reads whole words could go wrong.
            const char* p = data.data() + offset;
            uLong expected = crc32(0L, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
            // ASSERT stops at the first mismatch, where EXPECT could report up to 8 * 300 = 2400
            // of them.
            ASSERT_EQ(Crc::to32bit(p, n), expected) << offset << " " << n;
        }
    }
    for (size_t n : {4095, 4096, 65536, 69999}) {
        uLong expected = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
        EXPECT_EQ(Crc::to32bit(data.data(), n), expected) << n;
    }
}

TEST(Crc, Crc16MatchesCrcmod)
{
    // Debian's own interpreter carries python3-crcmod.
    TempDir dir;
    std::vector<std::string> inputs;
    std::string paths;
    for (size_t n : {1, 2, 7, 64, 255, 1000, 5000}) {
        // Inputs and paths grow in the same order, and the script prints one number per path in
        // that order. The reading loop below depends on this to pair each number with its input.
        inputs.push_back(randomBytes(n, static_cast<uint32_t>(n)));
        const std::string path = dir.file("crc" + std::to_string(n));
        writeFile(path, inputs.back());
        paths += " " + shellQuote(path);
    }
    const std::string script = dir.file("crc16.py");
    writeFile(script,
              "import sys, crcmod.predefined\n"
              "for p in sys.argv[1:]:\n"
              "    f = crcmod.predefined.mkCrcFun('crc-16')\n"
              "    print(f(open(p, 'rb').read()))\n");
    int status = -1;
    std::istringstream out(runCommand("/usr/bin/python3 " + shellQuote(script) + paths, &status));
    ASSERT_EQ(status, 0) << "python3-crcmod missing?";
    for (const auto& input : inputs) {
        unsigned expected = 0;
        // Fails if the script printed fewer numbers than there are inputs.
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(Crc::to16bit(input.data(), input.size()), expected) << input.size();
    }
}

TEST(Hash, Bkdr)
{
    EXPECT_EQ(Hash::bkdr(""), 0u);
    // Each step multiplies the hash by 131 and adds the next character: 97 * 131 + 98 = 12805.
    EXPECT_EQ(Hash::bkdr("ab"), 12805u);
    // Characters are added as signed values, so 0xFF counts as -1 and wraps to the largest 64-bit
    // number.
    EXPECT_EQ(Hash::bkdr("\xff"), UINT64_MAX);
    // The string's length decides where hashing ends. The zero byte adds nothing but still
    // multiplies by 131, giving 1664715 where "ab" gives 12805.
    EXPECT_EQ(Hash::bkdr(std::string("a\0b", 3)), (97u * 131u + 0u) * 131u + 98u);
    EXPECT_NE(Hash::bkdr(std::string("a\0b", 3)), Hash::bkdr("ab"));

    // Against Python's big integers on long texts that wrap many times.
    TempDir dir;
    const std::string text = randomBytes(1000, 42);
    const std::string path = dir.file("text.bin");
    writeFile(path, text);
    // The script maps bytes above 127 to negative values and reduces modulo 2^64, which mirrors
    // signed characters and unsigned 64-bit wrap-around. print ends with a newline, so one is
    // added to the value compared.
    std::string out = TestSupport::runPython(
        "import sys\n"
        "h = 0\n"
        "for c in open(sys.argv[1], 'rb').read():\n"
        "    h = (h * 131 + (c - 256 if c > 127 else c)) % (1 << 64)\n"
        "print(h)\n",
        {path});
    EXPECT_EQ(std::to_string(Hash::bkdr(text)) + "\n", out);
}
