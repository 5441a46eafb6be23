// ctest-labels: threaded
// ctest-timeout: 120
#include "HeldAllocation.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "XorshiftBytes.h"

#include "Base/SharedBufferRegistry.h"
#include "Socket/HTTPCacheFile.h"
#include "Socket/HTTPCacheMem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Public::Base::SharedBuffer;
using Public::Network::HTTPCache;
using Public::Network::HTTPCacheFile;
using Public::Network::HTTPCacheMem;
using TestSupport::TempDir;

namespace {

// Tests both HTTPCache stores, the one in memory and the one on a file, through the same write,
// read, pop and totalsize calls. Positional reads go through readAt, which cuts its string to the
// count the store returned, so a short read shows as a shorter string; popAll drains a store until
// a pop gives an empty piece. The stores differ in what a pop leaves: in memory the total drops by
// the popped piece, on a file the size stays and the pop position moves on. The threaded test must
// release its held copy before it joins its threads.
std::string readAt(const HTTPCache& store, unsigned int pos, unsigned int len)
{
    // With len 0 the string is empty, and &out[0] is still the address of its terminating null, so
    // a zero-length read needs no branch.
    std::string out(len, '\0');
    unsigned int got = store.read(pos, &out[0], len);
    out.resize(got);
    return out;
}

std::vector<std::string> popAll(const HTTPCache& store)
{
    std::vector<std::string> pieces;
    // An empty piece is the sign of the end, so a store that handed one out midway would cut the
    // list short here.
    for (SharedBuffer piece = store.pop(); piece.size() > 0; piece = store.pop()) pieces.push_back(piece);
    return pieces;
}

}  // namespace

TEST(HTTPCacheMem, ReadsAcrossPiecesAndPopsThemInOrder)
{
    HTTPCacheMem store;
    EXPECT_EQ(2u, store.write("ab", 2));
    EXPECT_EQ(3u, store.write("cde", 3));
    EXPECT_EQ(5u, store.totalsize());

    // The stored pieces are "ab" and "cde". Position 1 with length 3 takes "b" from the first and
    // "cd" from the second; length 9 from 0 stops at the 5 bytes there are; positions 5 and 7 lie
    // at and past the end and give nothing.
    struct Case {
        unsigned int pos, len;
        std::string expected;
    } cases[] = {
        {1, 3, "bcd"}, {0, 5, "abcde"}, {0, 9, "abcde"}, {2, 3, "cde"}, {4, 1, "e"}, {5, 1, ""}, {7, 3, ""}, {0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, readAt(store, c.pos, c.len)) << c.pos << "+" << c.len;
    }
    // Reading consumes nothing: the total is still 5 after all the reads, and the pops below find
    // both pieces whole.
    EXPECT_EQ(5u, store.totalsize());

    EXPECT_EQ("ab", store.pop().toStdString());
    EXPECT_EQ(3u, store.totalsize());
    EXPECT_EQ("cde", store.pop().toStdString());
    EXPECT_EQ(0u, store.pop().size());
    EXPECT_EQ(0u, store.totalsize());
}

// A write of no bytes and a write from a null pointer both report 0 and store nothing, so they
// leave no empty piece that a reader would take for the end.
TEST(HTTPCacheMem, EmptyStoreAndEmptyWrites)
{
    HTTPCacheMem store;
    EXPECT_EQ("", readAt(store, 0, 4));
    EXPECT_EQ(0u, store.write("x", 0));
    EXPECT_EQ(0u, store.write(nullptr, 3));
    EXPECT_EQ(0u, store.totalsize());
    EXPECT_EQ(0u, store.pop().size());
}

