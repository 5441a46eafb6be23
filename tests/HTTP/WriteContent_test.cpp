// ctest-timeout: 180
#include "BodyStreamKit.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "Socket/HTTPHeader.h"
#include "Socket/ReadContent.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using BodyStreamKit::NotifyCounter;
using Public::Base::SharedBuffer;
using Public::Network::HTTPCacheType;
using Public::Network::HTTPCacheType_File;
using Public::Network::HTTPCacheType_Mem;
using Public::Network::HTTPCacheType_None;
using Public::Network::HTTPHeader;
using Public::Network::ReadContent;
using Public::Network::WriteContent;

namespace {

// Popping takes the pieces out of the body. An empty piece is read as the end, so the loop would
// stop short if pop handed one out in the middle.
std::vector<std::string> popAll(WriteContent& body)
{
    std::vector<std::string> pieces;
    for (SharedBuffer piece = body.pop(); piece.size() > 0; piece = body.pop()) pieces.push_back(piece);
    return pieces;
}

std::string joined(const std::vector<std::string>& pieces)
{
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

// ftruncate extends the file without writing data, so gigabytes cost almost no disk space where
// the file system keeps holes, and they read back as zeros. The ASSERT macros need a function
// returning void, and a failure leaves this helper but not the calling test.
void makeSparse(const std::string& path, uint64_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, ftruncate(fileno(f), (off_t)size));
    fclose(f);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(WriteContent, PlainWritesInEveryStoreType)
{
    for (HTTPCacheType type : {HTTPCacheType_Mem, HTTPCacheType_File, HTTPCacheType_None}) {
        SCOPED_TRACE(type);
        NotifyCounter notify;
        WriteContent body(std::make_shared<HTTPHeader>(), &notify, type);
        body.write("ab", 2);
        body.write(SharedBuffer("cde"));
        body.write("", 0);
        EXPECT_EQ(3, notify.writes.load()) << "a write of nothing still notifies";
        EXPECT_EQ(5u, body.size());
        EXPECT_EQ("abcde", body.read().toStdString());
        char mid[3];
        EXPECT_EQ(3u, body.read(1, mid, 3));
        EXPECT_EQ("bcd", std::string(mid, 3));
        // Starting from true shows that append itself clears the flag. A body for writing takes
        // none of the bytes offered.
        bool finished = true;
        EXPECT_EQ(0u, body.append("xyz", 3, finished));
        EXPECT_FALSE(finished);
        // HTTPCacheType_None keeps the bytes here too, unlike a ReadContent of that type, which
        // stores nothing. The reads above took nothing out, so all five are still there to pop.
        EXPECT_EQ("abcde", joined(popAll(body)));
        EXPECT_FALSE(body.broken());
    }
}

// Chunks leave as size line, data and line break; a chunked reader gets the
// bytes back.
TEST(WriteContent, ChunksDecodeBack)
{
    NotifyCounter notify;
    auto header = std::make_shared<HTTPHeader>();
    WriteContent body(header, &notify, HTTPCacheType_Mem);
    // 26 bytes make a size line of 1a, which shows that sizes are hexadecimal with lower-case
    // digits.
    const std::string big(26, 'z');
    body.writeChunk("abc", 3);
    body.writeChunk(big.data(), (unsigned int)big.size());
    EXPECT_EQ("chunked", header->header("Transfer-Encoding").toString());
    // Three writes for each chunk: the size line, the data and the line break.
    EXPECT_EQ(6, notify.writes.load());
    body.writeChunkEnd();
    EXPECT_EQ(1, notify.finishes.load());
    const std::vector<std::string> pieces = popAll(body);
    const std::vector<std::string> expected = {"3\r\n", "abc", "\r\n", "1a\r\n", big, "\r\n", "0\r\n", "", "\r\n"};
    // The end chunk has the same three parts with empty data, and that part does not come out of
    // pop, so it is filtered from the expected list. Had pop returned it, popAll would have
    // stopped before the last line break.
    std::vector<std::string> nonEmpty;
    for (const std::string& e : expected) {
        if (!e.empty()) nonEmpty.push_back(e);
    }
    EXPECT_EQ(nonEmpty, pieces);

    // writeChunk put the chunked coding into this header, and sharing it is what makes the reader
    // decode: 45 wire bytes give back 29.
    ReadContent reader(header, nullptr, HTTPCacheType_Mem);
    const std::string wire = joined(pieces);
    bool finished = false;
    EXPECT_EQ(wire.size(), reader.append(wire.data(), (unsigned int)wire.size(), finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ("abc" + big, reader.read().toStdString());

    // A chunk of no bytes is the last one, without the finish notice.
    NotifyCounter other;
    WriteContent early(nullptr, &other, HTTPCacheType_Mem);
    early.writeChunk("x", 0);
    EXPECT_EQ("0\r\n\r\n", joined(popAll(early)));
    EXPECT_EQ(0, other.finishes.load());
}

// A served file carries its media type, its MD5 as md5sum prints it and its
// modification date as date(1) prints it; what was written before is gone.
TEST(WriteContent, ServesAFileWithItsFields)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("clip.MP4");
    // 3 << 20 is 3145728 bytes, exactly three pieces of 1 MiB, so the count below has no shorter
    // last piece.
    const std::string data = TestSupport::randomBytes(3 << 20, 11);
    TestSupport::writeFile(path, data);
    NotifyCounter notify;
    auto header = std::make_shared<HTTPHeader>();
    header->push("ETag", "old");
    WriteContent body(header, &notify, HTTPCacheType_Mem);
    body.write("earlier", 7);
    ASSERT_TRUE(body.writeFromFile(path, false));
    EXPECT_EQ(2, notify.writes.load());
    EXPECT_EQ(data.size(), body.size());

    // cut keeps the 32 hexadecimal digits and drops the path. The command's output ends in a
    // newline, so one is added to the field before comparing.
    const std::string md5 = TestSupport::runCommand("md5sum " + TestSupport::shellQuote(path) + " | cut -c1-32");
    EXPECT_EQ(md5, header->header("ETag").toString() + "\n");
    // The -u option and LC_ALL=C give the time in UTC with English day and month names, whatever
    // the machine's settings.
    const std::string date =
        TestSupport::runCommand("LC_ALL=C date -u -r " + TestSupport::shellQuote(path) + " '+%a, %d %b %Y %H:%M:%S GMT'");
    EXPECT_EQ(date, header->header("Last-Modified").toString() + "\n");
    EXPECT_EQ("video/mp4", header->header("Content-Type").toString());

    const std::vector<std::string> pieces = popAll(body);
    EXPECT_EQ(3u, pieces.size()) << "popped 1 MiB at a time";
    EXPECT_TRUE(joined(pieces) == data);
    EXPECT_TRUE(exists(path));
}

TEST(WriteContent, ServedFileContentTypeKeptOnlyWhenSpelledExactly)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("page.html");
    TestSupport::writeFile(path, "<p>");
    // The first case keeps the text/plain it was given. In the second the lower-case field does
    // not count as set, so the type follows the .html name, and it replaces that entry instead of
    // adding one: three fields less two leaves 1.
    struct Case {
        const char* field;
        const char* expected;
    } cases[] = {{"Content-Type", "text/plain"}, {"content-type", "text/html"}};
    for (const Case& c : cases) {
        auto header = std::make_shared<HTTPHeader>();
        header->push(c.field, "text/plain");
        WriteContent body(header, nullptr, HTTPCacheType_Mem);
        ASSERT_TRUE(body.writeFromFile(path, false));
        EXPECT_EQ(c.expected, header->header("Content-Type").toString()) << c.field;
        EXPECT_EQ(1u, header->headers.size() - 2) << "one Content-Type field besides ETag and Last-Modified";
    }
}

TEST(WriteContent, ServedFileRemovedWhenDoneIfAsked)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("once.bin");
    TestSupport::writeFile(path, "abc");
    {
        WriteContent body(nullptr, nullptr, HTTPCacheType_Mem);
        ASSERT_TRUE(body.writeFromFile(path, true));
        EXPECT_EQ("abc", joined(popAll(body)));
    }
    // Checked after the body is destroyed, so the test does not fix whether the last pop or the
    // destructor removes the file.
    EXPECT_FALSE(exists(path));
}

// Only a regular file has a length to announce: a folder, a FIFO (whose
// open must not wait for a writer) or a device is refused at once, the
// body, its head and the path left as they were. A link to a regular file
// serves that file.
TEST(WriteContent, ServesOnlyRegularFiles)
{
    TestSupport::TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.file("folder").c_str(), 0755));
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
    ASSERT_EQ(0, ::symlink(dir.file("folder").c_str(), dir.file("link-to-folder").c_str()));
    TestSupport::LogCapture log;
    for (const std::string& path : {dir.file("folder"), dir.file("link-to-folder"), dir.file("fifo"),
                                    std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        NotifyCounter notify;
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, &notify, HTTPCacheType_Mem);
        body.write("kept", 4);
        // Removal is asked for, so that the exists check below proves a refusal overrides it.
        EXPECT_FALSE(body.writeFromFile(path, true));
        EXPECT_EQ("kept", body.read().toStdString());
        EXPECT_EQ(0u, header->headers.size());
        // The one notice is from writing the four bytes above; the refusal adds none.
        EXPECT_EQ(1, notify.writes.load());
        EXPECT_TRUE(exists(path)) << "a refused path is never removed";
    }
    EXPECT_TRUE(log.contains("not a regular file"));

    TestSupport::writeFile(dir.file("real.txt"), "served");
    ASSERT_EQ(0, ::symlink(dir.file("real.txt").c_str(), dir.file("link-to-file").c_str()));
    WriteContent body(nullptr, nullptr, HTTPCacheType_Mem);
    ASSERT_TRUE(body.writeFromFile(dir.file("link-to-file"), false));
    EXPECT_EQ("served", body.read().toStdString());
}

