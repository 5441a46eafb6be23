// ctest-labels: threaded
#include "Base/SharedBufferArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Public::Base::SharedBuffer;
using Public::Base::SharedBufferArray;

namespace {

// The largest unsigned long. The array returns it for "not found", and the tests also pass it in
// as a position far past any end.
const unsigned long kNone = static_cast<unsigned long>(-1);

// Each string becomes one piece, empty ones included, so a test decides exactly where the borders
// fall.
SharedBufferArray arrayOf(const std::vector<std::string>& pieces)
{
    SharedBufferArray array;
    for (const std::string& piece : pieces) {
        array.append(SharedBuffer(piece));
    }
    return array;
}

// A memcmp result is only defined by its sign, so both sides are reduced to -1, 0 or 1 before they
// are compared.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// tolower is undefined for negative values other than EOF, which a plain char can hold, hence the
// casts.
bool caseEqual(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

TEST(SharedBufferArray, SearchAcrossTwoPieces)
{
    SharedBufferArray a = arrayOf({"AB", "CD"});
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a.indexOf(0, "BC"), 1u);
    // The result counts from the start position, not from the front of the array: BC lies at 1, so
    // a search from 1 gives 0.
    EXPECT_EQ(a.indexOf(1, "BC"), 0u);
    EXPECT_EQ(a.indexOf(2, "BC"), kNone);
    EXPECT_EQ(a.memcmp(1, "BC", 2), 0);
    EXPECT_EQ(a.indexOfByCase(0, "bc"), 1u);
    EXPECT_EQ(a.indexOf(0, "bc"), kNone);
    EXPECT_EQ(a.memcasecmp(1, "bc", 2), 0);
    EXPECT_NE(a.memcmp(1, "bc", 2), 0);
    EXPECT_EQ(a.toString(), "ABCD");
}

TEST(SharedBufferArray, LineEndSplitOverThreePieces)
{
    SharedBufferArray a = arrayOf({"GET / HTTP/1.1\r", "\n\r", "\nbody"});
    // "GET / HTTP/1.1" is 14 characters long, so the match covers bytes 14 to 17 and touches all
    // three pieces. Searched from 3, the same match is 14 - 3 = 11.
    EXPECT_EQ(a.indexOf(0, "\r\n\r\n"), 14u);
    EXPECT_EQ(a.memcmp(14, "\r\n\r\n", 4), 0);
    EXPECT_EQ(a.indexOf(3, std::string("\r\n\r\n")), 11u);
    EXPECT_EQ(a.indexOf(15, "\r\n\r\n"), kNone);

    // Empty pieces in between change nothing.
    SharedBufferArray b = arrayOf({"x\r", "", "\n\r", "", "", "\n"});
    EXPECT_EQ(b.indexOf(0, "\r\n\r\n"), 1u);
    EXPECT_EQ(b.memcmp(1, "\r\n\r\n", 4), 0);
}

TEST(SharedBufferArray, ComparisonEdges)
{
    SharedBufferArray a = arrayOf({"AB", "CD"});
    SharedBufferArray empty;
    struct Case {
        const SharedBufferArray* array;
        unsigned long pos;
        const char* data;
        unsigned long len;
        int expected;
    };
    // Position 4 equals the size: a non-empty pattern gives -1 there, as the stream ran out, and
    // an empty one gives 0. Past the end, with null data or in an array without pieces, the answer
    // is 1, even though 0 is also the size of the empty array.
    const Case cases[] = {
        {&a, 2, "CDE", 3, -1},   // the stream ends inside the pattern
        {&a, 5, "C", 1, 1},      // past the end
        {&a, 4, "C", 1, -1},     // exactly at the end
        {&a, 4, "", 0, 0},
        {&a, kNone, "A", 1, 1},
        {&a, 0, nullptr, 1, 1},
        {&empty, 0, "A", 1, 1},
        {&a, 0, "ABCD", 4, 0},
        {&a, 3, "D", 1, 0},
        {&a, 1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(c.array->memcmp(c.pos, c.data, c.len), c.expected);
        EXPECT_EQ(c.array->memcasecmp(c.pos, c.data, c.len), c.expected);
    }
    EXPECT_GT(a.memcmp(0, "AA", 2), 0);
    EXPECT_LT(a.memcmp(1, "BD", 2), 0);
    // The result is the difference of the lowered characters at the first mismatch, here -1.
    EXPECT_EQ(a.memcasecmp(1, "bd", 2), 'c' - 'd');

    EXPECT_EQ(a.indexOf(0, nullptr, 1), kNone);
    EXPECT_EQ(a.indexOf(kNone, "A", 1), kNone);
    // An empty pattern is found at once where a byte follows, but not at the end. memcmp differs
    // here and gives 0 at position 4.
    EXPECT_EQ(a.indexOf(1, "", 0), 0u);
    EXPECT_EQ(a.indexOf(4, "", 0), kNone);
    EXPECT_EQ(empty.indexOf(0, "", 0), kNone);
}

TEST(SharedBufferArray, ReadAndGetAddr)
{
    SharedBufferArray three = arrayOf({"ab", "c"});
    char out[16] = {};
    // A read is cut at the end of the stream: ten bytes asked from position 1 give the two that
    // are left, taken from both pieces.
    EXPECT_EQ(three.read(1, out, 10), 2u);
    EXPECT_EQ(std::string(out, 2), "bc");
    EXPECT_EQ(three.read(0, nullptr, 3), 0u);
    EXPECT_EQ(three.read(kNone, out, 3), 0u);
    EXPECT_EQ(three.read(0, out, 0), 0u);
    EXPECT_EQ(three.read(3, out, 3), 0u);

    SharedBuffer copy = three.read(0, 100);
    EXPECT_EQ(copy.toStdString(), "abc");
    EXPECT_EQ(three.read(2, 1).toStdString(), "c");
    EXPECT_TRUE(three.read(9, 4).empty());

    SharedBuffer ab("AB"), cd("CD");
    SharedBufferArray a;
    a.append(ab);
    a.append(cd);
    // The outputs start with junk values, so the checks show that getAddr sets them, on failure as
    // well.
    void* addr = reinterpret_cast<void*>(1);
    unsigned long count = 99;
    EXPECT_TRUE(a.getAddr(2, 10, addr, count));
    EXPECT_EQ(addr, cd.buf());
    EXPECT_EQ(count, 2u);
    // Only the run inside one piece is given: ten bytes from position 1 yield the single B. A
    // caller that wants more must ask again at the next position. The address points into the
    // appended buffer itself, not into a copy.
    EXPECT_TRUE(a.getAddr(1, 10, addr, count));
    EXPECT_EQ(addr, ab.buf() + 1);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(a.getAddr(4, 10, addr, count));
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(a.getAddr(0, 0, addr, count));
    EXPECT_FALSE(SharedBufferArray().getAddr(0, 1, addr, count));
}

TEST(SharedBufferArray, EraseMovesTheSharedStart)
{
    SharedBuffer ab("AB"), cd("CD");
    SharedBufferArray a;
    a.append(ab);
    a.append(cd);
    // This uses up AB and the first byte of CD. The start is moved in storage that ab and cd
    // share.
    a.erase(3);
    EXPECT_EQ(a.toString(), "D");
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(cd.toStdString(), "D");  // the appender's copy sees the bytes gone
    EXPECT_EQ(ab.toStdString(), "");
    EXPECT_EQ(a.indexOf(0, "D"), 0u);

    a.erase(0);
    EXPECT_EQ(a.size(), 1u);
    // Erasing more than there is empties the array and is no error.
    a.erase(100);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.toString(), "");
    void* addr;
    unsigned long count;
    EXPECT_FALSE(a.getAddr(0, 1, addr, count));

    // An empty piece stays listed until erase reaches it.
    SharedBufferArray b = arrayOf({"xy", "", "z"});
    // Exactly xy is consumed, so the empty piece now stands in front of z.
    b.erase(2);
    EXPECT_EQ(b.toString(), "z");
    b.erase(1);  // drops the empty piece, then consumes z
    EXPECT_EQ(b.size(), 0u);
    b.append(SharedBuffer("w"));
    EXPECT_EQ(b.toString(), "w");  // nothing stale was left before it
}

TEST(SharedBufferArray, CopiesAndAssignmentShareStorage)
{
    SharedBufferArray a = arrayOf({"one", "two"});
    SharedBufferArray copy(a);
    SharedBufferArray assigned;
    // This piece must be gone after the assignment, which replaces the list and does not add to
    // it.
    assigned.append(SharedBuffer("old"));
    assigned = a;
    EXPECT_EQ(copy.toString(), "onetwo");
    EXPECT_EQ(assigned.toString(), "onetwo");

    a.erase(2);  // moves the start inside storage that the copies share
    EXPECT_EQ(a.toString(), "etwo");
    EXPECT_EQ(copy.toString(), "etwo");
    a.append(SharedBuffer("three"));
    EXPECT_EQ(copy.toString(), "etwo");  // the lists themselves are separate

    // Assigning an array to itself must keep its contents.
    SharedBufferArray& self = a;
    a = self;
    EXPECT_EQ(a.toString(), "etwothree");
    // clear drops only this array's list. The copy still holds its four bytes.
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(copy.size(), 4u);
}

TEST(SharedBufferArray, AllocWritesIntoTheStream)
{
    SharedBufferArray a;
    // In both calls that make a new buffer here, the capacity is the second argument plus 101: 151
    // for 50 and 121 for 20.
    SharedBuffer first = a.__alloc(10, 50, "recv", 1);
    EXPECT_EQ(first.capacity(), 151u);
    // The bytes go behind the current size and join the stream only through __resize. The array
    // sees them because its last piece shares this storage.
    std::memcpy(first.buf() + first.size(), "hello", 5);
    first.__resize(first.size() + 5, "recv", 2);
    EXPECT_EQ(a.toString(), "hello");

    // The room left, 151 - 5 = 146, is more than the 10 asked for, so the same buffer comes back.
    // It already holds five bytes, so writing must begin at size() and not at buf().
    SharedBuffer again = a.__alloc(10, 50, "recv", 3);  // 146 bytes of room left
    EXPECT_EQ(again.buf(), first.buf());
    std::memcpy(again.buf() + again.size(), " world", 6);
    again.__resize(again.size() + 6, "recv", 4);
    EXPECT_EQ(a.toString(), "hello world");

    SharedBuffer fresh = a.__alloc(140, 20, "recv", 5);  // 140 bytes are not more than the 140 left
    EXPECT_NE(fresh.buf(), first.buf());
    EXPECT_EQ(fresh.capacity(), 121u);
    std::memcpy(fresh.buf(), "!", 1);
    fresh.__resize(1, "recv", 6);
    EXPECT_EQ(a.toString(), "hello world!");
    // The match starts in the last byte of the old buffer and ends in the new one.
    EXPECT_EQ(a.indexOf(0, "d!"), 10u);
}

// The array against one std::string cut into random pieces, empty ones
// included; every answer is checked with std::search / memcmp on the string.
TEST(SharedBufferArray, RandomDifferentialAgainstOneString)
{
    // The fixed seed repeats the same rounds on every run, so the traced round number is enough to
    // find a failure again.
    std::mt19937 rng(777);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // A small alphabet so that partial matches across pieces are common.
        const char alphabet[] = "abAB\r\n";
        std::string stream(rng() % 120, '\0');
        for (char& c : stream) c = alphabet[rng() % 6];

        SharedBufferArray array;
        size_t cut = 0;
        size_t pieces = 0;
        // Once the stream is used up, there is a one in four chance each time of another empty
        // piece at the end. An empty stream may thus get no piece at all, which memcmp tells apart
        // from having only empty ones.
        while (cut < stream.size() || rng() % 4 == 0) {
            size_t piece = std::min<size_t>(rng() % 7, stream.size() - cut);  // 0 gives an empty piece
            array.append(SharedBuffer(stream.data() + cut, piece));
            cut += piece;
            ++pieces;
        }
        ASSERT_EQ(array.size(), stream.size());
        ASSERT_EQ(array.toString(), stream);

        for (int query = 0; query < 40; ++query) {
            // Positions run up to size + 2, so the exact end and places beyond it are asked for
            // too.
            unsigned long pos = rng() % (stream.size() + 3);
            std::string pattern;
            if (rng() % 2 == 0 && pos < stream.size()) {
                // Starting up to two bytes after pos gives hits that are not at offset 0. At the
                // very end of the stream the pattern comes out empty.
                size_t from = std::min<size_t>(pos + rng() % 3, stream.size());
                pattern = stream.substr(from, rng() % 8);  // often present
            } else {
                pattern.resize(rng() % 5);
                for (char& c : pattern) c = alphabet[rng() % 6];
            }

            // indexOf / indexOfByCase
            unsigned long expected = kNone;
            unsigned long expectedCase = kNone;
            // At or past the end nothing is found, not even an empty pattern. Before it,
            // std::search returns its start for an empty pattern, so the offset is 0.
            if (pos < stream.size()) {
                auto hit = std::search(stream.begin() + pos, stream.end(), pattern.begin(), pattern.end());
                if (hit != stream.end() || (pattern.empty() && pos < stream.size())) {
                    expected = hit - (stream.begin() + pos);
                }
                auto hitCase = std::search(stream.begin() + pos, stream.end(), pattern.begin(), pattern.end(), caseEqual);
                if (hitCase != stream.end()) {
                    expectedCase = hitCase - (stream.begin() + pos);
                }
            }
            ASSERT_EQ(array.indexOf(pos, pattern), expected) << "pos " << pos;
            ASSERT_EQ(array.indexOfByCase(pos, pattern), expectedCase) << "pos " << pos;

            // memcmp
            int expectedCmp;
            // These are the rules of the edge table above: 1 past the end or without any piece.
            if (pos > stream.size() || pieces == 0) {
                expectedCmp = 1;
            } else if (stream.size() - pos < pattern.size()) {
                // When the stream is too short, the bytes it has decide first. Only if they are
                // equal does the early end give -1: "b" against "ab" is 1, "a" against "ab" is -1.
                int prefix = std::memcmp(stream.data() + pos, pattern.data(), stream.size() - pos);
                expectedCmp = prefix != 0 ? sign(prefix) : -1;
            } else {
                expectedCmp = sign(std::memcmp(stream.data() + pos, pattern.data(), pattern.size()));
            }
            ASSERT_EQ(sign(array.memcmp(pos, pattern.data(), pattern.size())), expectedCmp) << "pos " << pos;

            // read / getAddr
            unsigned long len = rng() % 20;
            std::string out(len, '\0');
            unsigned long got = array.read(pos, &out[0], len);
            // substr throws for a position past the end, so such positions are answered with an
            // empty string.
            std::string want = pos < stream.size() ? stream.substr(pos, len) : std::string();
            ASSERT_EQ(got, want.size());
            ASSERT_EQ(out.substr(0, got), want);
            ASSERT_EQ(array.read(pos, len).toStdString(), want);

            void* addr = nullptr;
            unsigned long count = 0;
            bool found = array.getAddr(pos, len, addr, count);
            ASSERT_EQ(found, pos < stream.size() && len > 0);
            if (found) {
                // A found run has at least one byte, so empty pieces must be skipped. It may be
                // shorter than len where a piece ends.
                ASSERT_GT(count, 0u);
                ASSERT_LE(count, len);
                ASSERT_EQ(std::memcmp(addr, stream.data() + pos, count), 0);
            }
        }

        // Consume from the front in random steps.
        while (!stream.empty()) {
            // Steps of 0 to 8 bytes include erasing nothing and erasing more than is left.
            // std::string::erase cuts the count in the same way.
            unsigned long n = rng() % 9;
            array.erase(n);
            stream.erase(0, n);
            ASSERT_EQ(array.size(), stream.size());
            ASSERT_EQ(array.toString(), stream);
            if (!stream.empty()) {
                ASSERT_EQ(array.memcmp(0, stream.data(), stream.size()), 0);
            }
        }
    }
}

