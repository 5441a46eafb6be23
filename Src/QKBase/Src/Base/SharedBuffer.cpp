#include "Base/SharedBuffer.h"
#include "Base/StringEx.h"
#include "Base/SharedBufferRegistry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace Public {
namespace Base {

std::mutex gMemMutex;
std::atomic<uint64_t> gMemSize{0};
std::atomic<uint64_t> gMemCount{0};

namespace {

// Every block carries this much beyond the request, and one byte after the
// content is always kept free.
const uint64_t kSlack = 100;
const uint64_t kMaxBlock = UINT32_MAX;

std::atomic<SharedBufferMalloc> gBlockMalloc{nullptr};

void* allocateBlock(size_t size)
{
    SharedBufferMalloc allocator = gBlockMalloc.load(std::memory_order_acquire);
    return allocator ? allocator(size) : ::malloc(size);
}

// Sizes come in as 64-bit values; a sum that would wrap saturates instead,
// so an oversized request is refused rather than turned into a small one.
uint64_t addSaturated(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Every site by its flag; never destroyed (see SharedBufferSite). Guarded by
// gMemMutex.
std::map<std::string, SharedBufferSite*>& sites()
{
    static std::map<std::string, SharedBufferSite*>* all = new std::map<std::string, SharedBufferSite*>();
    return *all;
}

SharedBufferSite* internSite(const char* name, int line)
{
    std::string flag = std::string(name) + "_" + std::to_string(line);
    std::lock_guard<std::mutex> lock(gMemMutex);
    SharedBufferSite*& site = sites()[flag];
    if (site == nullptr) {
        site = new SharedBufferSite();
        site->flag = flag;
        site->name = name;
        site->line = line;
    }
    return site;
}

// The site of (name, line). Call sites pass the same literal again and
// again: a small per-thread cache keyed by the pointer finds it without a
// lock; the name is compared too, since a caller's buffer may be reused.
SharedBufferSite* siteFor(const char* name, int line)
{
    if (name == nullptr) name = "";
    struct Entry {
        const char* name = nullptr;
        SharedBufferSite* site = nullptr;
    };
    const size_t kEntries = 64;
    thread_local Entry cache[kEntries];
    const size_t slot = ((reinterpret_cast<uintptr_t>(name) >> 3) ^ static_cast<size_t>(line) * 31u) % kEntries;
    Entry& entry = cache[slot];
    if (entry.name == name && entry.site->line == line && entry.site->name == name) return entry.site;
    entry.site = internSite(name, line);
    entry.name = name;
    return entry.site;
}

}  // namespace

void forEachSharedBufferSite(const std::function<void(const SharedBufferSite&)>& visit)
{
    for (const auto& item : sites()) visit(*item.second);
}

SharedBufferRegistrySnapshot sharedBufferRegistrySnapshot()
{
    SharedBufferRegistrySnapshot snapshot;
    std::lock_guard<std::mutex> lock(gMemMutex);
    snapshot.size = gMemSize.load(std::memory_order_relaxed);
    snapshot.count = gMemCount.load(std::memory_order_relaxed);
    forEachSharedBufferSite([&snapshot](const SharedBufferSite& site) {
        const uint64_t bytes = site.bytes.load(std::memory_order_relaxed);
        if (bytes != 0) snapshot.perTag[site.flag] = bytes;
    });
    return snapshot;
}

SharedBufferMalloc setSharedBufferMalloc(SharedBufferMalloc allocator)
{
    return gBlockMalloc.exchange(allocator, std::memory_order_acq_rel);
}

// One storage block: this header, then the bytes, in one allocation. Holders
// point at it and share it through the reference count. The header keeps
// the bytes as aligned as malloc's own blocks.
struct alignas(16) SharedBuffer::ShareBufferInternal {
    std::atomic<uint32_t> references{1};
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    SharedBufferSite* site = nullptr;

    char* data() { return reinterpret_cast<char*>(this + 1); }
    uint64_t room() const { return capacity - offset; }