// Positions are unsigned: a 3 GiB file is served whole; 4 GiB cannot be
// carried and is refused with the body left as it was.
TEST(WriteContent, LargeFiles)
{
    TestSupport::TempDir dir;
    const std::string three = dir.file("three.bin");
    // 3221225472 bytes lie above the signed 32-bit limit of 2147483647 and below the unsigned one.
    // The ull suffix matters, as 3 << 30 does not fit a 32-bit int.
    makeSparse(three, 3ull << 30);
    {
        // Without a head: no ETag, whose MD5 of 3 GiB would take seconds.
        WriteContent body(nullptr, nullptr, HTTPCacheType_Mem);
        ASSERT_TRUE(body.writeFromFile(three, false));
        EXPECT_EQ(3ull << 30, (uint64_t)body.size());
        // The last piece: positions past 2 GiB are read like any other.
        char tail[8];
        EXPECT_EQ(8u, body.read((unsigned int)((3ull << 30) - 8), tail, 8));
        // Reading near the end does not move the pop position: the first pop still takes a full 1
        // MiB.
        EXPECT_EQ(1048576u, body.pop().size());
    }

    TestSupport::LogCapture log;
    const std::string four = dir.file("four.bin");
    // 4294967296 is one more than an unsigned 32-bit integer can hold.
    makeSparse(four, 4ull << 30);
    const std::string missing = dir.file("missing.bin");
    // The two paths fail for different reasons, too long and not there, but must leave the same
    // state. The two log messages below tell them apart.
    for (const std::string& path : {four, missing}) {
        auto header = std::make_shared<HTTPHeader>();
        WriteContent body(header, nullptr, HTTPCacheType_Mem);
        body.write("kept", 4);
        EXPECT_FALSE(body.writeFromFile(path, true)) << path;
        EXPECT_EQ("kept", body.read().toStdString()) << path;
        EXPECT_EQ(0u, header->headers.size()) << path;
    }
    EXPECT_TRUE(exists(four)) << "a refused file is never removed";
    EXPECT_TRUE(log.contains("less than 4 GiB"));
    EXPECT_TRUE(log.contains("cannot be read"));
}
