// Framing: sizes of built headers, incremental parsing, fragments and
// control frames, the limits that end a stream, and frames made and read by
// python3-websockets.
#include "Socket/WebSocketProtocol.h"

#include "SocketPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::fromHex;
using TestSupport::hexOf;

namespace {

// A frame written by hand. lengthForm: 0 shortest, 16 or 64 forces that form.
std::string rawFrame(unsigned char firstByte, const std::string& payload, bool masked = false, int lengthForm = 0,
                     uint64_t declaredLength = UINT64_MAX)
{
    // UINT64_MAX stands for "not given", so the header tells the true size. Any other value goes
    // into the header as it is, and a frame can claim 10 MiB while carrying no payload.
    uint64_t length = declaredLength == UINT64_MAX ? payload.size() : declaredLength;
    std::string out(1, (char)firstByte);
    unsigned char maskBit = masked ? 0x80 : 0;
    // The length takes one byte up to 125, two bytes after a 126 marker up to 65535, and eight
    // bytes after a 127 marker beyond that. A forced form skips these bounds, so a small length
    // can be written the long way.
    if (lengthForm == 0 && length <= 125) {
        out += (char)(maskBit | length);
    } else if (lengthForm == 16 || (lengthForm == 0 && length <= 0xFFFF)) {
        out += (char)(maskBit | 126);
        // High byte first, and the cast keeps the low eight bits: 300 is 0x012C and goes out as 01
        // 2C.
        out += (char)(length >> 8);
        out += (char)length;
    } else {
        out += (char)(maskBit | 127);
        // Most significant byte first, with shifts of 56 down to 0. 10485760 is 0xA00000, so five
        // zero bytes come before A0 00 00.
        for (int i = 0; i < 8; ++i) out += (char)(length >> (56 - 8 * i));
    }
    std::string body = payload;
    if (masked) {
        const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
        out.append((const char*)key, 4);
        // Byte i is XORed with key byte i % 4, so byte 4 meets the first key byte again. Applying
        // the same XOR twice restores the payload, which is how the reader undoes it. An empty
        // payload still has the four key bytes in front.
        for (size_t i = 0; i < body.size(); ++i) body[i] ^= (char)key[i % 4];
    }
    return out + body;
}

// The parser keeps unfinished input between calls, so a test may cut a stream anywhere and call
// this again with the same parser. The result holds just the messages completed by these bytes,
// copied into a vector so that tests can index them.
std::vector<WebSocketProtocol::Message> feed(WebSocketProtocol& parser, const std::string& bytes)
{
    auto list = parser.parseProtocol(bytes.data(), (int)bytes.size());
    return std::vector<WebSocketProtocol::Message>(list.begin(), list.end());
}

std::string text(const SharedBuffer& buffer) { return buffer.toStdString(); }

// Empty lines are dropped, so the row count checked later depends on real rows alone.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

TEST(WebSocketProtocol, BuiltHeaderSizesFollowThePayloadLength)
{
    // The sizes sit on both sides of each change of length form: 125 is the last that fits the
    // second byte, 126 the first to need two more, and 65536 the first to need eight more, which
    // gives 2 + 8 = 10.
    struct Case {
        size_t payload;
        size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (bool masked : {false, true}) {
        WebSocketProtocol builder(masked);
        // The flag decides whether built frames are masked. Builder and reader get opposite flags,
        // like the two ends of one connection.
        WebSocketProtocol reader(!masked);
        for (const Case& c : cases) {
            std::string payload = TestSupport::randomBytes(c.payload, (uint32_t)c.payload);
            SharedBuffer frame = builder.buildProtocol(WebSocketDataType_Binary, SharedBuffer(payload));
            // Masking adds the four key bytes between header and payload: 126 masked bytes make 4
            // + 4 + 126 = 134.
            EXPECT_EQ(frame.size(), c.header + (masked ? 4 : 0) + c.payload) << c.payload << " masked " << masked;
            EXPECT_EQ((unsigned char)frame.buf()[0], 0x82);
            EXPECT_EQ(((unsigned char)frame.buf()[1] & 0x80) != 0, masked);
            auto messages = feed(reader, frame.toStdString());
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].first, WebSocketDataType_Binary);
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 64 KiB of random
            // bytes.
            EXPECT_TRUE(text(messages[0].second) == payload);
        }
    }
}

