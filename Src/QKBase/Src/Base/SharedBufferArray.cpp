/*
 * Presents a list of SharedBuffer pieces as one continuous byte stream addressed by position. The
 * pieces are handles on shared storage, so appending and copying them duplicates no bytes, and a
 * start or length changed in a shared block shows in every array that holds it. Data enters at the
 * back through append or __alloc and is consumed at the front by erase. Reads, comparisons and
 * searches first turn a position into a piece and an inner offset, then walk on from there. One
 * mutex per array guards the list: search takes it itself, while locate and compareAt expect the
 * caller to hold it.
 */
#include "Base/SharedBufferArray.h"
#include "Base/Function.h"
#include "Base/StringEx.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

namespace Public {
namespace Base {

namespace {

// The largest unsigned long means "not found" as a result. Passed in as a position it is refused,
// so the outcome of a failed search can go straight into a read or compare.
const unsigned long kNoPosition = static_cast<unsigned long>(-1);

typedef int (*CompareRoutine)(const char* a, size_t alen, const char* b, size_t blen);
typedef Function<int(const char*, size_t, const char*, size_t)> CompareFunction;

// Looks at alen bytes on both sides, so b must hold at least that many; compareAt passes the same
// length twice.
int plainMemcmp(const char* a, size_t alen, const char* b, size_t blen)
{
    (void)blen;
    return ::memcmp(a, b, alen);
}

}  // namespace

struct SharedBufferArray::SharedBufferArrayInternal {
    typedef std::list<SharedBuffer> BufferList;

    mutable std::mutex mutex;
    BufferList buffers;

    // The first differing byte decides, then the shorter side sorts first; a null side sorts
    // before a non-null one. "ab" against "abc" gives -1.
    static int _memcmp_func(const char* a, size_t alen, const char* b, size_t blen)
    {
        if (a == nullptr && b == nullptr) {
            return 0;
        }
        if (b == nullptr) {
            return 1;
        }
        if (a == nullptr) {
            return -1;
        }
        size_t common = std::min(alen, blen);
        for (size_t i = 0; i < common; ++i) {
            // Plain char may be signed; without the casts, bytes from 0x80 up would sort below
            // ASCII.
            unsigned char x = static_cast<unsigned char>(a[i]);
            unsigned char y = static_cast<unsigned char>(b[i]);
            if (x != y) {
                return static_cast<int>(x) - static_cast<int>(y);
            }
        }
        if (alen == blen) {
            return 0;
        }
        return alen < blen ? -1 : 1;
    }

    static int _memcasecmp_func(const char* a, size_t alen, const char* b, size_t blen)
    {
        return StringEx::memcasecmp(a, alen, b, blen);
    }

    // The piece holding stream position pos and the offset inside it.
    // Empty pieces are skipped; a position at the end of a piece lands at
    // the start of the next one. When pos is at or past the end, returns
    // end() and leaves in inner how far past the end pos lies.
    BufferList::const_iterator locate(unsigned long pos, unsigned long& inner) const
    {
        BufferList::const_iterator it = buffers.begin();
        for (; it != buffers.end(); ++it) {
            unsigned long pieceSize = it->size();
            if (pos < pieceSize) {
                break;
            }
            // With pieces of 3, 0 and 4 bytes, pos 3 becomes 0, passes the empty piece and stops
            // at the third with inner 0; pos 9 runs off the end with inner 2.
            pos -= pieceSize;
        }
        inner = pos;
        return it;
    }

    // Returns the first non-zero piece result, or 0 once len bytes have matched. Null data, an
    // empty list or a position past the end gives 1; a stream that runs out before len bytes gives
    // -1, as the shorter side.
    int compareAt(unsigned long pos, const char* data, unsigned long len, CompareRoutine routine) const
    {
        if (data == nullptr || pos == kNoPosition || buffers.empty()) {
            return 1;
        }
        unsigned long inner = 0;
        BufferList::const_iterator it = locate(pos, inner);
        if (it == buffers.end()) {
            if (inner != 0) {
                return 1;  // past the end
            }
            return len == 0 ? 0 : -1;
        }

        unsigned long compared = 0;
        for (; it != buffers.end(); ++it, inner = 0) {
            if (it->size() == 0) {
                continue;
            }
            // Pieces "ab" and "cd" compared from pos 1 with "bcd" take two rounds, of 1 and 2
            // bytes. The subtraction cannot wrap: locate leaves inner below the piece size, and
            // later rounds start at 0.
            unsigned long piece = std::min(len - compared, it->size() - inner);
            int result = routine(it->buf() + inner, piece, data + compared, piece);
            if (result != 0) {
                return result;
            }
            compared += piece;
            if (compared == len) {
                return 0;
            }
        }
        return -1;
    }

