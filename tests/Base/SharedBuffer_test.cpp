// ctest-labels: threaded
#include "Base/SharedBuffer.h"
#include "Base/SharedBufferRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Public::Base::SharedBuffer;
using Public::Base::SharedBufferRegistrySnapshot;
using Public::Base::sharedBufferRegistrySnapshot;
using Public::Base::setSharedBufferMalloc;

namespace {

// Joins name and line the way the registry keys its charges, so tag("grow", 77) gives "grow_77".
// The perTag lookups below depend on this exact form.
std::string tag(const char* name, int line)
{
    return std::string(name) + "_" + std::to_string(line);
}

// Reads through toStdString, so the result starts at the current offset, stops at the current size
// and keeps embedded zero bytes.
std::string content(const SharedBuffer& b)
{
    return b.toStdString();
}

// Fails every storage allocation while alive and records the sizes asked.
struct FailingAllocator {
    // The list is a function-local static because the allocator hook is a plain function that
    // cannot carry a pointer to this object. It has no lock, so it suits tests that allocate from
    // one thread.
    static std::vector<size_t>& requests()
    {
        static std::vector<size_t> sizes;
        return sizes;
    }
    // Records the size before refusing it, so a test can tell a request that reached the allocator
    // and failed from one that was turned down earlier.
    static void* fail(size_t size)
    {
        requests().push_back(size);
        return nullptr;
    }
    // Clears the sizes left by an earlier instance before installing the hook, so the count starts
    // at zero for each scope.
    FailingAllocator() { requests().clear(); previous = setSharedBufferMalloc(&FailingAllocator::fail); }
    // Puts the earlier allocator back on scope exit, which also covers a test that leaves early
    // through a failed ASSERT.
    ~FailingAllocator() { setSharedBufferMalloc(previous); }
    Public::Base::SharedBufferMalloc previous;
};

// Checks that the registry is back where it was when the object was made.
struct RegistryBaseline {
    // The snapshot is taken by the member initializer, so the object has to be declared before the
    // first buffer whose charges are to be checked.
    SharedBufferRegistrySnapshot before = sharedBufferRegistrySnapshot();
    // Buffers made since the snapshot must be gone by the time this is called, which is why many
    // tests keep theirs in an inner block.
    void expectUnchanged() const
    {
        SharedBufferRegistrySnapshot now = sharedBufferRegistrySnapshot();
        EXPECT_EQ(now.size, before.size);
        EXPECT_EQ(now.count, before.count);
        // Compares whole maps, so a new tag left behind with a charge of zero would fail too, not
        // just a wrong amount.
        EXPECT_EQ(now.perTag, before.perTag);
    }
};

}  // namespace

TEST(SharedBuffer, WithoutStorage)
{
    RegistryBaseline baseline;
    const char* nullText = nullptr;
    // Different routes to a holder without a block: no text, empty text, a zero length with a
    // valid pointer, and a nonzero length with a null pointer.
    std::vector<SharedBuffer> empties = {SharedBuffer(), SharedBuffer(nullText), SharedBuffer(""),
                                         SharedBuffer("abc", 0), SharedBuffer(nullptr, 5),
                                         SharedBuffer(std::string())};
    for (const SharedBuffer& b : empties) {
        EXPECT_EQ(b.buf(), nullptr);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(b.offset(), 0u);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.toStdString(), "");
        EXPECT_EQ(std::string(b), "");
        EXPECT_TRUE(b == SharedBuffer());
        EXPECT_FALSE(b != SharedBuffer());
    }
    // The holders in empties are still alive here, so this shows that none of them was charged for
    // a block, not merely that the charges were returned.
    baseline.expectUnchanged();
}