TEST(WebSocketProtocol, EveryMaskedFrameHasAKeyOfItsOwn)
{
    WebSocketProtocol builder(true);
    std::string payload(64, '\0');
    std::set<std::string> keys;
    for (int i = 0; i < 200; ++i) {
        std::string frame = builder.buildProtocol(WebSocketDataType_Text, SharedBuffer(payload)).toStdString();
        // 64 bytes fit the short length form, so the header is two bytes, the key fills bytes 2 to
        // 5 and the payload starts at byte 6. A longer payload would move these offsets.
        std::string key = frame.substr(2, 4);
        // A zero payload shows the key itself, repeated.
        EXPECT_EQ(frame.substr(6, 4), key);
        keys.insert(key);
    }
    // At least 196 of the 200 keys must differ, which leaves room for a few chance repeats. A
    // fixed key would leave a set of one.
    EXPECT_GT(keys.size(), 195u);
}

TEST(WebSocketProtocol, TypesMapToOpcodesAndUnknownOpcodesReadAsText)
{
    struct Case {
        WebSocketDataType type;
        char opcode;
    } cases[] = {{WebSocketDataType_Text, 1}, {WebSocketDataType_Binary, 2}, {WebSocketDataType_Ping, 9},
                 {WebSocketDataType_Pong, 10}, {WebSocketDataType_Close, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(WebSocketProtocol::webDataTypeToChar(c.type), c.opcode);
        EXPECT_EQ(WebSocketProtocol::webCharToDataType(c.opcode), c.type);
    }
    // A value outside the five mapped types gives 0, which on the wire is the opcode of a
    // continuation frame.
    EXPECT_EQ(WebSocketProtocol::webDataTypeToChar((WebSocketDataType)7), 0);
    WebSocketProtocol reader(false);
    // 0 is a continuation with nothing before it; the others are opcodes that the protocol
    // reserves. One reader takes them in turn, so this also shows that none of them ends the
    // stream.
    for (int opcode : {0, 3, 7, 11, 15}) {
        auto messages = feed(reader, rawFrame((unsigned char)(0x80 | opcode), "x"));
        ASSERT_EQ(messages.size(), 1u) << opcode;
        EXPECT_EQ(messages[0].first, WebSocketDataType_Text) << opcode;
    }
}

TEST(WebSocketProtocol, BytesFedOneAtATimeGiveTheMessageOnItsLastByte)
{
    std::vector<std::string> frames = {
        rawFrame(0x81, "hello", true),
        rawFrame(0x82, std::string(300, 'b'), true),        // masked, 16-bit length
        rawFrame(0x82, std::string(70000, 'c'), false),     // 64-bit length
        rawFrame(0x81, "short", false, 64),                 // 64-bit form of a small length
        rawFrame(0x89, "", true),                           // empty ping
    };
    // One reader serves the whole list, so state left over from one frame would spoil the next.
    WebSocketProtocol reader(false);
    for (const std::string& frame : frames) {
        for (size_t i = 0; i < frame.size(); ++i) {
            auto messages = feed(reader, frame.substr(i, 1));
            // The count must be 0 up to the last byte and 1 there. The empty masked ping is
            // complete at its sixth byte, after two header bytes and the key.
            ASSERT_EQ(messages.size(), i + 1 == frame.size() ? 1u : 0u) << "byte " << i;
        }
    }
    // A masked 16-bit header whose first three bytes arrive alone.
    std::string frame = rawFrame(0x82, std::string(200, 'z'), true);
    // The bytes are 82 FE 00. The low length byte, C8 for 200, is still to come, so the reader
    // must wait and not act on half a length.
    EXPECT_TRUE(feed(reader, frame.substr(0, 3)).empty());
    auto messages = feed(reader, frame.substr(3));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(text(messages[0].second), std::string(200, 'z'));
}

TEST(WebSocketProtocol, FragmentsJoinAndControlFramesPassBetweenThem)
{
    WebSocketProtocol reader(false);
    // First bytes without 0x80 are not final: 0x02 opens a binary message, 0x00 continues it and
    // 0x80 ends it. The ping comes out first because it is complete while the binary message is
    // still being collected, and the joined message keeps the type of its first fragment.
    std::string stream = rawFrame(0x02, "one ") + rawFrame(0x89, "ping!", true) + rawFrame(0x00, "two ") +
                         rawFrame(0x80, "three") + rawFrame(0x81, "next");
    auto messages = feed(reader, stream);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].first, WebSocketDataType_Ping);
    EXPECT_EQ(text(messages[0].second), "ping!");
    EXPECT_EQ(messages[1].first, WebSocketDataType_Binary);
    EXPECT_EQ(text(messages[1].second), "one two three");
    EXPECT_EQ(messages[2].first, WebSocketDataType_Text);
    EXPECT_EQ(text(messages[2].second), "next");

    // A continuation with nothing collected starts a text message; invalid
    // UTF-8 comes through unchanged.
    messages = feed(reader, rawFrame(0x00, "\xff\xfe") + rawFrame(0x80, "\xc3"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, WebSocketDataType_Text);
    EXPECT_EQ(text(messages[0].second), "\xff\xfe\xc3");
}

