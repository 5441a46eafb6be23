/*
 * Creates or opens a named POSIX shared memory object and keeps it mapped for the life of a
 * ShareMem. The constructor goes through make or attach, which fill in address, size and name only
 * once the mapping stands, so a null address marks a failed object. The factories create and open
 * turn that mark into an empty pointer.
 */
#include "Base/ShareMem.h"

#include "Base/PrintLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Public {
namespace Base {

struct ShareMem::ShareMemInternal {
    void* address = nullptr;
    uint64_t size = 0;
    std::string name;

    bool make(const std::string& name, uint64_t size);
    bool attach(const std::string& name, uint64_t size, void* wish);
};

namespace {

// Failures are reported under a fixed source and function name, as the
// log lines of this class always were.
template <typename... Args>
void logFailure(const char* format, const Args&... args)
{
    std::vector<Value> values;
    processValues(values, args...);
    // __LINE__ expands here, so the failures share one line number and only the message text tells
    // them apart.
    printer(LOG_Level_ERROR, "ShareMem", "Internal", __LINE__, format, values);
}

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r may return a pointer to a fixed text and leave buffer unused, so its
    // return value is what gets copied.
    return std::string(::strerror_r(error, buffer, sizeof(buffer)));
}

void* mapShared(int fd, uint64_t size, void* wish)
{
    // Without MAP_FIXED, wish is only a hint: the kernel may choose another place, so the returned
    // address is the one to use. A size of 0 makes mmap fail.
    void* address = ::mmap(wish, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : address;
}

}  // namespace

bool ShareMem::ShareMemInternal::make(const std::string& shmName, uint64_t shmSize)
{
    // O_TRUNC empties an existing object of this name; ftruncate then extends it from zero length,
    // so the memory starts out as zeros.
    int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        logFailure("ShareMem Create Could not open file mapping:%s:%s \n", errorText(errno), shmName);
        return false;
    }
    void* mapped = nullptr;
    if (::ftruncate(fd, static_cast<off_t>(shmSize)) != 0) {
        logFailure("ShareMem Create Could set length(%s, %d)\n", shmName, shmSize);
    } else if ((mapped = mapShared(fd, shmSize, nullptr)) == nullptr) {
        logFailure("ShareMem Create Could set mmap(%s, %d)\n", shmName, shmSize);
    }
    ::close(fd);
    // The mapping does not depend on the descriptor, which is why fd is closed on success and
    // failure alike.
    if (mapped == nullptr) return false;
    address = mapped;
    size = shmSize;
    name = shmName;
    return true;
}

bool ShareMem::ShareMemInternal::attach(const std::string& shmName, uint64_t shmSize, void* wish)
{
    // There is no O_CREAT here, so opening a name that does not exist fails.
    int fd = ::shm_open(shmName.c_str(), O_RDWR, 0);
    if (fd < 0) {
        logFailure("ShareMem Open Could not open file mapping:%s:(%s, %d)\n", errorText(errno), shmName, shmSize);
        return false;
    }
    // Grow only: shrinking the object would make every other process that
    // maps it fault (SIGBUS) on the pages past the new end.
    bool sized = true;
    struct stat info;
    // An object of 4096 bytes opened with 8192 is grown to 8192; one of 8192 opened with 4096
    // keeps its length and is mapped in part.
    if (::fstat(fd, &info) != 0) {
        sized = false;
    } else if (static_cast<uint64_t>(info.st_size) < shmSize && ::ftruncate(fd, static_cast<off_t>(shmSize)) != 0) {
        sized = false;
    }
    void* mapped = nullptr;
    if (!sized) {
        logFailure("ShareMem Open Could set length(%s, %d)\n", shmName, shmSize);
    } else if ((mapped = mapShared(fd, shmSize, wish)) == nullptr) {
        logFailure("ShareMem Open Could set mmap:%s (%s, %d)\n", errorText(errno), shmName, shmSize);
    }
    ::close(fd);
    if (mapped == nullptr) return false;
    address = mapped;
    // This is the length mapped here, as munmap needs it; the object itself may be longer.
    size = shmSize;
    name = shmName;
    return true;
}

ShareMem::ShareMem(const std::string& name, uint64_t size, bool create, void* address)
    : internal(new ShareMemInternal)
{
    // The wished address counts only when opening. A failure shows afterwards as a null
    // getbuffer().
    if (create) {
        internal->make(name, size);
    } else {
        internal->attach(name, size, address);
    }
}

ShareMem::~ShareMem()
{
    // A failed object has nothing to undo. Unlinking removes only the name; processes that still
    // map the memory keep it until they unmap it.
    if (internal->address != nullptr) {
        ::munmap(internal->address, static_cast<size_t>(internal->size));
        ::shm_unlink(internal->name.c_str());
    }
    delete internal;
}

std::shared_ptr<ShareMem> ShareMem::create(const std::string& name, uint64_t size)
{
    std::shared_ptr<ShareMem> mem = std::make_shared<ShareMem>(name, size, true);
    // The failed object is destroyed on return, and its null address keeps the destructor from
    // unlinking the name.
    if (mem->getbuffer() == nullptr) return std::shared_ptr<ShareMem>();
    return mem;
}

std::shared_ptr<ShareMem> ShareMem::open(const std::string& name, uint64_t size, void* address)
{
    std::shared_ptr<ShareMem> mem = std::make_shared<ShareMem>(name, size, false, address);
    if (mem->getbuffer() == nullptr) return std::shared_ptr<ShareMem>();
    return mem;
}

void* ShareMem::getbuffer() const
{
    return internal->address;
}

uint64_t ShareMem::getSize() const
{
    return internal->size;
}

std::string ShareMem::getname() const
{
    return internal->name;
}

// Nothing needs flushing between processes, since MAP_SHARED mappings of one object use the same
// memory; both arguments are ignored.
bool ShareMem::sync(uint32_t, uint32_t)
{
    return true;
}

}  // namespace Base
}  // namespace Public