// A new block gets the content length plus 1 plus 100 spare bytes, so "abc" gives 3 + 101 = 104.
// An append stays in place while old size + added size + 1 is at most the capacity. One byte more
// moves the holder to a new block with fresh slack.
TEST(SharedBuffer, CapacitiesFollowTheSlackRule)
{
    RegistryBaseline baseline;
    {
        SharedBuffer b("abc");
        EXPECT_EQ(b.size(), 3u);
        EXPECT_EQ(b.capacity(), 104u);
        EXPECT_EQ(b.offset(), 0u);
        const char* start = b.buf();

        b.__append("de", "t", 1);
        EXPECT_EQ(b.size(), 5u);
        EXPECT_EQ(b.buf(), start);  // in place

        SharedBuffer fits = b;
        // A copy made from pointer and length gets its own block sized for the present five bytes:
        // 5 + 101 = 106. A plain copy such as fits shares the 104-byte block instead.
        SharedBuffer grows = SharedBuffer(b.buf(), b.size());
        ASSERT_EQ(grows.capacity(), 106u);
        grows = b;  // share the 104-byte block again

        std::string ninetyEight(98, 'x');
        fits.__append(ninetyEight, "t", 2);  // 5 + 98 + 1 = 104: still fits
        EXPECT_EQ(fits.buf(), start);
        EXPECT_EQ(fits.size(), 103u);
        EXPECT_EQ(fits.capacity(), 104u);
        EXPECT_EQ(content(fits), "abcde" + ninetyEight);
        // Size lives with the shared block, not in the holder, so b sees the longer content
        // although only fits was appended to.
        EXPECT_EQ(content(b), "abcde" + ninetyEight);  // same storage

        SharedBuffer other("abc");
        other.__append("de", "t", 4);
        SharedBuffer keeper = other;
        std::string ninetyNine(99, 'y');
        // One byte past the limit: 5 + 99 + 1 = 105 does not fit in 104, so a new block of 105 +
        // 100 = 205 bytes is made and charged to this call's tag. The old block stays with keeper.
        other.__append(ninetyNine, "grow", 77);
        EXPECT_EQ(other.capacity(), 205u);
        EXPECT_EQ(other.size(), 104u);
        EXPECT_EQ(content(other), "abcde" + ninetyNine);
        EXPECT_EQ(content(keeper), "abcde");

        SharedBufferRegistrySnapshot snap = sharedBufferRegistrySnapshot();
        EXPECT_EQ(snap.perTag[tag("grow", 77)], 205u);

        SharedBuffer reserved("hello");
        SharedBuffer holder = reserved;
        // Reserving takes a new block even though 10 bytes would fit in the old one: 10 + 101 =
        // 111. The new block starts with size 0, and holder keeps the old block and its text.
        char* p = reserved.__reserve(10, "t", 3);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, reserved.buf());
        EXPECT_EQ(reserved.capacity(), 111u);
        EXPECT_EQ(reserved.size(), 0u);
        EXPECT_EQ(content(holder), "hello");
    }
    baseline.expectUnchanged();
}