TEST(WebSocketProtocol, ManyEmptyFragmentsMakeOneMessage)
{
    WebSocketProtocol reader(false);
    std::string stream = rawFrame(0x01, "a");
    // Each empty fragment is a bare two-byte header. The whole stream is 200006 bytes, far below
    // the message cap, so the number of fragments alone must not end it.
    for (int i = 0; i < 100000; ++i) stream += rawFrame(0x00, "");
    stream += rawFrame(0x80, "b");
    auto messages = feed(reader, stream);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(text(messages[0].second), "ab");
    EXPECT_EQ(reader.failedCloseCode(), 0);
}

// Each case: bytes that end the stream, the close code, and whether a
// message completed in front of them still comes out.
TEST(WebSocketProtocol, BadFramesEndTheStreamWithACloseCode)
{
    // 0xC1 and 0x91 are a final text frame with one reserved bit added, 0x40 or 0x10. 10485760 is
    // the smallest refused length, as the next test accepts one byte less. The length with the top
    // bit set would look like 5 if cut to 32 bits.
    struct Case {
        const char* what;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"reserved bit 1", rawFrame(0xC1, "x"), 1002},
        {"reserved bit 3", rawFrame(0x91, "x"), 1002},
        {"stray 0xF1 in front", std::string("\xF1") + rawFrame(0x81, "x"), 1002},
        {"10 MiB frame", rawFrame(0x82, "", false, 64, 10485760), 1009},
        {"top bit of the length", rawFrame(0x82, "", false, 64, 0x8000000000000005ull), 1009},
        // Refused on its length, without waiting for the masking key.
        {"masked 10 MiB header", rawFrame(0x82, "", true, 64, 10485760).substr(0, 10), 1009},
    };
    for (const Case& c : cases) {
        // A failure is lasting, so each case needs a fresh reader.
        WebSocketProtocol reader(false);
        // All three parts arrive in one call: the message in front must survive the failure, and
        // the sound frame behind must not come out.
        std::string stream = rawFrame(0x81, "before") + c.bytes + rawFrame(0x81, "after");
        auto messages = feed(reader, stream);
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(text(messages[0].second), "before") << c.what;
        EXPECT_EQ(reader.failedCloseCode(), c.code) << c.what;
        // Nothing is read any more, not even a sound frame.
        EXPECT_TRUE(feed(reader, rawFrame(0x81, "later")).empty()) << c.what;
    }
}

TEST(WebSocketProtocol, AFrameJustUnderTenMiBIsAccepted)
{
    WebSocketProtocol reader(true);
    // The limit applies to the payload length: with its 14 bytes of header and key this frame is
    // longer than 10 MiB and still passes.
    std::string payload = TestSupport::randomBytes(10485759, 5);
    auto messages = feed(reader, rawFrame(0x82, payload, true));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(text(messages[0].second) == payload);
    EXPECT_EQ(reader.failedCloseCode(), 0);
}

// Six fragments of the largest frame, then what is left of 64 MiB. The cap
// counts headers, so one empty fragment moves it by two bytes.
TEST(WebSocketProtocol, AssembledMessagesStopAtSixtyFourMiBHeadersCounted)
{
    const std::string big(10485759, 'm');
    const std::string first = rawFrame(0x02, big, false, 64);
    const std::string middle = rawFrame(0x00, big, false, 64);
    // Each big frame counts 10 header bytes plus its payload, so six take 62914614 bytes and leave
    // 4194250 of the 67108864.
    const uint64_t afterSix = 6 * (10 + big.size());
    const uint64_t room = WebSocketProtocol::MaxMessageBytes - afterSix;
    struct Case {
        bool emptyFragment;
        uint64_t lastPayload;
        bool accepted;
    } cases[] = {
        {true, room - 12, true},
        {true, room - 11, false},
    };
    for (const Case& c : cases) {
        WebSocketProtocol reader(false);
        size_t delivered = 0;
        for (int i = 0; i < 6; ++i) delivered += feed(reader, i == 0 ? first : middle).size();
        if (c.emptyFragment) delivered += feed(reader, rawFrame(0x00, "")).size();
        auto messages = feed(reader, rawFrame(0x80, std::string(c.lastPayload, 'e'), false, 64));
        EXPECT_EQ(delivered, 0u);
        if (c.accepted) {
            ASSERT_EQ(messages.size(), 1u);
            // Headers count towards the cap but are not part of the message, which is therefore 72
            // bytes shorter than the cap here.
            EXPECT_EQ(messages[0].second.size(), 6 * big.size() + c.lastPayload);
            EXPECT_EQ(reader.failedCloseCode(), 0);
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(reader.failedCloseCode(), 1009);
        }
    }
}

