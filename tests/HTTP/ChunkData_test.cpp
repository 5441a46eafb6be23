// Chunked coding: encoder pieces, decoder edge cases, any split of a stream
// decoding alike, and hostile size lines ending the body as broken.
#include "Socket/ChunkData.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Public::Network;

namespace {

// The outcome of one decoding run, filled by decodeInPieces and compared field by field in the
// tests. Keeping the byte count, the finish count and the broken flag apart lets a case tell an
// incomplete stream from a finished one and from a refused one.
struct Decoded {
    std::string data;
    size_t consumed = 0;
    // Counts the append calls that reported the end, so an end announced twice shows up as 2
    // instead of passing as true.
    int finishedCalls = 0;
    bool broken = false;
    std::string left;  // bytes offered and not consumed at the end
};

// Offers the stream piece by piece the way the engine does: what the
// decoder did not consume goes again in front of the next piece.
Decoded decodeInPieces(const std::string& stream, const std::vector<size_t>& cuts)
{
    Decoded out;
    ChunkData decoder;
    // Returning len tells the decoder that the whole piece was taken.
    decoder.setReadCallback(ChunkData::Callback([&out](const char* data, unsigned int len) {
        out.data.append(data, len);
        return len;
    }));
    std::string pending;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    // Cuts are offsets into the whole stream and must ascend without passing its size, as end -
    // from is unsigned and would wrap. Cuts {8} on a 15-byte stream offer bytes 0 to 7, then 8 to
    // 14 behind whatever was left over.
    for (size_t end : ends) {
        pending.append(stream, from, end - from);
        from = end;
        // Reset for each piece, so a finish reported earlier is not counted again.
        bool finished = false;
        unsigned int used = decoder.append(pending.data(), (unsigned int)pending.size(), finished);
        EXPECT_LE(used, pending.size());
        pending.erase(0, used);
        out.consumed += used;
        if (finished) ++out.finishedCalls;
    }
    out.broken = decoder.broken();
    out.left = pending;
    return out;
}

Decoded decodeWhole(const std::string& stream) { return decodeInPieces(stream, {}); }

std::string encode(const std::vector<std::string>& chunks)
{
    std::string wire;
    ChunkData encoder(ChunkData::Callback([&wire](const char* data, unsigned int len) {
        // The closing write passes a null pointer with length 0; should the encoder hand that on,
        // append still gets a real pointer.
        wire.append(data == nullptr ? "" : data, len);
        return len;
    }));
    for (const std::string& chunk : chunks) encoder.write(chunk.data(), (unsigned int)chunk.size());
    // The null, zero-length write produces the last chunk, without which the decoder would never
    // report a finish.
    encoder.write(nullptr, 0);
    return wire;
}

}  // namespace

TEST(ChunkData, EncoderWritesSizeLineDataAndLineBreak)
{
    // Pieces are kept apart rather than joined, so the test also pins the callback sequence: size
    // line, data, line break for each write, even when the data is empty.
    std::vector<std::string> pieces;
    ChunkData encoder(ChunkData::Callback([&pieces](const char* data, unsigned int len) {
        pieces.push_back(std::string(data == nullptr ? "" : data, len));
        return len;
    }));
    encoder.write("abc", 3);
    // 26 is 1a in hex, which checks both a two-digit size and the lower-case letter.
    encoder.write(std::string(26, 'z').data(), 26);
    encoder.write(nullptr, 0);
    std::vector<std::string> expected = {"3\r\n", "abc", "\r\n", "1a\r\n", std::string(26, 'z'), "\r\n",
                                         "0\r\n", "",    "\r\n"};
    EXPECT_EQ(expected, pieces);

    ChunkData silent;
    silent.write("abc", 3);  // no write callback: dropped
}

