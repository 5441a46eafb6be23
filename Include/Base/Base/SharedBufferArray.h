#ifndef __QKBASE_SHAREDBUFFERARRAY_H__
#define __QKBASE_SHAREDBUFFERARRAY_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

#include <string>

// Random access to a byte stream held in pieces.
class BASE_API ByteBufferArray {
public:
    virtual ~ByteBufferArray() {}

    virtual unsigned long read(unsigned long pos, void* dst, unsigned long len) const = 0;
    virtual bool getAddr(unsigned long pos, unsigned long len, void*& addr, unsigned long& count) const = 0;
};

namespace Public {
namespace Base {

// An ordered list of SharedBuffers read, searched and consumed as one byte
// stream, without joining the pieces. Positions count from the first
// content byte of the first piece; the value with all bits set (-1) means
// "no position". Every operation holds the array's own mutex; the listed
// buffers share their storage with whoever else holds them, so bytes
// consumed through erase() disappear for those holders too.
class BASE_API SharedBufferArray : public ByteBufferArray {
public:
    SharedBufferArray();
    SharedBufferArray(const SharedBufferArray& other);
    virtual ~SharedBufferArray();

    SharedBufferArray& operator=(const SharedBufferArray& other);

    // Adds a copy of buffer at the end; empty buffers are listed as well.
    void append(const SharedBuffer& buffer);
    unsigned long size() const;

    // Copies up to len bytes from pos; returns the number copied.
    virtual unsigned long read(unsigned long pos, void* dst, unsigned long len) const;
    SharedBuffer read(unsigned long pos, unsigned long len);

    // The contiguous piece of the stream at pos, at most len bytes. The
    // address is valid while that piece stays listed and keeps its storage.
    virtual bool getAddr(unsigned long pos, unsigned long len, void*& addr, unsigned long& count) const;

    // Consumes count bytes from the front.
    void erase(unsigned long count);
    void clear();

    std::string toString() const;

    // 0 when the stream at pos holds the len bytes of data; 1 for bad
    // arguments or pos past the end, -1 when the stream ends inside data.
    int memcmp(unsigned long pos, const char* data, unsigned long len) const;
    int memcasecmp(unsigned long pos, const char* data, unsigned long len) const;

    // Offset from pos of the first occurrence of the pattern at or after
    // pos; -1 when there is none.
    unsigned long indexOf(unsigned long pos, const char* data, unsigned long len) const;
    unsigned long indexOf(unsigned long pos, const std::string& pattern) const;
    unsigned long indexOfByCase(unsigned long pos, const char* data, unsigned long len) const;
    unsigned long indexOfByCase(unsigned long pos, const std::string& pattern) const;

    // A buffer to write into at the end of the stream: the last piece when
    // it has more than need bytes of room, else a new piece reserved for
    // size bytes. Writing at buf() + size() and resizing within the room
    // makes the bytes part of the stream.
    SharedBuffer __alloc(unsigned long need, unsigned long size, const char* name, int line);

private:
    struct SharedBufferArrayInternal;
    SharedBufferArrayInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