TEST(WebSocketProtocol, AcceptKeyAndClosePayload)
{
    // RFC 6455 section 1.3.
    EXPECT_EQ(WebSocketProtocol::acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The close code is sent as two bytes, high byte first: 1000 is 0x03E8 and 1009 is 0x03F1.
    EXPECT_EQ(WebSocketProtocol::closePayload(1000).toStdString(), std::string("\x03\xe8", 2));
    EXPECT_EQ(WebSocketProtocol::closePayload(1009).toStdString(), std::string("\x03\xf1", 2));
}

TEST(WebSocketProtocol, MaskingMatchesBytewiseXorAtAnyOffset)
{
    const unsigned char key[4] = {0x01, 0x82, 0x43, 0xf4};
    std::string data = TestSupport::randomBytes(1000, 9);
    // The offset is the position of the first byte within the payload, so masking can go on in the
    // middle of one. At offset 6 the first byte meets key[2]. The lengths include both neighbours
    // of 8, where code working on eight bytes at a time would change over to single bytes.
    for (uint64_t offset : {0, 1, 2, 3, 6}) {
        for (size_t length : {0, 1, 7, 8, 9, 999}) {
            std::string ours = data.substr(0, length);
            WebSocketProtocol::applyMask(&ours[0], length, key, offset);
            for (size_t i = 0; i < length; ++i)
                ASSERT_EQ((unsigned char)ours[i], (unsigned char)(data[i] ^ key[(offset + i) % 4]))
                    << offset << " " << length << " " << i;
        }
    }
}

TEST(WebSocketProtocol, PythonWebsocketsFramesReadHereAlike)
{
    std::string made = TestSupport::runCommand(TestSupport::pythonSupportCommand("ws_frames.py") + " make 17 60");
    std::vector<std::string> rows = lines(made);
    ASSERT_EQ(rows.size(), 60u);
    WebSocketProtocol reader(false);
    for (const std::string& row : rows) {
        std::istringstream fields(row);
        int opcode = 0, masked = 0;
        std::string payloadHex, wireHex;
        fields >> opcode >> masked >> payloadHex >> wireHex;
        // An empty payload is written as "-", because reading by whitespace would skip an empty
        // field and take the wire bytes for the payload.
        std::string payload = payloadHex == "-" ? "" : fromHex(payloadHex);
        auto messages = feed(reader, fromHex(wireHex));
        ASSERT_EQ(messages.size(), 1u) << row.substr(0, 40);
        EXPECT_EQ(WebSocketProtocol::webDataTypeToChar(messages[0].first), opcode);
        EXPECT_TRUE(text(messages[0].second) == payload) << row.substr(0, 40);
    }
}

TEST(WebSocketProtocol, FramesBuiltHereReadAlikeInPythonWebsockets)
{
    TestSupport::TempDir dir;
    std::string listing, expected;
    const WebSocketDataType types[] = {WebSocketDataType_Text, WebSocketDataType_Binary, WebSocketDataType_Ping,
                                       WebSocketDataType_Pong, WebSocketDataType_Close};
    const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 100000, 7};
    for (bool masked : {false, true}) {
        WebSocketProtocol builder(masked);
        for (size_t i = 0; i < 20; ++i) {
            WebSocketDataType type = types[i % 5];
            // Control frames may carry at most 125 bytes, so they get i * 6, which reaches 114 at
            // i = 19. Text and binary frames draw on the size table.
            size_t size = (type == WebSocketDataType_Text || type == WebSocketDataType_Binary) ? sizes[i % 8] : i * 6;
            std::string payload = TestSupport::randomBytes(size, (uint32_t)(i + 100 * masked));
            std::string frame = builder.buildProtocol(type, SharedBuffer(payload)).toStdString();
            listing += std::string(masked ? "1 " : "0 ") + hexOf(frame) + "\n";
            expected += std::to_string((int)WebSocketProtocol::webDataTypeToChar(type)) + " " +
                        (payload.empty() ? "-" : hexOf(payload)) + "\n";
        }
    }
    TestSupport::writeFile(dir.file("frames"), listing);
    // Starts as a failure value, so success has to be reported by the command.
    int status = -1;
    std::string read =
        TestSupport::runCommand(TestSupport::pythonSupportCommand("ws_frames.py") + " read " + dir.file("frames"), &status);
    EXPECT_EQ(status, 0);
    // Both sides hold one "opcode payload" line per frame in the order built, so one comparison
    // covers content, count and order.
    EXPECT_TRUE(read == expected);
}
