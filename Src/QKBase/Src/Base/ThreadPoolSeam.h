#ifndef __QKBASE_THREADPOOLSEAM_H__
#define __QKBASE_THREADPOOLSEAM_H__

// Private: hooks that let tests drive the thread pool's clock and thread
// start-up and look at its state without waiting for real minutes.
// Passing nullptr restores the real behaviour.

#include "Base/Defs.h"
#include "Base/ThreadPool.h"

#include <cstddef>
#include <cstdint>

namespace Public {
namespace Base {
namespace ThreadPoolSeam {

// Millisecond clock of the worker stamps and the retirement pass; by default
// Time::getCurrentMilliSecond.
typedef uint64_t (*Clock)();
BASE_API void setClock(Clock clock);

// Consulted before a new worker's thread is started; false makes that start
// fail as if the system could not create the thread.
typedef bool (*StartGate)();
BASE_API void setStartGate(StartGate gate);

// Live workers of a pool, and how many of them are idle.
BASE_API size_t workerCount(const ThreadPool& pool);
BASE_API size_t idleWorkerCount(const ThreadPool& pool);

// Whether the shared maintenance timer "ThreadPool" exists now.
BASE_API bool maintenanceTimerAlive();

}  // namespace ThreadPoolSeam
}  // namespace Base
}  // namespace Public

#endif
