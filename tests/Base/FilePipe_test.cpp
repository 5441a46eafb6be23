// ctest-labels: threaded
#include "Base/File.h"
#include "Base/SimPipe.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// Does a single read and shortens the string to what arrived. A failed read gives an empty string
// too, so tests that must tell the two apart call read directly.
std::string readAll(SimPipe& pipe, uint64_t length)
{
    std::string out(length, '\0');
    int64_t got = pipe.read(&out[0], length);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

// Every call on an object without a pipe must give its failure value, except destory, which has
// nothing to do and succeeds.
TEST(SimPipe, WithoutAPipeEverythingFails)
{
    SimPipe pipe;
    char byte = 'x';
    EXPECT_EQ(pipe.write(&byte, 1), -1);
    EXPECT_EQ(pipe.read(&byte, 1), -1);
    // Even a move by 0 is refused, since there is no position to move.
    EXPECT_FALSE(pipe.readSeek(0, SimPipe::SeekPos_Set));
    EXPECT_FALSE(pipe.writeSeek(0, SimPipe::SeekPos_Cur));
    EXPECT_EQ(pipe.getReadPos(), -1);
    EXPECT_EQ(pipe.getWritePos(), -1);
    EXPECT_EQ(pipe.getname(), "");
    EXPECT_TRUE(pipe.destory());
    EXPECT_TRUE(pipe.destory(true));

    // A file that cannot be opened gives no pipe either.
    TestSupport::TempDir dir;
    // The folder does not exist, and the failed creat must leave the object as it was before,
    // without a name or a pipe.
    EXPECT_FALSE(pipe.creat(dir.file("missing/pipe")));
    EXPECT_EQ(pipe.getname(), "");
    EXPECT_EQ(pipe.write(&byte, 1), -1);
}

TEST(SimPipe, BytesComeOutInOrder)
{
    TestSupport::TempDir dir;
    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("p")));
    EXPECT_EQ(pipe.getname(), dir.file("p"));
    EXPECT_EQ(pipe.getReadPos(), 0);
    EXPECT_EQ(pipe.getWritePos(), 0);

    EXPECT_EQ(pipe.write("hello ", 6), 6);
    EXPECT_EQ(pipe.write("world", 5), 5);
    // An empty write succeeds with 0 and moves nothing; -1 would mean failure.
    EXPECT_EQ(pipe.write("", 0), 0);
    EXPECT_EQ(pipe.getWritePos(), 11);
    EXPECT_EQ(readAll(pipe, 3), "hel");
    // Asks for 100 bytes while 8 are left: the read is cut short and does not fail or wait.
    EXPECT_EQ(readAll(pipe, 100), "lo world");
    EXPECT_EQ(readAll(pipe, 100), "");
    EXPECT_EQ(pipe.getReadPos(), 11);
    // Every write reaches the file at once.
    EXPECT_EQ(TestSupport::readFile(dir.file("p")), "hello world");

    // A drained pipe goes on working, with this byte landing at position 11.
    EXPECT_EQ(pipe.write("!", 1), 1);
    EXPECT_EQ(readAll(pipe, 100), "!");
}

