#include "Base/SharedBuffer.h"
#include "Base/StringEx.h"
#include "Base/SharedBufferRegistry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Public {
namespace Base {

std::mutex gMemMutex;
uint64_t gMemSize = 0;
uint64_t gMemCount = 0;

std::map<std::string, uint64_t>& sharedBufferAllocInfo()
{
    static std::map<std::string, uint64_t>* gMemAllocInfo = new std::map<std::string, uint64_t>();
    return *gMemAllocInfo;
}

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

}  // namespace

SharedBufferRegistrySnapshot sharedBufferRegistrySnapshot()
{
    SharedBufferRegistrySnapshot snapshot;
    std::lock_guard<std::mutex> lock(gMemMutex);
    snapshot.size = gMemSize;
    snapshot.count = gMemCount;
    snapshot.perTag = sharedBufferAllocInfo();
    return snapshot;
}

SharedBufferMalloc setSharedBufferMalloc(SharedBufferMalloc allocator)
{
    return gBlockMalloc.exchange(allocator, std::memory_order_acq_rel);
}

struct SharedBuffer::ShareBufferObject {
    char* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    std::string flag;

    // A block of n bytes charged to (name, line). A block that cannot be
    // described in 32 bits is refused like a failed malloc.
    ShareBufferObject(uint64_t n, const char* name, int line)
    {
        if (n != 0 && n <= kMaxBlock) {
            data = static_cast<char*>(allocateBlock(static_cast<size_t>(n)));
        }
        if (data != nullptr) {
            capacity = static_cast<uint32_t>(n);
            flag = std::string(name != nullptr ? name : "") + "_" + std::to_string(line);

            std::lock_guard<std::mutex> lock(gMemMutex);
            gMemSize += capacity;
            sharedBufferAllocInfo()[flag] += capacity;
            sharedBufferAllocatedHook(capacity, __FILE__);
        }
        std::lock_guard<std::mutex> lock(gMemMutex);
        ++gMemCount;
    }

    ~ShareBufferObject()
    {
        if (data != nullptr) {
            ::free(data);
        }
        {
            std::lock_guard<std::mutex> lock(gMemMutex);
            gMemSize -= capacity;
            std::map<std::string, uint64_t>& info = sharedBufferAllocInfo();
            std::map<std::string, uint64_t>::iterator it = info.find(flag);
            if (it != info.end()) {
                it->second -= capacity;
                if (it->second == 0) {
                    info.erase(it);
                }
            }
        }
        std::lock_guard<std::mutex> lock(gMemMutex);
        --gMemCount;
    }

    ShareBufferObject(const ShareBufferObject&) = delete;
    ShareBufferObject& operator=(const ShareBufferObject&) = delete;

    uint64_t room() const { return capacity - offset; }
};

struct SharedBuffer::ShareBufferInternal {
    // Null when the buffer has no storage. A held object always has a block:
    // a failed allocation leaves the buffer without storage instead.
    std::shared_ptr<ShareBufferObject> object;

    // Moves this holder to a new block of size + 100 bytes; on failure the
    // holder is left without storage. Other holders are never affected.
    bool alloc(uint64_t size, const char* name, int line)
    {
        std::shared_ptr<ShareBufferObject> fresh =
            std::make_shared<ShareBufferObject>(addSaturated(size, kSlack), name, line);
        if (fresh->data == nullptr) {
            object.reset();
            return false;
        }
        object = std::move(fresh);
        return true;
    }

    void setval(const char* data, uint64_t len, const char* name, int line)
    {
        if (data == nullptr || len == 0) {
            return;
        }
        uint64_t need = addSaturated(len, 1);
        if (!object || object->capacity < need) {
            if (!alloc(need, name, line)) {
                return;
            }
        }
        ::memcpy(object->data, data, static_cast<size_t>(len));
        object->length = static_cast<uint32_t>(len);
        object->offset = 0;
    }

    // The source may lie inside this holder's own block; the bytes appended
    // are those it held when the call began.
    void append(const char* data, uint64_t len, const char* name, int line)
    {
        if (data == nullptr || len == 0) {
            return;
        }
        if (object && object->data != nullptr &&
            addSaturated(addSaturated(object->length, len), 1) <= object->room()) {
            ::memmove(object->data + object->offset + object->length, data, static_cast<size_t>(len));
            object->length += static_cast<uint32_t>(len);
            return;
        }

        // The old object stays alive until its content (and possibly the
        // source) has been copied.
        std::shared_ptr<ShareBufferObject> old = object;
        uint64_t oldLength = (old && old->data != nullptr) ? old->length : 0;
        if (!alloc(addSaturated(addSaturated(oldLength, len), 1), name, line)) {
            return;
        }
        if (oldLength != 0) {
            ::memcpy(object->data, old->data + old->offset, static_cast<size_t>(oldLength));
        }
        ::memcpy(object->data + oldLength, data, static_cast<size_t>(len));
        object->length = static_cast<uint32_t>(oldLength + len);
    }
};