TEST(ChunkData, DecoderTable)
{
    struct Case {
        const char* what;
        std::string stream;
        std::vector<size_t> cuts;
        std::string data;
        // Framing counts as consumed too: "5\r\nhello\r\n0\r\n\r\n" is 3 + 5 + 2 + 3 + 2 = 15. An
        // unfinished size line counts 0, since the decoder leaves it with the caller.
        size_t consumed;
        int finished;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {}, "hello", 15, 1},
        {"cut after data", "5\r\nhello\r\n0\r\n\r\n", {8}, "hello", 15, 1},
        {"cut inside data", "5\r\nhel" "lo\r\n", {6}, "hello", 10, 0},
        {"extension", "1a;name=value\r\n" + std::string(26, 'q') + "\r\n0\r\n\r\n", {}, std::string(26, 'q'), 48, 1},
        {"extension after blanks", "3 ;x\r\nabc\r\n0\r\n\r\n", {}, "abc", 16, 1},
        {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", {}, "0123456789", 20, 1},
        {"last chunk waits for its empty line", "0\r\n", {}, "", 3, 0},
        {"size line waits whole", "5", {}, "", 0, 0},
        {"trailers skipped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", {}, "abc", 35, 1},
        {"bytes after the end stay", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", {}, "a", 11, 1},
        {"largest size line", "7ffffffd\r\nab", {}, "ab", 12, 0},
        {"tab in an extension", "3;a=\tb\r\nabc\r\n0\r\n\r\n", {}, "abc", 18, 1},
        {"tab in a trailer", "0\r\nX:\ty\r\n\r\n", {}, "", 11, 1},
        {"line break cut between CR and LF", "3;x\r\nabc\r\n0\r\n\r\n", {4}, "abc", 15, 1},
    };
    for (const Case& c : cases) {
        Decoded got = decodeInPieces(c.stream, c.cuts);
        EXPECT_EQ(c.data, got.data) << c.what;
        // Consuming too much would swallow the start of the next message: with a request behind
        // the end, only the 11 bytes of the chunked body may go.
        EXPECT_EQ(c.consumed, got.consumed) << c.what;
        EXPECT_EQ(c.finished, got.finishedCalls) << c.what;
        // A stream that merely stops early must stay open for more, not count as broken.
        EXPECT_FALSE(got.broken) << c.what;
    }
}

TEST(ChunkData, AnySplitGivesTheSameBytesAndOneFinish)
{
    std::vector<std::string> streams = {
        encode({"hello", " ", "world"}),
        encode({TestSupport::randomBytes(300, 1), "x", TestSupport::randomBytes(17, 2)}),
        "4;ext=1;b=\"q\"\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0;end\r\nExpires: never\r\nX: y\r\n\r\n",
    };
    for (const std::string& stream : streams) {
        Decoded whole = decodeWhole(stream);
        // The uncut run is the reference for all splits below, so a wrong one stops the test here.
        ASSERT_EQ(1, whole.finishedCalls);
        ASSERT_EQ(stream.size(), whole.consumed);
        // Starting at 1 and stopping before the size keeps both pieces non-empty.
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            Decoded split = decodeInPieces(stream, {cut});
            EXPECT_EQ(whole.data, split.data) << "cut at " << cut;
            EXPECT_EQ(1, split.finishedCalls) << "cut at " << cut;
            EXPECT_EQ(stream.size(), split.consumed) << "cut at " << cut;
        }
        // Cutting at every offset feeds one new byte at a time, which tests state carried over
        // many calls, not just two.
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
        Decoded bytewise = decodeInPieces(stream, everyByte);
        EXPECT_EQ(whole.data, bytewise.data);
        EXPECT_EQ(1, bytewise.finishedCalls);
    }
    // Chunk size E is 14: " in", two line breaks and "chunks." The blank line inside the data must
    // not end the body, and extensions and trailers must not leak into it.
    EXPECT_EQ("Wikipedia in\r\n\r\nchunks.", decodeWhole(streams[2]).data);
}

TEST(ChunkData, HostileStreamsBreakWithoutHangOrFalseEnd)
{
    struct Case {
        const char* what;
        std::string stream;
    } cases[] = {
        {"size 2^31", "80000000\r\nabc"},
        {"size 2^31-2", "7ffffffe\r\nabc"},
        {"size all ones", "ffffffff\r\nabc"},
        {"nine digits", "0ffffffff\r\nabc"},
        {"ten digits", "ffffffffff\r\nabc"},
        {"negative", "-1\r\nabc"},
        {"no digits", "zz\r\nabc"},
        {"empty size line", "\r\nabc"},
        {"blank before digits", " 5\r\nhello\r\n0\r\n\r\n"},
        {"junk after digits", "5x\r\nhello\r\n0\r\n\r\n"},
        {"data without its line break", "5\r\nhelloXY0\r\n\r\n"},
        {"data with a bare line feed", "5\r\nhello\n0\r\n\r\n"},
        {"10 MiB without a line break", std::string(10 << 20, '1')},
        {"trailer line over 8 KiB", "0\r\nX: " + std::string(9000, 't')},
        {"trailers over 64 KiB", "0\r\n" + [] { std::string s; for (int i = 0; i < 100; ++i) s += "X: " + std::string(700, 't') + "\r\n"; return s; }()},
        // A size line some peers end at a bare LF or CR: the data behind it
        // could hide a request for them.
        {"bare LF in an extension", "26;\nGET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n"},
        {"bare LF in an extension, the rest not yet here", "80;\nGET /"},
        {"bare LF ending a size line", "3\nabc\r\n0\r\n\r\n"},
        {"bare CR in an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n"},
        {"bare CR ending a size line", "3\rabc\r\n0\r\n\r\n"},
        {"CR CR LF ending a size line", "3\r\r\nabc\r\n0\r\n\r\n"},
        {"NUL in an extension", std::string("3;a\0b\r\nabc\r\n0\r\n\r\n", 17)},
        {"control byte in an extension", "3;a=\x01\r\nabc\r\n0\r\n\r\n"},
        {"DEL in an extension", "3;a=\x7f\r\nabc\r\n0\r\n\r\n"},
        {"bare LF in a trailer", "0\r\nX: a\n\r\nGET / HTTP/1.1\r\n\r\n"},
        {"control byte in a trailer", "0\r\nX: \x01\r\n\r\n"},
        {"bare LF ending the last chunk", "0\r\n\n"},
    };
    for (const Case& c : cases) {
        // The stream goes in as a single piece, so one append call has to detect the fault, even
        // where no line break ever comes.
        Decoded got = decodeWhole(c.stream);
        EXPECT_TRUE(got.broken) << c.what;
        // A false end would let the bytes behind it be read as a new message.
        EXPECT_EQ(0, got.finishedCalls) << c.what;
        // Data delivered before the fault is allowed; the bound catches a decoder that hands over
        // more than it was given.
        EXPECT_LE(got.data.size(), c.stream.size()) << c.what;
        // Once broken, nothing more is taken.
        ChunkData decoder;
        bool finished = false;
        // A fresh decoder is needed because the one inside decodeWhole is gone; it has no read
        // callback, as only the counts matter here.
        unsigned int first = decoder.append(c.stream.data(), (unsigned int)c.stream.size(), finished);
        // The unconsumed bytes are followed by a valid last chunk, which a decoder that picked up
        // again after the fault could take as a proper end.
        std::string rest = c.stream.substr(first) + "0\r\n\r\n";
        EXPECT_EQ(0u, decoder.append(rest.data(), (unsigned int)rest.size(), finished)) << c.what;
        EXPECT_FALSE(finished) << c.what;
    }
}
