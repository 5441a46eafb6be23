#include "Base/NamedSemaphore.h"

#include <cerrno>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

namespace Public {
namespace Base {

namespace {

const int NamedLockMode = 0660;

union SemaphoreArgument {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Gets the set of key, creating it at value 1 when it does not exist yet;
// -1 when it cannot be had. Only the creator sets the value: setting it on
// every open would release a hold of another process.
int openSet(key_t key)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | NamedLockMode);
    if (id >= 0) {
        SemaphoreArgument argument;
        argument.val = 1;
        if (semctl(id, 0, SETVAL, argument) != 0) {
            semctl(id, 0, IPC_RMID);
            return -1;
        }
        return id;
    }
    if (errno != EEXIST) return -1;
    return semget(key, 1, 0);
}

int64_t monotonicNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

struct NamedSemaphore::NamedSemaphoreInternal {
    int id = -1;
};

NamedSemaphore::NamedSemaphore(const std::string& name) : internal(new NamedSemaphoreInternal)
{
    // Without a key there is no set of our own: every failed name would
    // otherwise share the one set of key -1.
    key_t key = ftok(name.c_str(), 1);
    if (key != static_cast<key_t>(-1)) internal->id = openSet(key);
}

NamedSemaphore::~NamedSemaphore()
{
    if (internal->id >= 0) semctl(internal->id, 0, IPC_RMID);
    delete internal;
}

int NamedSemaphore::pend()
{
    if (internal->id < 0) return -1;
    struct sembuf operation = {0, -1, SEM_UNDO};
    while (semop(internal->id, &operation, 1) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int NamedSemaphore::pend(unsigned int timeoutMs)
{
    if (internal->id < 0) return -1;
    unsigned int seconds = timeoutMs < 1000 ? 1 : timeoutMs / 1000;
    const int64_t deadline = monotonicNanoseconds() + static_cast<int64_t>(seconds) * 1000000000;
    struct sembuf operation = {0, -1, SEM_UNDO};
    for (;;) {
        // A signal restarts the wait with what is left of the limit.
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return -1;
        struct timespec limit = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (semtimedop(internal->id, &operation, 1, &limit) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int NamedSemaphore::post()
{
    if (internal->id < 0) return -1;
    struct sembuf operation = {0, 1, SEM_UNDO};
    return semop(internal->id, &operation, 1) == 0 ? 0 : -1;
}

}  // namespace Base
}  // namespace Public