SharedBuffer::SharedBuffer() : internal(new ShareBufferInternal()) {}

SharedBuffer::SharedBuffer(const char* text) : internal(new ShareBufferInternal())
{
    if (text != nullptr) {
        internal->setval(text, ::strlen(text), "SharedBuffer", __LINE__);
    }
}

SharedBuffer::SharedBuffer(const void* data, unsigned long len) : internal(new ShareBufferInternal())
{
    internal->setval(static_cast<const char*>(data), len, "SharedBuffer", __LINE__);
}

SharedBuffer::SharedBuffer(const std::string& text) : internal(new ShareBufferInternal())
{
    internal->setval(text.data(), text.size(), "SharedBuffer", __LINE__);
}

SharedBuffer::SharedBuffer(const SharedBuffer& other) : internal(new ShareBufferInternal())
{
    internal->object = other.internal->object;
}

SharedBuffer::~SharedBuffer()
{
    delete internal;
}

SharedBuffer& SharedBuffer::operator=(const SharedBuffer& other)
{
    if (this != &other) {
        internal->object = other.internal->object;
    }
    return *this;
}

const char* SharedBuffer::buf() const
{
    const ShareBufferObject* object = internal->object.get();
    return (object != nullptr && object->data != nullptr) ? object->data + object->offset : nullptr;
}

char* SharedBuffer::buf()
{
    ShareBufferObject* object = internal->object.get();
    return (object != nullptr && object->data != nullptr) ? object->data + object->offset : nullptr;
}

unsigned long SharedBuffer::size() const
{
    return internal->object ? internal->object->length : 0;
}

unsigned long SharedBuffer::capacity() const
{
    return internal->object ? static_cast<uint32_t>(internal->object->capacity - internal->object->offset) : 0;
}

unsigned long SharedBuffer::offset() const
{
    return internal->object ? internal->object->offset : 0;
}

bool SharedBuffer::empty() const
{
    return size() == 0;
}

void SharedBuffer::__resize(unsigned long size, const char* name, int line)
{
    std::shared_ptr<ShareBufferObject>& object = internal->object;
    if (object && object->data != nullptr && object->room() >= size) {
        object->length = static_cast<uint32_t>(size);
        return;
    }

    std::shared_ptr<ShareBufferObject> old = object;
    __reserve(size, name, line);
    if (old && old->data != nullptr && object && object != old && object->data != nullptr && old->length != 0) {
        uint64_t keep = old->length;
        if (keep > object->room()) {
            keep = object->room();
        }
        ::memcpy(object->data + object->offset, old->data + old->offset, static_cast<size_t>(keep));
        object->length = static_cast<uint32_t>(keep);
    }
    old.reset();
    if (object && object->data != nullptr && object->room() >= size) {
        object->length = static_cast<uint32_t>(size);
    }
}

char* SharedBuffer::__reserve(unsigned long size, const char* name, int line)
{
    if (!internal->alloc(addSaturated(size, 1), name, line)) {
        return nullptr;
    }
    return internal->object->data;
}

SharedBuffer& SharedBuffer::clear()
{
    internal->object.reset();
    return *this;
}

SharedBuffer& SharedBuffer::__push_back(const char* data, int len, const char* name, int line)
{
    if (len > 0) {
        internal->append(data, static_cast<uint64_t>(len), name, line);
    }
    return *this;
}

SharedBuffer& SharedBuffer::setOffset(unsigned long newOffset)
{
    ShareBufferObject* object = internal->object.get();
    if (object == nullptr || newOffset > object->capacity) {
        return *this;
    }
    // The end of the content stays put; a start past that end leaves no
    // content rather than a wrapped length.
    uint64_t end = static_cast<uint64_t>(object->offset) + object->length;
    object->length = newOffset <= end ? static_cast<uint32_t>(end - newOffset) : 0;
    object->offset = static_cast<uint32_t>(newOffset);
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
    internal->append(static_cast<const char*>(data), len, name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(char c, const char* name, int line)
{
    internal->append(&c, 1, name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(const char* text, const char* name, int line)
{
    if (text != nullptr) {
        internal->append(text, ::strlen(text), name, line);
    }
    return *this;
}

SharedBuffer& SharedBuffer::__append(const std::string& text, const char* name, int line)
{
    internal->append(text.data(), text.size(), name, line);
    return *this;
}

SharedBuffer& SharedBuffer::__append(const SharedBuffer& other, const char* name, int line)
{
    internal->append(other.buf(), other.size(), name, line);
    return *this;
}

}  // namespace Base
}  // namespace Public