TEST(SimPipe, SeeksStayBetweenThePositions)
{
    TestSupport::TempDir dir;
    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("p")));
    ASSERT_EQ(pipe.write("0123456789", 10), 10);
    EXPECT_EQ(readAll(pipe, 4), "0123");

    // One seek with the state expected after it. The rows share one pipe and build on each other,
    // so their order matters and a new row shifts what the later ones start from.
    struct SeekCase {
        bool isRead;
        int64_t offset;
        SimPipe::SeekPos position;
        bool ok;
        // Expected after the call whether it succeeds or not; a refused seek leaves both positions
        // alone.
        int64_t readPos;
        int64_t writePos;
    };
    // Starts with read position 4 and write position 10. The rule kept throughout is 0 <= read <=
    // write: a read seek may go anywhere up to the write position, a write seek only back, and no
    // further than the read position.
    const SeekCase cases[] = {
        {true, 10, SimPipe::SeekPos_Set, true, 10, 10},
        {true, 11, SimPipe::SeekPos_Set, false, 10, 10},
        {true, 1, SimPipe::SeekPos_Cur, false, 10, 10},
        {true, -3, SimPipe::SeekPos_Cur, true, 7, 10},  // wraps: moves back
        {true, 2, SimPipe::SeekPos_Cur, true, 9, 10},
        {true, -20, SimPipe::SeekPos_Cur, false, 9, 10},
        {true, 2, static_cast<SimPipe::SeekPos>(7), true, 2, 10},  // any non-zero origin is absolute
        {false, 11, SimPipe::SeekPos_Set, false, 2, 10},
        {false, 1, SimPipe::SeekPos_Cur, false, 2, 10},
        {false, 1, SimPipe::SeekPos_Set, false, 2, 10},  // below the read position
        {false, -3, SimPipe::SeekPos_Cur, true, 2, 7},
        {false, 2, SimPipe::SeekPos_Set, true, 2, 2},  // down to the read position
        {false, -1, SimPipe::SeekPos_Cur, false, 2, 2},
        {false, 0, SimPipe::SeekPos_Cur, true, 2, 2},
    };
    for (const SeekCase& c : cases) {
        bool ok = c.isRead ? pipe.readSeek(c.offset, c.position) : pipe.writeSeek(c.offset, c.position);
        EXPECT_EQ(ok, c.ok) << (c.isRead ? "readSeek " : "writeSeek ") << c.offset << " " << c.position;
        EXPECT_EQ(pipe.getReadPos(), c.readPos);
        EXPECT_EQ(pipe.getWritePos(), c.writePos);
    }
}

TEST(SimPipe, ReadsStopAtTheWritePosition)
{
    TestSupport::TempDir dir;
    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("p")));
    ASSERT_EQ(pipe.write("0123456789", 10), 10);
    EXPECT_EQ(readAll(pipe, 2), "01");

    // Taking bytes back leaves them in the file, but not in the pipe.
    ASSERT_TRUE(pipe.writeSeek(5, SimPipe::SeekPos_Set));
    // The write position went from 10 back to 5 with 2 bytes read, so 3 of the 100 requested bytes
    // are available.
    EXPECT_EQ(readAll(pipe, 100), "234");
    EXPECT_EQ(pipe.getReadPos(), 5);
    EXPECT_EQ(readAll(pipe, 100), "");

    // The next write overwrites them.
    ASSERT_EQ(pipe.write("ab", 2), 2);
    EXPECT_EQ(readAll(pipe, 100), "ab");
    // The write covered positions 5 and 6 only. The file is not shortened, so "789" is still there
    // although it lies beyond the write position 7.
    EXPECT_EQ(TestSupport::readFile(dir.file("p")), "01234ab789");

    // Rereading after a seek back.
    ASSERT_TRUE(pipe.readSeek(0, SimPipe::SeekPos_Set));
    // Read bytes stay in the file, so going back to 0 gives all 7 bytes up to the write position.
    EXPECT_EQ(readAll(pipe, 100), "01234ab");
}

// Covers the ways a pipe can end: destory with and without keeping the file, the destructor, and a
// second creat.
TEST(SimPipe, EndingThePipeRemovesItsFileUnlessKept)
{
    TestSupport::TempDir dir;
    {
        SimPipe pipe;
        ASSERT_TRUE(pipe.creat(dir.file("kept")));
        pipe.write("data", 4);
        // The object is destroyed right after this block, and its destructor must not remove the
        // kept file either.
        EXPECT_TRUE(pipe.destory(true));
        EXPECT_EQ(pipe.getname(), "");
        EXPECT_EQ(pipe.getWritePos(), -1);
    }
    EXPECT_EQ(TestSupport::readFile(dir.file("kept")), "data");

    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("dropped")));
    EXPECT_TRUE(pipe.destory(false));
    EXPECT_FALSE(File::access(dir.file("dropped")));

    {
        // Never ended by hand, so the destructor has to remove the file.
        SimPipe scoped;
        ASSERT_TRUE(scoped.creat(dir.file("scoped")));
        EXPECT_TRUE(File::access(dir.file("scoped")));
    }
    EXPECT_FALSE(File::access(dir.file("scoped")));

    // creat replaces a pipe: the old file goes, the new one starts empty.
    TestSupport::writeFile(dir.file("second"), "stale bytes");
    ASSERT_TRUE(pipe.creat(dir.file("first")));
    pipe.write("x", 1);
    ASSERT_TRUE(pipe.creat(dir.file("second")));
    EXPECT_FALSE(File::access(dir.file("first")));
    EXPECT_EQ(pipe.getname(), dir.file("second"));
    EXPECT_EQ(pipe.getReadPos(), 0);
    EXPECT_EQ(pipe.getWritePos(), 0);
    EXPECT_EQ(TestSupport::readFile(dir.file("second")), "");
    char byte;
    // 0 and not -1: there is a pipe, it just holds nothing.
    EXPECT_EQ(pipe.read(&byte, 1), 0);
}