    // A block of n bytes charged to (name, line); null when the allocation
    // fails or n cannot be described in 32 bits.
    static ShareBufferInternal* create(uint64_t n, const char* name, int line)
    {
        if (n == 0 || n > kMaxBlock) return nullptr;
        void* memory = allocateBlock(static_cast<size_t>(n) + sizeof(ShareBufferInternal));
        if (memory == nullptr) return nullptr;
        ShareBufferInternal* block = new (memory) ShareBufferInternal();
        block->capacity = static_cast<uint32_t>(n);
        block->site = siteFor(name, line);
        block->site->bytes.fetch_add(n, std::memory_order_relaxed);
        gMemSize.fetch_add(n, std::memory_order_relaxed);
        // The report's count leaves out the block being made.
        sharedBufferAllocatedHook(n, __FILE__);
        gMemCount.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    static ShareBufferInternal* share(ShareBufferInternal* block)
    {
        if (block != nullptr) block->references.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    static void release(ShareBufferInternal* block)
    {
        if (block == nullptr || block->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        block->site->bytes.fetch_sub(block->capacity, std::memory_order_relaxed);
        gMemSize.fetch_sub(block->capacity, std::memory_order_relaxed);
        gMemCount.fetch_sub(1, std::memory_order_relaxed);
        block->~ShareBufferInternal();
        ::free(block);
    }

    // Makes holder hold block (one reference taken), letting go of its own.
    static void assign(ShareBufferInternal*& holder, ShareBufferInternal* block)
    {
        share(block);
        release(holder);
        holder = block;
    }

    // Moves holder to a new block of size + 100 bytes; on failure the holder
    // is left without storage. Other holders are never affected.
    static bool alloc(ShareBufferInternal*& holder, uint64_t size, const char* name, int line)
    {
        ShareBufferInternal* fresh = create(addSaturated(size, kSlack), name, line);
        release(holder);
        holder = fresh;
        return fresh != nullptr;
    }

    static void setval(ShareBufferInternal*& holder, const char* data, uint64_t len, const char* name, int line)
    {
        if (data == nullptr || len == 0) {
            return;
        }
        uint64_t need = addSaturated(len, 1);
        if (holder == nullptr || holder->capacity < need) {
            if (!alloc(holder, need, name, line)) {
                return;
            }
        }
        ::memcpy(holder->data(), data, static_cast<size_t>(len));
        holder->length = static_cast<uint32_t>(len);
        holder->offset = 0;
    }

    // The source may lie inside the holder's own block; the bytes appended
    // are those it held when the call began.
    static void append(ShareBufferInternal*& holder, const char* data, uint64_t len, const char* name, int line)
    {
        if (data == nullptr || len == 0) {
            return;
        }
        if (holder != nullptr && addSaturated(addSaturated(holder->length, len), 1) <= holder->room()) {
            ::memmove(holder->data() + holder->offset + holder->length, data, static_cast<size_t>(len));
            holder->length += static_cast<uint32_t>(len);
            return;
        }

        // The old block stays alive until its content (and possibly the
        // source) has been copied.
        ShareBufferInternal* old = share(holder);
        uint64_t oldLength = old != nullptr ? old->length : 0;
        if (alloc(holder, addSaturated(addSaturated(oldLength, len), 1), name, line)) {
            if (oldLength != 0) {
                ::memcpy(holder->data(), old->data() + old->offset, static_cast<size_t>(oldLength));
            }
            ::memcpy(holder->data() + oldLength, data, static_cast<size_t>(len));
            holder->length = static_cast<uint32_t>(oldLength + len);
        }
        release(old);
    }
};

SharedBuffer::SharedBuffer() : internal(nullptr) {}

SharedBuffer::SharedBuffer(const char* text) : internal(nullptr)
{
    if (text != nullptr) {
        ShareBufferInternal::setval(internal, text, ::strlen(text), "SharedBuffer", __LINE__);
    }
}

SharedBuffer::SharedBuffer(const void* data, unsigned long len) : internal(nullptr)
{
    ShareBufferInternal::setval(internal, static_cast<const char*>(data), len, "SharedBuffer", __LINE__);
}

SharedBuffer::SharedBuffer(const std::string& text) : internal(nullptr)
{
    ShareBufferInternal::setval(internal, text.data(), text.size(), "SharedBuffer", __LINE__);
}

SharedBuffer::SharedBuffer(const SharedBuffer& other) : internal(ShareBufferInternal::share(other.internal)) {}

SharedBuffer::~SharedBuffer()
{
    ShareBufferInternal::release(internal);
}

SharedBuffer& SharedBuffer::operator=(const SharedBuffer& other)
{
    ShareBufferInternal::assign(internal, other.internal);
    return *this;
}

const char* SharedBuffer::buf() const
{
    return internal != nullptr ? internal->data() + internal->offset : nullptr;
}

char* SharedBuffer::buf()
{
    return internal != nullptr ? internal->data() + internal->offset : nullptr;
}

unsigned long SharedBuffer::size() const
{
    return internal != nullptr ? internal->length : 0;
}

unsigned long SharedBuffer::capacity() const
{
    return internal != nullptr ? static_cast<uint32_t>(internal->capacity - internal->offset) : 0;
}

unsigned long SharedBuffer::offset() const
{
    return internal != nullptr ? internal->offset : 0;
}

bool SharedBuffer::unique() const
{
    // Acquire: a holder released on another thread is done with the bytes.
    return internal != nullptr && internal->references.load(std::memory_order_acquire) == 1;
}

bool SharedBuffer::empty() const
{
    return size() == 0;
}

void SharedBuffer::__resize(unsigned long size, const char* name, int line)
{
    if (internal != nullptr && internal->room() >= size) {
        internal->length = static_cast<uint32_t>(size);
        return;
    }

    ShareBufferInternal* old = ShareBufferInternal::share(internal);
    __reserve(size, name, line);
    if (old != nullptr && internal != nullptr && old->length != 0) {
        uint64_t keep = old->length;
        if (keep > internal->room()) {
            keep = internal->room();
        }
        ::memcpy(internal->data() + internal->offset, old->data() + old->offset, static_cast<size_t>(keep));
        internal->length = static_cast<uint32_t>(keep);
    }
    ShareBufferInternal::release(old);
    if (internal != nullptr && internal->room() >= size) {
        internal->length = static_cast<uint32_t>(size);
    }
}

char* SharedBuffer::__reserve(unsigned long size, const char* name, int line)
{
    if (!ShareBufferInternal::alloc(internal, addSaturated(size, 1), name, line)) {
        return nullptr;
    }
    return internal->data();
}

SharedBuffer& SharedBuffer::clear()
{
    ShareBufferInternal::release(internal);
    internal = nullptr;
    return *this;
}

SharedBuffer& SharedBuffer::__push_back(const char* data, int len, const char* name, int line)
{
    if (len > 0) {
        ShareBufferInternal::append(internal, data, static_cast<uint64_t>(len), name, line);
    }
    return *this;
}

SharedBuffer& SharedBuffer::setOffset(unsigned long newOffset)
{
    if (internal == nullptr || newOffset > internal->capacity) {
        return *this;
    }
    // The end of the content stays put; a start past that end leaves no
    // content rather than a wrapped length.
    uint64_t end = static_cast<uint64_t>(internal->offset) + internal->length;
    internal->length = newOffset <= end ? static_cast<uint32_t>(end - newOffset) : 0;
    internal->offset = static_cast<uint32_t>(newOffset);
    return *this;
}

std::string SharedBuffer::toStdString() const
{
    const char* data = buf();
    unsigned long len = size();
    if (data == nullptr || len == 0) {
        return std::string();
    }
    return std::string(data, len);
}

SharedBuffer::operator std::string() const
{
    return toStdString();
}

std::string SharedBuffer::toString(CharsetEncoding encoding) const
{
    switch (encoding) {
    case CharsetEncoding_UTF8:
        return StringEx::utf82string(toStdString());
    case CharsetEncoding_GBK:
        return StringEx::ansi2string(toStdString());
    default:
        return toStdString();
    }
}

bool SharedBuffer::operator==(const SharedBuffer& other) const
{
    unsigned long len = size();
    if (len != other.size()) {
        return false;
    }
    return len == 0 || ::memcmp(buf(), other.buf(), len) == 0;
}

bool SharedBuffer::operator!=(const SharedBuffer& other) const
{
    return !(*this == other);
}

SharedBuffer& SharedBuffer::__append(const void* data, unsigned long len, const char* name, int line)
{
    ShareBufferInternal::append(internal, static_cast<const char*>(data), len, name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(char c, const char* name, int line)
{
    ShareBufferInternal::append(internal, &c, 1, name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(const char* text, const char* name, int line)
{
    if (text != nullptr) {
        ShareBufferInternal::append(internal, text, ::strlen(text), name, line);
    }
    return *this;
}

SharedBuffer& SharedBuffer::__append(const std::string& text, const char* name, int line)
{
    ShareBufferInternal::append(internal, text.data(), text.size(), name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(const SharedBuffer& other, const char* name, int line)
{
    ShareBufferInternal::append(internal, other.buf(), other.size(), name, line);
    return *this;
}

}  // namespace Base
}  // namespace Public
