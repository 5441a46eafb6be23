// ctest-timeout: 120
#include "BodyStreamKit.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "Base/File.h"
#include "Socket/HTTPHeader.h"
#include "Socket/ReadContent.h"
#include "Socket/ServerCacheFilePath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

using BodyStreamKit::NotifyCounter;
using Public::Network::HTTPCacheType;
using Public::Network::HTTPCacheType_File;
using Public::Network::HTTPCacheType_Mem;
using Public::Network::HTTPCacheType_None;
using Public::Network::HTTPHeader;
using Public::Network::ReadContent;
using Public::Network::ServerCacheFilePath;

namespace {

// The 32 wire bytes carry 11 bytes of content, hello and then world with a leading space. The
// second size line has an extension the decoder must skip, and the zero chunk with its empty line
// ends the body.
const std::string Chunked = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";

std::shared_ptr<HTTPHeader> head(bool chunked)
{
    auto header = std::make_shared<HTTPHeader>();
    if (chunked) header->push("Transfer-Encoding", "Chunked");
    return header;
}

// Offers the bytes as the engine does: what is not consumed is offered
// again with the next bytes.
struct Offered {
    unsigned int consumed = 0;
    int finishes = 0;
};
// Pieces of step bytes are added to what earlier calls left unused, so a size line cut in two can
// be offered again with more bytes. step must be above zero, or the loop would not advance. Bytes
// still unused after the last piece are not offered again and show as a consumed count below the
// wire's length.
Offered offer(ReadContent& body, const std::string& wire, size_t step)
{
    Offered result;
    std::string pending;
    for (size_t at = 0; at < wire.size(); at += step) {
        pending += wire.substr(at, step);
        bool finished = false;
        unsigned int used = body.append(pending.data(), (unsigned int)pending.size(), finished);
        if (finished) ++result.finishes;
        result.consumed += used;
        pending.erase(0, used);
        // Using nothing is no error while a piece is too short to decode, so the loop stops early
        // just when the body is broken as well.
        if (used == 0 && body.broken()) break;
    }
    return result;
}

// The empty path counts as absent; it is what a body without a file reports as its cacheFileName.
bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// Where the bytes of a received body go, by store type, save file and coding.
TEST(ReadContent, StoresByTypeSaveFileAndCoding)
{
    TestSupport::TempDir dir;
    struct Case {
        const char* label;
        HTTPCacheType type;
        bool saveFile;
        bool chunked;
        std::string wire;
        std::string stored;
        int finishes;
        // The one notice expected of chunked bodies comes from making them, not from arriving
        // bytes: the callback test below counts it before it offers any.
        int readReadies;
    } cases[] = {
        {"memory, plain", HTTPCacheType_Mem, false, false, "hello world", "hello world", 0, 0},
        {"cache file, plain", HTTPCacheType_File, false, false, "hello world", "hello world", 0, 0},
        {"no store, plain", HTTPCacheType_None, false, false, "hello world", "", 0, 0},
        {"save file wins over memory", HTTPCacheType_Mem, true, false, "hello world", "hello world", 0, 0},
        {"save file wins over none", HTTPCacheType_None, true, false, "hello world", "hello world", 0, 0},
        {"memory, chunked", HTTPCacheType_Mem, false, true, Chunked, "hello world", 1, 1},
        {"cache file, chunked", HTTPCacheType_File, false, true, Chunked, "hello world", 1, 1},
        {"no store, chunked: decoded and ended", HTTPCacheType_None, false, true, Chunked, "", 1, 1},
        {"save file, chunked", HTTPCacheType_Mem, true, true, Chunked, "hello world", 1, 1},
    };
    for (const Case& c : cases) {
        // A step of 1 splits every size line and line break, 4 cuts the 11 plain bytes into 4, 4
        // and 3, and the last offers the wire whole.
        for (size_t step : {(size_t)1, (size_t)4, c.wire.size()}) {
            SCOPED_TRACE(std::string(c.label) + ", step " + std::to_string(step));
            NotifyCounter notify;
            // The three steps of a case use the same save path, so the later two find the file
            // already there. It must then hold the new body's bytes alone, not have them appended.
            const std::string save = c.saveFile ? dir.file("save.bin") : std::string();
            // Declared outside the block because the path is needed after the body is destroyed,
            // when a cache file must be gone.
            std::string file;
            {
                ReadContent body(head(c.chunked), &notify, c.type, save);
                Offered result = offer(body, c.wire, step);
                EXPECT_EQ(c.wire.size(), result.consumed);
                EXPECT_EQ(c.finishes, result.finishes);
                EXPECT_EQ(c.readReadies, notify.readReadies.load());
                EXPECT_FALSE(body.broken());
                EXPECT_EQ(c.stored.size(), body.size());
                EXPECT_EQ(c.stored, body.read().toStdString());
                file = body.cacheFileName();
                if (c.saveFile) {
                    EXPECT_EQ(save, file);
                } else if (c.type == HTTPCacheType_File) {
                    EXPECT_EQ(ServerCacheFilePath::instance()->folder(), Public::Base::File::path(file));
                    EXPECT_EQ(c.stored, TestSupport::readFile(file));
                } else {
                    EXPECT_EQ("", file);
                }
            }
            EXPECT_EQ(c.saveFile, exists(file)) << "a save file stays, a cache file goes";
            if (c.saveFile) {
                EXPECT_EQ(c.stored, TestSupport::readFile(file));
            }
        }
    }
}

TEST(ReadContent, DataCallbackTakesDecodedBytes)
{
    // With a callback set, decoded bytes go to it and not to the store, so even the memory type
    // ends with size 0.
    for (HTTPCacheType type : {HTTPCacheType_Mem, HTTPCacheType_None}) {
        NotifyCounter notify;
        ReadContent body(head(true), &notify, type);
        std::string got;
        body.setDataCallback([&got](const char* data, unsigned int len) { got.append(data, len); });
        EXPECT_EQ(2, notify.readReadies.load()) << "once made, once per callback set";
        Offered result = offer(body, Chunked, 3);
        EXPECT_EQ(1, result.finishes);
        EXPECT_EQ("hello world", got);
        EXPECT_EQ(0u, body.size());
        EXPECT_EQ(0u, body.read().size());
    }
    // A plain body has no decoder: setting the callback changes nothing.
    NotifyCounter notify;
    ReadContent plain(head(false), &notify, HTTPCacheType_Mem);
    std::string got;
    plain.setDataCallback([&got](const char* data, unsigned int len) { got.append(data, len); });
    EXPECT_EQ(0, notify.readReadies.load());
    bool finished = false;
    EXPECT_EQ(3u, plain.append("abc", 3, finished));
    EXPECT_EQ("", got);
    EXPECT_EQ("abc", plain.read().toStdString());
}

// A save file that cannot be made never yields a short body that looks
// complete: the body is broken and says so.
TEST(ReadContent, SaveFileThatCannotBeMadeBreaksTheBody)
{
    TestSupport::TempDir dir;
    TestSupport::LogCapture log;
    // The parent folders do not exist, so the file cannot be opened. A plain append then takes 0
    // bytes instead of falling back to memory, which the type alone would have chosen.
    const std::string save = dir.file("missing/folder/save.bin");
    {
        ReadContent plain(head(false), nullptr, HTTPCacheType_Mem, save);
        bool finished = false;
        EXPECT_EQ(0u, plain.append("hello", 5, finished));
        EXPECT_TRUE(plain.broken());
        EXPECT_EQ(0u, plain.size());
    }
    {
        ReadContent chunked(head(true), nullptr, HTTPCacheType_Mem, save);
        offer(chunked, Chunked, Chunked.size());
        EXPECT_TRUE(chunked.broken());
        EXPECT_EQ(0u, chunked.size());
    }
    EXPECT_TRUE(log.contains("refused"));
}

TEST(ReadContent, MalformedChunkedCodingBreaksTheBody)
{
    // In turn: a size that is not hexadecimal, XX where the line break after five data bytes
    // belongs, and a size of 2147483648, one above the largest signed 32-bit value. The second
    // wire goes on with a valid zero chunk, which must not count as a finish.
    const std::string wires[] = {"zz\r\nabc\r\n", "5\r\nhelloXX0\r\n\r\n", "80000000\r\n"};
    for (const std::string& wire : wires) {
        ReadContent body(head(true), nullptr, HTTPCacheType_Mem);
        Offered result = offer(body, wire, wire.size());
        EXPECT_TRUE(body.broken()) << wire;
        EXPECT_EQ(0, result.finishes) << wire;
    }
}

TEST(ReadContent, ReadToFile)
{
    TestSupport::TempDir dir;
    const std::string data = TestSupport::randomBytes(5000, 3);
    ReadContent body(head(false), nullptr, HTTPCacheType_Mem);
    bool finished = false;
    ASSERT_EQ(data.size(), body.append(data.data(), (unsigned int)data.size(), finished));
    EXPECT_TRUE(body.readToFile(dir.file("copy")));
    EXPECT_TRUE(TestSupport::readFile(dir.file("copy")) == data);
    EXPECT_FALSE(body.readToFile(dir.file("missing/copy")));
    // This device can be opened but fails writes for lack of space, so the result has to reflect
    // the writing and not just the opening.
    EXPECT_FALSE(body.readToFile("/dev/full")) << "a write that fails is not a copy";

    // A body that holds nothing still makes its file, an empty one, and reports success.
    ReadContent none(head(false), nullptr, HTTPCacheType_None);
    EXPECT_TRUE(none.readToFile(dir.file("empty")));
    EXPECT_EQ("", TestSupport::readFile(dir.file("empty")));
}