// The copy of a written piece is made before the store's lock: while one
// is held in progress, another thread (the send pump) reads, pops and
// sizes the store at once, and sees only the pieces already stored.
TEST(HTTPCacheMem, CopyInProgressHoldsNoLock)
{
    const std::string body = TestSupport::xorshiftBytes(4 << 20, 75);
    HTTPCacheMem store;
    ASSERT_EQ(2u, store.write("ab", 2));
    // "ab" is stored before the hold is set up, so the copy that gets held is the one the writer
    // thread makes of the body.
    TestSupport::HeldAllocation held(body.size());
    std::atomic<unsigned int> written{0};
    std::thread writer([&] { written = store.write(body.data(), (unsigned int)body.size()); });
    const bool copying = held.waitUntilHeld();
    EXPECT_TRUE(copying) << "the write made no block for its copy";
    // The pump fills plain variables and sets this flag last. The main thread reads them after the
    // join, so they need no lock of their own.
    std::atomic<bool> answered{false};
    unsigned int sizeBefore = 0, sizeAfter = 0;
    std::string readBack, popped;
    std::thread pump([&] {
        sizeBefore = store.totalsize();
        readBack = readAt(store, 0, 8);
        popped = store.pop().toStdString();
        sizeAfter = store.totalsize();
        answered = true;
    });
    // If no copy was caught, the && skips the wait and prompt is false at once.
    const bool prompt = copying && TestSupport::eventually([&] { return answered.load(); }, 60000);
    EXPECT_TRUE(prompt) << "totalsize, read and pop waited for another thread's copy: the store's lock is held "
                           "while a body is copied";
    // The release has to come before both joins: the writer cannot end while its copy is held, and
    // a pump stuck behind the writer's lock could not end either.
    held.release();
    pump.join();
    writer.join();
    // A pump that answered late may have run after the body was stored, so its figures mean
    // something only when it was prompt.
    if (prompt) {
        EXPECT_EQ(2u, sizeBefore) << "a piece being copied is not counted yet";
        EXPECT_EQ("ab", readBack);
        EXPECT_EQ("ab", popped);
        EXPECT_EQ(0u, sizeAfter);
    }
    EXPECT_EQ(body.size(), written.load());
    // The pump took "ab", the oldest piece, so just the body is left to count.
    EXPECT_EQ(body.size(), store.totalsize());
    // Comparing inside EXPECT_TRUE keeps 4 MiB of bytes out of a failure message.
    EXPECT_TRUE(store.pop().toStdString() == body) << "the piece is not the bytes written";
    EXPECT_EQ(0u, store.pop().size());
}

namespace {

// Refuses storage blocks of 1 MiB and more while alive.
struct LargeBlocksRefused {
    static void* allocate(size_t size) { return size >= (1u << 20) ? nullptr : std::malloc(size); }
    // Installing the hook returns the one before it, which the destructor puts back. Objects of
    // this type must therefore end in the reverse order of their creation, as nested scopes do.
    LargeBlocksRefused() : previous(Public::Base::setSharedBufferMalloc(&allocate)) {}
    ~LargeBlocksRefused() { Public::Base::setSharedBufferMalloc(previous); }
    Public::Base::SharedBufferMalloc previous;
};

}  // namespace

// A piece whose copy cannot be made is not taken: nothing is counted or
// stored for it, and the writer hears so.
TEST(HTTPCacheMem, WriteWhoseCopyCannotBeMadeTakesNothing)
{
    // 2 MiB is twice the size at which LargeBlocksRefused starts to return null, while the two
    // bytes of "ab" stay far below it.
    const std::string body(2u << 20, 'x');
    HTTPCacheMem store;
    ASSERT_EQ(2u, store.write("ab", 2));
    {
        // The inner block ends the refusal before the checks, so the store is examined with the
        // earlier allocator back in place.
        LargeBlocksRefused refused;
        EXPECT_EQ(0u, store.write(body.data(), (unsigned int)body.size()));
    }
    EXPECT_EQ(2u, store.totalsize());
    EXPECT_EQ("ab", readAt(store, 0, 8));
    EXPECT_EQ(std::vector<std::string>{"ab"}, popAll(store));
    EXPECT_EQ(0u, store.totalsize());
}

TEST(HTTPCacheFile, NewFileTakesWritesAndPopsThemInOnePiece)
{
    TempDir dir;
    const std::string path = dir.file("body");
    // The old contents are there to prove the truncation: if they survived, the first totalsize
    // would not be 0.
    TestSupport::writeFile(path, "old contents");
    {
        // The second argument asks for the file to be removed with the store, the third opens an
        // existing file for reading instead of starting an empty one.
        HTTPCacheFile store(path, false, false);
        ASSERT_TRUE(store.isOpen());
        EXPECT_EQ(0u, store.totalsize()) << "an existing file is emptied";
        EXPECT_EQ(2u, store.write("ab", 2));
        EXPECT_EQ(3u, store.write("cde", 3));
        EXPECT_EQ(5u, store.totalsize());
        EXPECT_EQ("bcd", readAt(store, 1, 3));
        EXPECT_EQ("", readAt(store, 5, 3));
        // Unlike the memory store, the file keeps no borders between writes: "ab" and "cde" come
        // back as one piece.
        EXPECT_EQ(std::vector<std::string>{"abcde"}, popAll(store));
        EXPECT_EQ(5u, store.totalsize()) << "pops never shorten a file";
        EXPECT_EQ(1u, store.write("f", 1));
        // The first pops stopped at offset 5, where the new byte was then written, so this round
        // yields "f" and not "abcdef".
        EXPECT_EQ(std::vector<std::string>{"f"}, popAll(store)) << "pop goes on where it stopped";
    }
    EXPECT_EQ("abcdef", TestSupport::readFile(path)) << "kept without delete-on-close";
}