    // Tries each byte from pos on as the start of a match. The result counts from pos, not from
    // the start of the stream: in "abcabc" with pos 2, "ab" is found at 1. An empty pattern
    // matches at 0 as long as there is content at or after pos.
    unsigned long search(unsigned long pos, const char* data, unsigned long len, const CompareFunction& routine) const
    {
        if (data == nullptr || pos == kNoPosition) {
            return kNoPosition;
        }
        std::lock_guard<std::mutex> lock(mutex);

        unsigned long inner = 0;
        BufferList::const_iterator it = locate(pos, inner);
        unsigned long candidate = 0;
        for (; it != buffers.end(); ++it, inner = 0) {
            const char* piece = it->buf();
            unsigned long pieceSize = it->size();
            for (; inner < pieceSize; ++inner, ++candidate) {
                // Both sides get the same length, so the routine judges only the bytes and not
                // which side is longer.
                unsigned long first = std::min(len, pieceSize - inner);
                if (routine(piece + inner, first, data, first) != 0) {
                    continue;
                }
                if (first == len) {
                    return candidate;
                }

                // The pattern runs on into the following pieces.
                unsigned long matched = first;
                bool mismatch = false;
                // A second iterator follows the pattern, so after a mismatch the outer loop
                // resumes at the next byte. For pieces "xa" and "bc" and pattern "abc", candidate
                // 1 matches one byte here and two in the next piece.
                BufferList::const_iterator next = it;
                for (++next; next != buffers.end(); ++next) {
                    if (next->size() == 0) {
                        continue;
                    }
                    unsigned long part = std::min(len - matched, next->size());
                    if (routine(next->buf(), part, data + matched, part) != 0) {
                        mismatch = true;
                        break;
                    }
                    matched += part;
                    if (matched == len) {
                        return candidate;
                    }
                }
                // All remaining bytes matched but the pattern wants more; later candidates have
                // even fewer bytes left, so none can succeed.
                if (!mismatch) {
                    return kNoPosition;  // the stream ends inside the pattern
                }
            }
        }
        return kNoPosition;
    }
};

SharedBufferArray::SharedBufferArray() : internal(new SharedBufferArrayInternal()) {}

// Only the source needs locking, as no other thread can know the new object yet. Both arrays then
// share the same blocks, so erasing from one also consumes those bytes in the other.
SharedBufferArray::SharedBufferArray(const SharedBufferArray& other) : internal(new SharedBufferArrayInternal())
{
    std::lock_guard<std::mutex> lock(other.internal->mutex);
    internal->buffers = other.internal->buffers;
}

SharedBufferArray::~SharedBufferArray()
{
    delete internal;
}

SharedBufferArray& SharedBufferArray::operator=(const SharedBufferArray& other)
{
    // Self-assignment has to be skipped, because locking the same std::mutex twice is undefined.
    if (this != &other) {
        // Both locks at once, so two arrays assigned to each other from two
        // threads cannot block each other.
        std::scoped_lock lock(internal->mutex, other.internal->mutex);
        internal->buffers = other.internal->buffers;
    }
    return *this;
}

void SharedBufferArray::append(const SharedBuffer& buffer)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->buffers.push_back(buffer);
}

// Summed anew on each call, since another holder of a block can change a piece's length without
// this array noticing.
unsigned long SharedBufferArray::size() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    unsigned long total = 0;
    for (const SharedBuffer& buffer : internal->buffers) {
        total += buffer.size();
    }
    return total;
}

