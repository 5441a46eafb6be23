#ifndef __QKBASE_SHAREDBUFFER_H__
#define __QKBASE_SHAREDBUFFER_H__

#include "Base/Defs.h"
#include "Base/CharsetEncoding.h"

#include <string>

// The byte-container interface that SharedBuffer implements.
class BASE_API ByteBuffer {
public:
    virtual ~ByteBuffer() {}

    virtual const char* buf() const = 0;
    virtual char* buf() = 0;
    virtual unsigned long size() const = 0;
    virtual unsigned long capacity() const = 0;
    virtual void __resize(unsigned long size, const char* name, int line) = 0;
    virtual char* __reserve(unsigned long size, const char* name, int line) = 0;
    virtual ByteBuffer& clear() = 0;
    virtual bool empty() const = 0;
    virtual ByteBuffer& __push_back(const char* data, int len, const char* name, int line) = 0;
};

namespace Public {
namespace Base {

// A reference-counted byte buffer. Copies share one storage object that
// holds the bytes, the content length and a read offset, so an append or a
// resize that fits in place, or a moved offset, is seen by every copy. A
// copy gets storage of its own only through reserve, a resize or append
// that needs a larger block, clear, assignment or a failed allocation.
//
// Operations that allocate end with a call-site tag (the caller's function
// name and line, e.g. __FUNCTION__, __LINE__); live storage is accounted to
// that tag. Sizes are 32-bit: a buffer holds less than 4 GiB.
//
// Only the reference counting is thread-safe; changing a storage object
// while another thread uses a holder of it needs outside locking.
class BASE_API SharedBuffer : public ByteBuffer {
public:
    SharedBuffer();
    SharedBuffer(const char* text);
    SharedBuffer(const void* data, unsigned long len);
    SharedBuffer(const std::string& text);
    SharedBuffer(const SharedBuffer& other);
    virtual ~SharedBuffer();

    SharedBuffer& operator=(const SharedBuffer& other);

    // First content byte; null without storage.
    virtual const char* buf() const;
    virtual char* buf();
    virtual unsigned long size() const;
    // Room from the first content byte to the end of the block.
    virtual unsigned long capacity() const;

    // Sets the content length, keeping the content; grows into a new block
    // when the room is too small (bytes past the old length are not cleared).
    virtual void __resize(unsigned long size, const char* name, int line);
    // Replaces the storage by a new empty block of size + 101 bytes and
    // returns its start (null on failure). The old content is not kept.
    virtual char* __reserve(unsigned long size, const char* name, int line);
    // Drops this holder's reference; other holders keep the storage.
    virtual SharedBuffer& clear();
    virtual bool empty() const;
    virtual SharedBuffer& __push_back(const char* data, int len, const char* name, int line);

    unsigned long offset() const;
    // This holder is the storage's only one (false without storage): its
    // bytes may be rewritten without another holder seeing it.
    bool unique() const;
    // Moves the start of the content inside the block, keeping its end.
    SharedBuffer& setOffset(unsigned long offset);

    std::string toStdString() const;
    operator std::string() const;
    // The content in the library's internal text form (UTF-8).
    std::string toString(CharsetEncoding encoding = CharsetEncoding_Default) const;

    bool operator==(const SharedBuffer& other) const;
    bool operator!=(const SharedBuffer& other) const;

    SharedBuffer& __append(const void* data, unsigned long len, const char* name, int line);
    SharedBuffer& __append(char c, const char* name, int line);
    SharedBuffer& __append(const char* text, const char* name, int line);
    SharedBuffer& __append(const std::string& text, const char* name, int line);
    SharedBuffer& __append(const SharedBuffer& other, const char* name, int line);

private:
    struct ShareBufferObject;
    struct ShareBufferInternal;
    ShareBufferInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