TEST(HTTPCacheFile, ExistingFileIsReadOnly)
{
    TempDir dir;
    const std::string path = dir.file("served.txt");
    TestSupport::writeFile(path, "xyz");
    HTTPCacheFile store(path, false, true);
    EXPECT_EQ(3u, store.totalsize());
    // A refused write reports 0, and the checks below show that neither the pops nor the file
    // itself see any of it.
    EXPECT_EQ(0u, store.write("more", 4));
    EXPECT_EQ(std::vector<std::string>{"xyz"}, popAll(store));
    EXPECT_EQ("xyz", TestSupport::readFile(path));
}

TEST(HTTPCacheFile, DeleteOnCloseRemovesTheFile)
{
    TempDir dir;
    const std::string path = dir.file("cache.md");
    {
        HTTPCacheFile store(path, true, false);
        EXPECT_EQ(4u, store.write("data", 4));
        // The file has to exist as long as the store lives; its removal belongs to the destructor
        // at the end of this block.
        EXPECT_EQ(0, ::access(path.c_str(), F_OK));
    }
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST(HTTPCacheFile, UnopenableFilesGiveAnEmptyStore)
{
    TempDir dir;
    struct Case {
        std::string path;
        bool openExisting;
    } cases[] = {
        {dir.file("missing/folder/save"), false},
        {dir.file("missing-to-serve"), true},
        {dir.path(), false},
        {dir.path(), true},
        {dir.file("fifo"), true},
        {"/dev/zero", true},
    };
    // The FIFO must exist before the loop reaches its row. Nobody writes to it, so a plain
    // blocking open for reading would wait there for ever instead of failing.
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
    for (const Case& c : cases) {
        HTTPCacheFile store(c.path, false, c.openExisting);
        EXPECT_FALSE(store.isOpen()) << c.path;
        EXPECT_EQ(0u, store.write("abc", 3)) << c.path;
        EXPECT_EQ(0u, store.pop().size()) << c.path;
        EXPECT_EQ("", readAt(store, 0, 3)) << c.path;
        EXPECT_EQ(0u, store.totalsize()) << c.path;
    }
    // A store that could not open its file leaves the path alone.
    { HTTPCacheFile store(dir.file("fifo"), true, true); }
    EXPECT_EQ(0, ::access(dir.file("fifo").c_str(), F_OK));
}

// A sparse file past 2 GiB is read at every position, to its last byte.
TEST(HTTPCacheFile, ReadsFilesBeyondTwoGiB)
{
    TempDir dir;
    const std::string path = dir.file("big.bin");
    // 3 GiB is 3221225472, above the signed 32-bit limit of 2147483647 and below 2^32, so it fits
    // the store's unsigned sizes but would turn negative in an int.
    const uint64_t size = 3ull << 30;
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // Setting the length without writing leaves a hole, so on a file system with sparse files
        // the test needs hardly any disk space.
        ASSERT_EQ(0, ftruncate(fileno(f), (off_t)size));
        ASSERT_EQ(0, fseeko(f, (off_t)(size - 4), SEEK_SET));
        ASSERT_EQ(4u, fwrite("tail", 1, 4, f));
        // 2200 MiB is offset 2306867200, which is also past the signed 32-bit limit but well away
        // from the end.
        ASSERT_EQ(0, fseeko(f, (off_t)(2200ull << 20), SEEK_SET));
        ASSERT_EQ(3u, fwrite("mid", 1, 3, f));
        fclose(f);
    }
    HTTPCacheFile store(path, false, true);
    EXPECT_EQ((unsigned int)size, store.totalsize());
    EXPECT_EQ("tail", readAt(store, (unsigned int)(size - 4), 10));
    EXPECT_EQ("mid", readAt(store, (unsigned int)(2200u << 20), 3));
    EXPECT_EQ("", readAt(store, (unsigned int)size, 1));
    SharedBuffer first = store.pop();
    // A pop hands out 1 MiB of this file, not all 3 GiB, so a large body is sent piece by piece.
    EXPECT_EQ(1048576u, first.size());
}

// Sizes are 32-bit: a file of 4 GiB or more is refused, never served with a
// wrapped length.
TEST(HTTPCacheFile, RefusesFilesOfFourGiB)
{
    TempDir dir;
    // The capture has to start before the store is built, because the message is logged while the
    // file is being opened.
    TestSupport::LogCapture log;
    const std::string path = dir.file("huge.bin");
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // 4 GiB is 2^32, which becomes 0 when cut to 32 bits: the file would look empty rather
        // than too large.
        ASSERT_EQ(0, ftruncate(fileno(f), (off_t)(4ull << 30)));
        fclose(f);
    }
    HTTPCacheFile store(path, false, true);
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(0u, store.totalsize());
    EXPECT_EQ(0u, store.pop().size());
    EXPECT_TRUE(log.contains("more than a body can carry"));
}