// Copies across piece borders and returns the number of bytes copied, which is below len when the
// stream ends first and 0 when pos is at or past the end.
unsigned long SharedBufferArray::read(unsigned long pos, void* dst, unsigned long len) const
{
    if (dst == nullptr || pos == kNoPosition || len == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(internal->mutex);
    char* out = static_cast<char*>(dst);
    unsigned long inner = 0;
    unsigned long copied = 0;
    SharedBufferArrayInternal::BufferList::const_iterator it = internal->locate(pos, inner);
    for (; it != internal->buffers.end() && copied < len; ++it, inner = 0) {
        unsigned long piece = std::min(it->size() - inner, len - copied);
        if (piece != 0) {
            ::memcpy(out + copied, it->buf() + inner, piece);
            copied += piece;
        }
    }
    return copied;
}

SharedBuffer SharedBufferArray::read(unsigned long pos, unsigned long len)
{
    SharedBuffer result;
    // The reserved storage still has length 0; __resize sets the length to what was really read,
    // without reallocating because count never exceeds len. If the reservation fails, dst is null
    // and the read yields 0. The mutex is left to the inner read, as it cannot be locked twice.
    char* dst = result.__reserve(len, "read", __LINE__);
    unsigned long count = read(pos, dst, len);
    result.__resize(count, "read", __LINE__);
    return result;
}

// Gives direct access to the bytes at pos without copying. count stops at the end of the piece, so
// it may be less than len and the caller has to ask again for the rest. No reference is taken: the
// address is good only while some holder keeps the block.
bool SharedBufferArray::getAddr(unsigned long pos, unsigned long len, void*& addr, unsigned long& count) const
{
    addr = nullptr;
    count = 0;
    std::lock_guard<std::mutex> lock(internal->mutex);
    unsigned long inner = 0;
    SharedBufferArrayInternal::BufferList::const_iterator it = internal->locate(pos, inner);
    if (it == internal->buffers.end() || len == 0) {
        return false;
    }
    count = std::min(len, it->size() - inner);
    addr = const_cast<char*>(it->buf()) + inner;
    return true;
}

void SharedBufferArray::erase(unsigned long count)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    SharedBufferArrayInternal::BufferList& buffers = internal->buffers;
    while (count != 0 && !buffers.empty()) {
        SharedBuffer& front = buffers.front();
        unsigned long consumed = std::min(front.size(), count);
        // Moving the shared start consumes the bytes for every holder.
        front.setOffset(front.offset() + consumed);
        // A piece that was already empty, for instance consumed through a copy of this array, is
        // dropped here without lowering count, so the loop always advances.
        if (front.size() == 0) {
            buffers.pop_front();
        }
        count -= consumed;
    }
}

void SharedBufferArray::clear()
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->buffers.clear();
}

std::string SharedBufferArray::toString() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    size_t total = 0;
    for (const SharedBuffer& buffer : internal->buffers) {
        total += buffer.size();
    }
    std::string text;
    text.reserve(total);
    for (const SharedBuffer& buffer : internal->buffers) {
        if (buffer.size() != 0) {
            text.append(buffer.buf(), buffer.size());
        }
    }
    return text;
}

int SharedBufferArray::memcmp(unsigned long pos, const char* data, unsigned long len) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->compareAt(pos, data, len, plainMemcmp);
}

int SharedBufferArray::memcasecmp(unsigned long pos, const char* data, unsigned long len) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->compareAt(pos, data, len, SharedBufferArrayInternal::_memcasecmp_func);
}

// Must not lock here, since search takes the mutex.
unsigned long SharedBufferArray::indexOf(unsigned long pos, const char* data, unsigned long len) const
{
    return internal->search(pos, data, len, CompareFunction(SharedBufferArrayInternal::_memcmp_func));
}

unsigned long SharedBufferArray::indexOf(unsigned long pos, const std::string& pattern) const
{
    return indexOf(pos, pattern.data(), pattern.size());
}

unsigned long SharedBufferArray::indexOfByCase(unsigned long pos, const char* data, unsigned long len) const
{
    return internal->search(pos, data, len, CompareFunction(SharedBufferArrayInternal::_memcasecmp_func));
}

unsigned long SharedBufferArray::indexOfByCase(unsigned long pos, const std::string& pattern) const
{
    return indexOfByCase(pos, pattern.data(), pattern.size());
}

// Hands out a buffer to fill that is also the array's last piece. Bytes appended in place show up
// in the stream; an append that outgrows the block moves only the returned handle to new storage.
SharedBuffer SharedBufferArray::__alloc(unsigned long need, unsigned long size, const char* name, int line)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    SharedBufferArrayInternal::BufferList& buffers = internal->buffers;
    if (!buffers.empty()) {
        const SharedBuffer& last = buffers.back();
        // Strictly more than need, because SharedBuffer keeps one byte free after the content: 10
        // more bytes fit in place only with at least 11 spare.
        if (last.capacity() - last.size() > need) {
            return last;
        }
    }
    SharedBuffer fresh;
    fresh.__reserve(size, name, line);
    buffers.push_back(fresh);
    return fresh;
}

}  // namespace Base
}  // namespace Public