// Only this thread erases, and the receiver only adds at the back. The offset found by indexOf
// therefore still holds for the read and the erase that follow.
TEST(SharedBufferArray, ReceiverAppendsWhileParserReadsAndConsumes)
{
    SharedBufferArray array;
    const int kMessages = 2000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < kMessages; ++i) {
            std::string message = "msg" + std::to_string(i) + "\r\n";
            // Split each message so line ends straddle pieces.
            size_t half = message.size() - 1;
            array.append(SharedBuffer(message.substr(0, half)));
            array.append(SharedBuffer(message.substr(half)));
        }
        done = true;
    });

    int parsed = 0;
    while (parsed < kMessages) {
        unsigned long end = array.indexOf(0, "\r\n");
        if (end == kNone) {
            // The last message may arrive between the failed search and the look at done. done is
            // set after the final append, so a second search that still finds nothing means no
            // more will come.
            if (done && array.indexOf(0, "\r\n") == kNone) break;
            std::this_thread::yield();
            continue;
        }
        SharedBuffer line = array.read(0, end);
        EXPECT_EQ(line.toStdString(), "msg" + std::to_string(parsed));
        // The 2 takes the line end along, so the next search starts at a new message.
        array.erase(end + 2);
        ++parsed;
    }
    receiver.join();
    EXPECT_EQ(parsed, kMessages);
    EXPECT_EQ(array.size(), 0u);

    // Copies and assignments between two arrays from two threads at once.
    SharedBufferArray x = arrayOf({"x1", "x2"}), y = arrayOf({"y"});
    // The two threads assign in opposite directions, which would hang if each held its own array's
    // lock while waiting for the other's.
    std::thread t1([&] { for (int i = 0; i < 2000; ++i) x = y; });
    std::thread t2([&] { for (int i = 0; i < 2000; ++i) { y = x; SharedBufferArray z(x); (void)z.size(); } });
    t1.join();
    t2.join();
    // If assignments are indivisible, the first to finish makes both arrays equal and the later
    // ones keep them so. Two half-done ones could swap the contents instead.
    EXPECT_EQ(x.toString(), y.toString());
}