// One holder changes; the table says whether the other holder sees it.
TEST(SharedBuffer, CopiesShareOrDivergeAsDocumented)
{
    struct Case {
        const char* name;
        std::function<void(SharedBuffer&)> change;
        std::string changedContent;  // of the holder that changed
        bool changedKeepsStorage;     // it still uses the original block
        std::string otherContent;     // of the untouched holder
    };
    const std::string start = "hello";
    // Each case starts with two holders of "hello" in one block of 5 + 101 = 106 bytes. Changes
    // that stay in that block show up in both holders; changes that need or take another block
    // leave the other holder as it was.
    std::vector<Case> cases = {
        {"append that fits", [](SharedBuffer& b) { b.__append("!!", "t", 1); }, "hello!!", true, "hello!!"},
        {"append that does not fit", [](SharedBuffer& b) { b.__append(std::string(200, 'z'), "t", 1); },
         "hello" + std::string(200, 'z'), false, "hello"},
        {"resize within capacity", [](SharedBuffer& b) { b.__resize(2, "t", 1); }, "he", true, "he"},
        {"resize to zero", [](SharedBuffer& b) { b.__resize(0, "t", 1); }, "", true, ""},
        {"resize beyond capacity", [](SharedBuffer& b) { b.__resize(500, "t", 1); }, "", false, "hello"},
        {"reserve", [](SharedBuffer& b) { b.__reserve(1, "t", 1); }, "", false, "hello"},
        {"setOffset", [](SharedBuffer& b) { b.setOffset(b.offset() + 2); }, "llo", true, "llo"},
        {"clear", [](SharedBuffer& b) { b.clear(); }, "", false, "hello"},
        {"assignment", [](SharedBuffer& b) { b = SharedBuffer("other"); }, "other", false, "hello"},
        {"push_back that fits", [](SharedBuffer& b) { b.__push_back("xy", 2, "t", 1); }, "helloxy", true, "helloxy"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBuffer changed(start);
        SharedBuffer other = changed;
        const char* block = changed.buf();
        c.change(changed);
        // Matched by the case's name, so the text here must stay equal to the table entry. Bytes 5
        // to 499 of the grown buffer have no defined value, so only the first five are compared
        // and changedContent is not used for this case.
        if (std::string(c.name) == "resize beyond capacity") {
            ASSERT_EQ(changed.size(), 500u);
            EXPECT_EQ(std::string(changed.buf(), 5), "hello");  // old bytes kept at the start
            EXPECT_GE(changed.capacity(), 500u);
        } else {
            EXPECT_EQ(content(changed), c.changedContent);
        }
        if (c.changedKeepsStorage) {
            // Subtracting the offset gives the start of the block, so the setOffset case, whose
            // buf() moved by 2, still compares equal.
            EXPECT_EQ(changed.buf() - changed.offset(), block);
        } else {
            // A cleared holder has a null buf(), which is compared as it is instead of being used
            // in pointer arithmetic.
            EXPECT_NE(changed.buf() == nullptr ? nullptr : changed.buf() - changed.offset(), block);
        }
        EXPECT_EQ(content(other), c.otherContent);
        // The offset belongs to the block as well, so other reports the offset set through changed
        // and the subtraction still leads back to the block start.
        EXPECT_EQ(other.buf() - other.offset(), block);
    }
}

// A holder that asks for new storage and does not get it gives up its share and ends up empty. The
// remaining holders keep the block and its content, and the registry shows no trace of the
// attempt.
TEST(SharedBuffer, FailedAllocationLeavesOnlyTheAskingHolderEmpty)
{
    RegistryBaseline baseline;
    SharedBuffer original("hello");
    SharedBuffer other = original;
    SharedBufferRegistrySnapshot withOriginal = sharedBufferRegistrySnapshot();
    {
        FailingAllocator failing;
        SharedBuffer a = original;
        // 5 + 300 + 1 = 306 bytes do not fit in the 106-byte block, so this has to go to the
        // failing allocator.
        a.__append(std::string(300, 'z'), "t", 1);  // needs new storage
        EXPECT_EQ(a.buf(), nullptr);
        EXPECT_EQ(a.size(), 0u);

        SharedBuffer r = original;
        EXPECT_EQ(r.__reserve(10, "t", 2), nullptr);
        EXPECT_EQ(r.buf(), nullptr);

        SharedBuffer z = original;
        z.__resize(1000, "t", 3);
        EXPECT_EQ(z.buf(), nullptr);
        EXPECT_EQ(z.size(), 0u);

        SharedBuffer c(std::string(50, 'c'));
        EXPECT_EQ(c.buf(), nullptr);

        // One request each from the append, the reserve, the resize and the constructor. A retry
        // after a failure would raise the count.
        EXPECT_EQ(FailingAllocator::requests().size(), 4u);
        // Failed allocations charge nothing and their objects are gone.
        SharedBufferRegistrySnapshot now = sharedBufferRegistrySnapshot();
        EXPECT_EQ(now.size, withOriginal.size);
        EXPECT_EQ(now.count, withOriginal.count);
        EXPECT_EQ(now.perTag, withOriginal.perTag);

        // An append that fits needs no allocation.
        SharedBuffer in = original;
        // 5 + 1 + 1 = 7 bytes fit, so the shared block is changed in place; original and other
        // therefore read "hello!" after the scope as well.
        in.__append("!", "t", 4);
        EXPECT_EQ(content(in), "hello!");
    }
    EXPECT_EQ(content(original), "hello!");
    EXPECT_EQ(content(other), "hello!");
    original.clear();
    other.clear();
    baseline.expectUnchanged();
}

// Requests whose block (request + 101 bytes) would not fit in 32 bits are
// refused without touching the allocator, instead of wrapping to a small
// block that the caller would then overrun.
TEST(SharedBuffer, OversizedRequestsFailCleanly)
{
    RegistryBaseline baseline;
    // 4294967295 - 101 = 4294967194: adding the 101 extra bytes lands exactly on the top of the
    // 32-bit range, so this request must still reach the allocator, and one more must not.
    const unsigned long largest = UINT32_MAX - 101ul;  // block of exactly UINT32_MAX bytes
    {
        FailingAllocator failing;
        SharedBuffer b;
        EXPECT_EQ(b.__reserve(largest, "t", 1), nullptr);
        ASSERT_EQ(FailingAllocator::requests().size(), 1u);
        // The block's own bookkeeping shares the allocation with the bytes.
        EXPECT_GE(FailingAllocator::requests()[0], size_t(UINT32_MAX));
        EXPECT_LE(FailingAllocator::requests()[0], size_t(UINT32_MAX) + 64);

        // Values chosen for where the sum n + 101 would wrap. 0x100000000 + 101 cut to 32 bits is
        // 101, and with a 64-bit unsigned long ULONG_MAX - 100 gives 0, ULONG_MAX - 1 gives 99 and
        // ULONG_MAX gives 100.
        const unsigned long tooLarge[] = {largest + 1, 0x100000000ul, ULONG_MAX - 100, ULONG_MAX - 1, ULONG_MAX};
        for (unsigned long n : tooLarge) {
            EXPECT_EQ(b.__reserve(n, "t", 2), nullptr) << n;
        }
        EXPECT_EQ(FailingAllocator::requests().size(), 1u);  // none reached malloc
    }

    const char oneByte = 'q';
    // Runs with the normal allocator back in place. A wrapped size would therefore get a real
    // small block here, and the null checks would catch it.
    for (unsigned long n : {largest + 1, 0x100000000ul, ULONG_MAX}) {
        SCOPED_TRACE(n);
        SharedBuffer holder("abc");
        SharedBuffer b = holder;
        EXPECT_EQ(b.__reserve(n, "t", 3), nullptr);
        EXPECT_EQ(b.buf(), nullptr);

        // The refused reserve left b empty, so it is attached to holder's block again; each
        // operation then starts from a holder that has something to lose.
        b = holder;
        b.__resize(n, "t", 4);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.buf(), nullptr);

        b = holder;
        b.__append(&oneByte, n, "t", 5);  // would read far past oneByte if it tried
        EXPECT_EQ(b.buf(), nullptr);
        EXPECT_EQ(content(holder), "abc");

        SharedBuffer copied(&oneByte, n);
        EXPECT_EQ(copied.buf(), nullptr);
    }
    baseline.expectUnchanged();
}

