#ifndef __QKBASE_SHAREMEM_H__
#define __QKBASE_SHAREMEM_H__

#include "Base/Defs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// A named POSIX shared-memory object mapped into the process, so that
// processes on the host share the same bytes. It brings no lock: sharers
// coordinate by other means (a named inter-process mutex, for example).
// Names follow shm_open's rules (one leading "/" and no other "/").
//
// Failures are logged at ERROR level and leave the object without a
// mapping. Destroying an object that holds a mapping unmaps it and removes
// the name from the system, whether it made the object or opened it:
// mappings held elsewhere stay valid, but the name can no longer be opened.
//
// No lock: one thread uses an object at a time.
class BASE_API ShareMem {
public:
    // create true: makes the object name (an existing one is emptied) with
    // size bytes and maps them. create false: opens the existing object
    // name, grows it to size bytes when it is smaller (it is never shrunk,
    // since that would fault other mappers past the new end) and maps size
    // bytes, at address when given and possible.
    ShareMem(const std::string& name, uint64_t size, bool create, void* address = nullptr);
    virtual ~ShareMem();

    // A new object that holds a mapping, or an empty pointer.
    static std::shared_ptr<ShareMem> create(const std::string& name, uint64_t size);
    static std::shared_ptr<ShareMem> open(const std::string& name, uint64_t size,
                                          void* address = nullptr);

    // The mapping; null without one.
    void* getbuffer() const;
    // The mapping's length; 0 without one.
    uint64_t getSize() const;
    // The name; "" without a mapping.
    std::string getname() const;
    // Nothing to write back for shared memory; always true.
    bool sync(uint32_t offset, uint32_t length);

private:
    ShareMem(const ShareMem&) = delete;
    ShareMem& operator=(const ShareMem&) = delete;

    struct ShareMemInternal;
    ShareMemInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