TEST(SimPipe, WritesReachTheFileBeforeTheWriterEnds)
{
    // A child that leaves with _exit flushes no stdio buffer, so what the
    // other process finds in the file is what write itself flushed.
    TestSupport::TempDir dir;
    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("p")));
    // The child gets its own copy of the object, positions included, while both processes share
    // the file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Leaving with _exit also skips the destructor of pipe, which would remove the file the parent
    // is about to read, and keeps the child from running further tests.
    if (child == 0) {
        bool ok = pipe.write("from the child", 14) == 14;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status below has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TestSupport::readFile(dir.file("p")), "from the child");
    // The positions belong to each process's object.
    EXPECT_EQ(pipe.getWritePos(), 0);
}

// Sends 4 MiB through one pipe with changing chunk sizes on both sides and checks that the bytes
// arrive complete and in order.
TEST(SimPipe, AWriterAndAReaderThreadShareOnePipe)
{
    TestSupport::TempDir dir;
    SimPipe pipe;
    ASSERT_TRUE(pipe.creat(dir.file("p")));

    const size_t total = 4 * 1024 * 1024;
    std::string source(total, '\0');
    // A fixed start value gives the same bytes on every run. The arithmetic wraps at 32 bits, and
    // the upper half is used because the low bits of such a generator repeat quickly.
    uint32_t state = 12345;
    for (char& c : source) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }

    // Tells the reader that no more bytes will come, so it does not wait forever after a failed
    // write.
    std::atomic<bool> writerEnded(false);
    std::thread writer([&] {
        size_t done = 0;
        // Chunk sizes run 1, 8, 57, 400 and so on. The added 1 keeps them above 0, and they never
        // exceed 65521.
        size_t chunk = 1;
        while (done < total) {
            size_t length = std::min(chunk, total - done);
            int64_t written = pipe.write(source.data() + done, length);
            if (written <= 0) break;
            done += static_cast<size_t>(written);
            chunk = chunk * 7 % 65521 + 1;
        }
        writerEnded = true;
    });

    std::string received;
    received.reserve(total);
    std::vector<char> buffer(50000);
    // Sizes run 3, 16, 81 and so on up to at most 50000, the size of the buffer, so a read cannot
    // write past its end.
    size_t chunk = 3;
    while (received.size() < total) {
        int64_t got = pipe.read(buffer.data(), chunk);
        ASSERT_GE(got, 0);
        // 0 means that nothing is there yet, not that the stream has ended.
        if (got == 0) {
            // A writer that stopped early leaves a drained pipe for good.
            if (writerEnded && pipe.getWritePos() == pipe.getReadPos()) break;
            std::this_thread::yield();
        } else {
            received.append(buffer.data(), static_cast<size_t>(got));
        }
        chunk = chunk * 5 % buffer.size() + 1;
    }
    writer.join();
    // Compared inside EXPECT_TRUE so that a failure does not print both 4 MiB strings.
    EXPECT_TRUE(received == source);
    EXPECT_EQ(pipe.getReadPos(), static_cast<int64_t>(total));
    EXPECT_EQ(pipe.getWritePos(), static_cast<int64_t>(total));
}

}  // namespace