// Moving the offset keeps the end of the content fixed and changes where it starts. The new size
// is end - offset, or 0 when the offset passes the end. An offset counts from the start of the
// block, not from the current position, and may be at most the block size.
TEST(SharedBuffer, SetOffset)
{
    SharedBuffer b("hello");
    SharedBuffer copy = b;
    const char* start = b.buf();
    // The content ends at 5, so offset 2 leaves 3 bytes, "llo". The copy shares the block and
    // moves along with it.
    b.setOffset(b.offset() + 2);
    EXPECT_EQ(content(b), "llo");
    EXPECT_EQ(b.buf(), start + 2);
    EXPECT_EQ(b.capacity(), 104u);  // 106 - 2
    EXPECT_EQ(b.offset(), 2u);
    EXPECT_EQ(content(copy), "llo");

    // The end is 2 + 3 = 5, so going back to offset 1 gives size 5 - 1 = 4 and brings the "e" back
    // into view.
    b.setOffset(1);  // backwards: the end stays, so the content grows again
    EXPECT_EQ(content(b), "ello");

    ASSERT_EQ(b.capacity() + b.offset(), 106u);  // 5 + 101
    b.setOffset(107);  // beyond the block: ignored
    EXPECT_EQ(content(b), "ello");
    EXPECT_EQ(b.offset(), 1u);

    b.setOffset(50);  // past the content but inside the block: nothing left
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.offset(), 50u);
    EXPECT_EQ(b.capacity(), 56u);
    EXPECT_TRUE(copy.empty());

    // The block size itself is still accepted, unlike 107 above, and leaves no room at all: 106 -
    // 106 = 0.
    b.setOffset(106);  // the very end of the block
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);

    SharedBuffer none;
    none.setOffset(0);
    EXPECT_EQ(none.offset(), 0u);
}

// The bytes to append may lie in the block that is being extended or replaced. Source and length
// must stay valid until the copy is done, even though the append changes the size of that same
// block.
TEST(SharedBuffer, AppendFromItsOwnStorage)
{
    // In place.
    SharedBuffer a("abc");
    a.__append(a, "t", 1);
    EXPECT_EQ(content(a), "abcabc");
    EXPECT_EQ(a.capacity(), 104u);

    // Needing new storage.
    std::string big(120, 'k');  // block 221; twice the content does not fit
    // The content is now 123 bytes in a block of 224. Doubling it needs 123 + 123 + 1 = 247, so
    // the append below has to move to a new block while it reads from the old one.
    big += "END";
    SharedBuffer b(big);
    SharedBuffer alias = b;
    b.__append(b, "t", 2);
    EXPECT_EQ(content(b), big + big);
    EXPECT_EQ(content(alias), big);

    // From a holder that shares the block, in place.
    SharedBuffer c("xyz");
    SharedBuffer d = c;
    c.__append(d, "t", 3);
    EXPECT_EQ(content(c), "xyzxyz");
    EXPECT_EQ(content(d), "xyzxyz");

    // A sub-range of the own content.
    SharedBuffer e("0123456789");
    // The source points into the middle of the block that receives the bytes. 10 + 5 + 1 = 16 fits
    // in 111, so "23456" is copied within one block.
    e.__append(e.buf() + 2, 5, "t", 4);
    EXPECT_EQ(content(e), "012345678923456");
}

TEST(SharedBuffer, AppendForms)
{
    RegistryBaseline baseline;
    {
        SharedBuffer b;
        const char* nullText = nullptr;
        // Null text, a null pointer with a length, and a zero length add nothing. They return the
        // same buffer, so the chain goes on, and they do not create a block.
        b.__append(nullText, "t", 1).__append(nullptr, 3, "t", 1).__append("x", 0, "t", 1);
        EXPECT_EQ(b.buf(), nullptr);
        b.__push_back("abc", -1, "t", 1);
        EXPECT_EQ(b.buf(), nullptr);

        // The first append makes a block of 1 + 1 + 100 = 102 bytes, and the whole chain needs
        // only 12 + 1, so each later call works in place. The zero byte in "d\0e" counts as
        // content, and "hij" with length 2 adds just "hi".
        b.__append('A', "f", 10)
            .__append("bc", "f", 11)
            .__append(std::string("d\0e", 3), "f", 12)
            .__append(SharedBuffer("fg"), "f", 13)
            .__append("hij", 2, "f", 14)
            .__push_back("kl", 2, "f", 15);
        EXPECT_EQ(content(b), std::string("Abcd\0efghikl", 12));
        // Only the first append allocated; it was charged to its call site.
        SharedBufferRegistrySnapshot snap = sharedBufferRegistrySnapshot();
        EXPECT_EQ(snap.perTag[tag("f", 10)], 102u);
        EXPECT_EQ(snap.perTag.count(tag("f", 11)), 0u);
    }
    baseline.expectUnchanged();
}

