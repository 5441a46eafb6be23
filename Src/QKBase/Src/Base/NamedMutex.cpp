#include "Base/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <semaphore.h>

namespace Public {
namespace Base {

namespace {

// Shared with the other users of the name, not with everyone.
const mode_t NamedLockMode = 0660;

}  // namespace

struct NamedMutex::NamedMutexInternal {
    sem_t* semaphore = nullptr;
};

NamedMutex::NamedMutex(const std::string& name) : internal(new NamedMutexInternal)
{
    sem_t* semaphore = sem_open(name.c_str(), O_CREAT, NamedLockMode, 1u);
    if (semaphore != SEM_FAILED) internal->semaphore = semaphore;
}

NamedMutex::~NamedMutex()
{
    // Closed, never unlinked: the next user of the name finds its value.
    if (internal->semaphore != nullptr) sem_close(internal->semaphore);
    delete internal;
}

bool NamedMutex::enter()
{
    if (internal->semaphore == nullptr) return false;
    while (sem_wait(internal->semaphore) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool NamedMutex::tryEnter()
{
    if (internal->semaphore == nullptr) return false;
    int result;
    do {
        result = sem_trywait(internal->semaphore);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool NamedMutex::leave()
{
    if (internal->semaphore == nullptr) return false;
    return sem_post(internal->semaphore) == 0;
}

}  // namespace Base
}  // namespace Public