TEST(SharedBuffer, ResizeKeepsContent)
{
    SharedBuffer b("abc");
    SharedBuffer copy = b;
    b.__resize(0, "t", 1);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(b.capacity(), 104u);
    // Resizing within the capacity only changes the stored length, so the bytes hidden by the
    // shrink to 0 become readable again.
    b.__resize(3, "t", 1);  // the bytes are still in the block
    EXPECT_EQ(content(copy), "abc");

    // Resize compares the bare count with the capacity, without the extra byte that append asks
    // for, so 104 of 104 still fits.
    b.__resize(104, "t", 1);  // exactly the room: in place
    EXPECT_EQ(b.buf(), copy.buf());
    EXPECT_EQ(copy.size(), 104u);

    // One past the room: a new block of 105 + 101 = 206 bytes. The copy stays on the old block
    // with its 104 bytes.
    b.__resize(105, "grow", 2);
    EXPECT_NE(b.buf(), copy.buf());
    EXPECT_EQ(b.size(), 105u);
    EXPECT_EQ(b.capacity(), 206u);
    EXPECT_EQ(std::string(b.buf(), 3), "abc");
    EXPECT_EQ(copy.size(), 104u);

    // From nothing.
    SharedBuffer fresh;
    // A holder without storage gets a block here, 7 + 101 = 108, and the size is set although no
    // bytes were written.
    fresh.__resize(7, "t", 3);
    EXPECT_EQ(fresh.size(), 7u);
    EXPECT_EQ(fresh.capacity(), 108u);

    // The reader pattern: reserve, fill, resize to the count.
    SharedBuffer read;
    char* p = read.__reserve(16, "t", 4);
    ASSERT_NE(p, nullptr);
    // Writing through the pointer does not change the size, which is still 0 after the reserve.
    // The resize that follows makes the ten bytes count as content, and it must fit in the
    // reserved room so that the block stays the same.
    std::memcpy(p, "0123456789", 10);
    read.__resize(10, "t", 5);
    EXPECT_EQ(content(read), "0123456789");
    EXPECT_EQ(read.capacity(), 117u);
}

// Equality compares size and bytes from the current offset on, whatever the blocks look like. Text
// conversion changes GBK bytes into UTF-8 and returns the bytes as they are for the other
// encodings used here.
TEST(SharedBuffer, EqualityAndText)
{
    struct Case {
        SharedBuffer a, b;
        bool equal;
    };
    SharedBuffer offsetOne("xabc");
    // Leaves "abc" at offset 1 of its block, which must equal an "abc" that starts at offset 0.
    offsetOne.setOffset(1);
    Case cases[] = {
        {SharedBuffer("abc"), SharedBuffer("abc"), true},
        {SharedBuffer("abc"), SharedBuffer("abd"), false},
        {SharedBuffer("abc"), SharedBuffer("ab"), false},
        {SharedBuffer("abc"), offsetOne, true},
        {SharedBuffer(), SharedBuffer("a"), false},
        {SharedBuffer(std::string("a\0b", 3)), SharedBuffer(std::string("a\0c", 3)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toStdString() << " vs " << c.b.toStdString();
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    SharedBuffer cleared("abc");
    cleared.__resize(0, "t", 1);
    EXPECT_TRUE(cleared == SharedBuffer());  // content-less buffers are equal

    std::string binary("\0\xff\x01", 3);
    // Bytes that would end a C string or are not valid text must pass through unchanged, length
    // included.
    EXPECT_EQ(SharedBuffer(binary).toStdString(), binary);

    const std::string gbk = "\xC4\xE3\xBA\xC3";            // "ni hao" in GBK
    const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";   // the same in UTF-8
    EXPECT_EQ(SharedBuffer(gbk).toString(Public::Base::CharsetEncoding_GBK), utf8);
    EXPECT_EQ(SharedBuffer(utf8).toString(Public::Base::CharsetEncoding_UTF8), utf8);
    EXPECT_EQ(SharedBuffer(gbk).toString(Public::Base::CharsetEncoding_Default), gbk);
    EXPECT_EQ(SharedBuffer(gbk).toString(Public::Base::CharsetEncoding_Unicode), gbk);
}

// b is the only holder, so an assignment that let go of the old block before taking the new one
// would free the bytes it is about to keep.
TEST(SharedBuffer, SelfAssignmentKeepsStorage)
{
    SharedBuffer b("abc");
    const char* p = b.buf();
    SharedBuffer& same = b;
    b = same;
    EXPECT_EQ(b.buf(), p);
    EXPECT_EQ(content(b), "abc");
}

// A model of the storage blocks: random operations on a handful of holders
// must give the same contents, capacities and registry charges.
TEST(SharedBuffer, RandomWorkloadMatchesModelAndRegistryReturnsToZero)
{
    struct Block {
        // The vector's length stands for the block size, so capacity is bytes.size() - offset.
        // Unknown bytes are skipped when contents are compared.
        std::vector<int> bytes;  // -1: never written, unknown
        // Offset and length sit in the block, not in the holder, because holders that share a
        // block must see each other's changes to them.
        uint32_t offset = 0;
        uint32_t length = 0;
        // The registry tag the block is charged to. It is empty for blocks made by a constructor,
        // which are checked through the totals only.
        std::string flag;
    };
    typedef std::shared_ptr<Block> BlockPtr;

    RegistryBaseline baseline;
    // A fixed seed gives the same sequence of operations on each run, so the step number in a
    // failure message can be reproduced.
    std::mt19937 rng(20240611);
    const int kHolders = 8;
    std::vector<SharedBuffer> holders(kHolders);
    std::vector<BlockPtr> model(kHolders);

    // Adds the 100 spare bytes; callers add the 1 themselves. A reserve of 50 passes 51 and gets
    // 151.
    auto newBlock = [](uint64_t request, const std::string& flag) {
        BlockPtr blk = std::make_shared<Block>();
        blk->bytes.assign(request + 100, -1);
        blk->flag = flag;
        return blk;
    };
    auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    };

    for (int step = 0; step < 20000; ++step) {
        int h = rng() % kHolders;
        int other = rng() % kHolders;
        SharedBuffer& b = holders[h];
        BlockPtr& m = model[h];
        int op = rng() % 9;
        // Gives each kind of operation its own tag, such as op_102 for reserve, so a charge put on
        // the wrong tag shows up. The two append values use op_100 and op_101.
        int line = 100 + op;
        switch (op) {
        case 0:
        case 1: {  // append
            // Mostly short data that tends to fit, with a longer piece about one time in three to
            // force new blocks.
            std::string data = randomBytes(rng() % 3 == 0 ? rng() % 300 : rng() % 20);
            b.__append(data, "op", line);
            // An empty append leaves the holder as it was, and a holder without storage still has
            // none.
            if (data.empty()) break;
            // The room is counted from the offset to the end of the block, so bytes skipped by
            // setOffset do not count as free space.
            if (m && m->length + data.size() + 1 <= m->bytes.size() - m->offset) {
            } else {
                // The new block is sized for the visible content only and starts at offset 0.
                // Whatever lay before the old offset is dropped.
                BlockPtr fresh = newBlock((m ? m->length : 0) + data.size() + 1, tag("op", line));
                if (m) {
                    for (uint32_t i = 0; i < m->length; ++i) fresh->bytes[i] = m->bytes[m->offset + i];
                    fresh->length = m->length;
                }
                m = fresh;
            }
            for (size_t i = 0; i < data.size(); ++i)
                m->bytes[m->offset + m->length + i] = static_cast<unsigned char>(data[i]);
            m->length += data.size();
            break;
        }
        case 2: {  // reserve
            uint32_t n = rng() % 200;
            char* p = b.__reserve(n, "op", line);
            // Replaces the holder's block even for n = 0, which gives 101 bytes. Other holders
            // keep the old model block through their own pointers.
            m = newBlock(n + 1, tag("op", line));
            ASSERT_EQ(p, b.buf());
            break;
        }
        case 3: {  // resize
            uint32_t n = rng() % 400;
            b.__resize(n, "op", line);
            // A holder without storage falls through to the new block even when n is 0.
            if (m && m->bytes.size() - m->offset >= n) {
                m->length = n;
            } else {
                BlockPtr fresh = newBlock(n + 1, tag("op", line));
                if (m) {
                    for (uint32_t i = 0; i < m->length; ++i) fresh->bytes[i] = m->bytes[m->offset + i];
                }
                // Only the old content was copied, so a longer n leaves the positions after it at
                // -1, meaning their value is not checked.
                fresh->length = n;
                m = fresh;
            }
            break;
        }
        case 4: {  // setOffset
            if (!m) {
                b.setOffset(rng() % 10);
                break;
            }
            // The range reaches 19 past the block size, so some offsets are out of range and must
            // change nothing.
            uint32_t n = rng() % (m->bytes.size() + 20);
            b.setOffset(n);
            if (n <= m->bytes.size()) {
                uint32_t end = m->offset + m->length;
                // With offset 2 and length 3 the end is 5: n = 1 gives length 4, n = 9 gives 0.
                // Moving back after passing the end can expose bytes that were not written, which
                // the model holds as -1.
                m->length = n <= end ? end - n : 0;
                m->offset = n;
            }
            break;
        }
        case 5:  // clear
            b.clear();
            m.reset();
            break;
        case 6:  // assignment
            // other can equal h, so this also covers self-assignment, as well as taking over an
            // empty holder.
            b = holders[other];
            m = model[other];
            break;
        case 7: {  // copy construction into a slot
            // The copy is a short-lived extra holder. It is gone before the checks and must leave
            // no trace in the count of blocks.
            SharedBuffer copy(holders[other]);
            b = copy;
            m = model[other];
            break;
        }
        case 8: {  // fresh from bytes
            std::string data = randomBytes(rng() % 50);
            b = SharedBuffer(data);
            if (data.empty()) {
                m.reset();
            } else {
                m = newBlock(data.size() + 1, "");
                m->flag.clear();  // charged to the constructor's own tag
                for (size_t i = 0; i < data.size(); ++i) m->bytes[i] = static_cast<unsigned char>(data[i]);
                m->length = data.size();
            }
            break;
        }
        }

        // Every holder against the model.
        for (int i = 0; i < kHolders; ++i) {
            const SharedBuffer& x = holders[i];
            const BlockPtr& y = model[i];
            if (!y) {
                ASSERT_EQ(x.buf(), nullptr) << "step " << step;
                ASSERT_EQ(x.size(), 0u);
                continue;
            }
            ASSERT_EQ(x.size(), y->length) << "step " << step << " holder " << i;
            ASSERT_EQ(x.offset(), y->offset);
            ASSERT_EQ(x.capacity(), y->bytes.size() - y->offset);
            for (uint32_t k = 0; k < y->length; ++k) {
                int expected = y->bytes[y->offset + k];
                if (expected >= 0) {
                    ASSERT_EQ(static_cast<unsigned char>(x.buf()[k]), expected) << "step " << step;
                }
            }
        }
        for (int i = 0; i < kHolders; ++i) {
            for (int j = 0; j < kHolders; ++j) {
                // Holders must point at the same bytes exactly when the model says they share a
                // block. Equal content alone would not reveal a missed or an unwanted copy.
                ASSERT_EQ(model[i] && model[i] == model[j], holders[i].buf() && holders[i].buf() == holders[j].buf());
            }
        }

        if (step % 500 == 0) {
            std::map<Block*, bool> seen;
            uint64_t total = 0;
            // Starts from the charges that existed before the test, so tags held by others are
            // expected to stay at their old amounts.
            std::map<std::string, uint64_t> perTag = baseline.before.perTag;
            for (const BlockPtr& blk : model) {
                // Several holders may share a block, which is charged once, so each block is added
                // only the first time it is met. The null test comes first so that empty holders
                // do not get an entry in seen, whose size is the expected count.
                if (blk && !seen[blk.get()]) {
                    seen[blk.get()] = true;
                    total += blk->bytes.size();
                    if (!blk->flag.empty()) perTag[blk->flag] += blk->bytes.size();
                }
            }
            SharedBufferRegistrySnapshot snap = sharedBufferRegistrySnapshot();
            ASSERT_EQ(snap.size, baseline.before.size + total);
            ASSERT_EQ(snap.count, baseline.before.count + seen.size());
            for (const auto& entry : perTag) {
                ASSERT_EQ(snap.perTag[entry.first], entry.second) << entry.first;
            }
            // The loop above finds missing or wrong charges; this one finds tags the model no
            // longer has. Their lookup in perTag yields 0, so a leftover charge fails. Other tags
            // are skipped because the model does not know the one used by constructors.
            for (const auto& entry : snap.perTag) {
                if (entry.first.compare(0, 3, "op_") == 0) {
                    ASSERT_EQ(perTag[entry.first], entry.second) << entry.first;
                }
            }
        }
    }
    holders.clear();
    baseline.expectUnchanged();
}

// Only a holder without company may rewrite its bytes; a copy released on
// another thread leaves it alone again.
TEST(SharedBuffer, UniqueWhileNoOtherHolder)
{
    SharedBuffer none;
    // A holder without storage does not count as unique, so a true result also means there is a
    // block.
    EXPECT_FALSE(none.unique());
    SharedBuffer mine("bytes");
    EXPECT_TRUE(mine.unique());
    {
        SharedBuffer copy = mine;
        EXPECT_FALSE(mine.unique());
        EXPECT_FALSE(copy.unique());
        SharedBuffer assigned;
        assigned = copy;
        // One of three holders lets go, but assigned still shares the block, so mine is not alone
        // yet.
        copy.clear();
        EXPECT_FALSE(mine.unique());
    }
    EXPECT_TRUE(mine.unique());
    SharedBuffer handed = mine;
    std::thread other([&handed] { handed.clear(); });
    // The join makes sure the other thread has released its share before the count is looked at
    // again.
    other.join();
    EXPECT_TRUE(mine.unique());
    mine.__reserve(10, "t", 1);
    EXPECT_TRUE(mine.unique());
}

TEST(SharedBuffer, CopiesSharedAcrossThreads)
{
    RegistryBaseline baseline;
    {
        const std::string text(1000, 'S');
        SharedBuffer shared(text);
        std::atomic<int> mismatches{0};
        // A copy handed to another thread outlives the original holder.
        SharedBuffer handed = shared;
        // The lambda captures its own copy, so the thread owns a share of the block; mutable is
        // needed because it clears that copy.
        std::thread last([handed, &text, &mismatches]() mutable {
            if (handed.toStdString() != text) ++mismatches;
            handed.clear();
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The threads only read shared and make copies of it, so what is contended is the
            // count of holders, not the bytes. Errors go to an atomic counter that is checked
            // after the joins.
            threads.emplace_back([&shared, &text, &mismatches] {
                std::vector<SharedBuffer> mine;
                for (int i = 0; i < 2000; ++i) {
                    SharedBuffer copy(shared);
                    if (copy.toStdString() != text) ++mismatches;
                    mine.push_back(copy);
                    // Dropping the oldest eight at a time mixes releases and assignments with the
                    // copying, so the count goes up and down on all threads at once.
                    if (mine.size() > 16) mine.erase(mine.begin(), mine.begin() + 8);
                    SharedBuffer assigned;
                    assigned = copy;
                    assigned.clear();
                }
            });
        }
        for (std::thread& t : threads) t.join();
        last.join();
        shared.clear();
        EXPECT_EQ(mismatches.load(), 0);
    }
    baseline.expectUnchanged();
}

TEST(SharedBuffer, ConcurrentAllocationsKeepTheRegistryExact)
{
    RegistryBaseline baseline;
    const int kThreads = 8;
    // Sized before the threads start, so each thread can fill its own element without moving the
    // others.
    std::vector<std::vector<SharedBuffer>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &kept] {
            std::mt19937 rng(t);
            std::vector<SharedBuffer>& mine = kept[t];
            for (int i = 0; i < 3000; ++i) {
                SharedBuffer b;
                switch (rng() % 3) {
                case 0: b.__reserve(rng() % 500, "worker", t); break;
                // The + 1 keeps the data from being empty. An empty append would leave b without a
                // block, and a kept b would then be counted below although the registry has
                // nothing for it.
                case 1: b.__append(std::string(rng() % 300 + 1, 'w'), "worker", t); break;
                default: b.__resize(rng() % 700, "worker", t); break;
                }
                if (rng() % 4 == 0) mine.push_back(b);  // most die right away
            }
        });
    }
    for (std::thread& t : threads) t.join();

    SharedBufferRegistrySnapshot snap = sharedBufferRegistrySnapshot();
    uint64_t total = 0, count = 0;
    for (int t = 0; t < kThreads; ++t) {
        uint64_t mine = 0;
        // No offset is moved in this test, so capacity() is the full block size, which is what the
        // registry charges.
        for (const SharedBuffer& b : kept[t]) mine += b.capacity();
        EXPECT_EQ(snap.perTag[tag("worker", t)], mine);
        total += mine;
        // Each kept holder has a block of its own, because b is new in each round and its first
        // handle is gone by the end of it.
        count += kept[t].size();
    }
    EXPECT_EQ(snap.size, baseline.before.size + total);
    EXPECT_EQ(snap.count, baseline.before.count + count);
    kept.clear();
    baseline.expectUnchanged();
}

// Tags are told apart by their text, not by where the caller keeps it: one
// name buffer rewritten between allocations, and equal names in different
// buffers, charge the right tags.
TEST(SharedBuffer, TagsFollowTheNameTextNotItsAddress)
{
    RegistryBaseline baseline;
    {
        char name[16];
        std::strcpy(name, "first");
        SharedBuffer a;
        a.__reserve(10, name, 1);
        // The first block is still alive when its name is overwritten, so the registry must hold
        // its own text to return that charge to first_1 later.
        std::strcpy(name, "second");
        SharedBuffer b;
        b.__reserve(20, name, 1);
        std::string copy = "first";
        SharedBuffer c;
        c.__reserve(30, copy.c_str(), 1);
        SharedBuffer d;
        d.__reserve(40, name, 2);

        SharedBufferRegistrySnapshot snap = sharedBufferRegistrySnapshot();
        // Blocks a and c, 10 + 101 and 30 + 101 bytes, meet under one tag although their names
        // came from different buffers. A tag chosen by address would have put a and b together
        // instead.
        EXPECT_EQ(snap.perTag[tag("first", 1)], 111u + 131u);
        EXPECT_EQ(snap.perTag[tag("second", 1)], 121u);
        EXPECT_EQ(snap.perTag[tag("second", 2)], 141u);
    }
    baseline.expectUnchanged();
}
