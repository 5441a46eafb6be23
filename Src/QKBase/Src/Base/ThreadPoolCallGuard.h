#ifndef __QKBASE_THREADPOOLCALLGUARD_H__
#define __QKBASE_THREADPOOLCALLGUARD_H__

// Private: runs user callbacks on the library's worker threads. The library
// lives inside a host server process, so an exception escaping a task or a
// timer callback must never reach the thread's entry (std::terminate would
// take the whole host down): it is logged and the caller carries on.

#include "Base/Defs.h"

#include <cxxabi.h>

#include <exception>
#include <string>

namespace Public {
namespace Base {
namespace ThreadPoolCallGuard {

// Logs one escaped exception at ERROR. Never throws.
BASE_HIDDEN void reportEscapedException(const char* kind, const std::string& name, const char* what) noexcept;

// Calls call(); returns false when it threw.
template <typename F>
bool run(const char* kind, const std::string& name, F&& call)
{
    try {
        call();
        return true;
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds through here and must go on.
        throw;
    } catch (const std::exception& e) {
        reportEscapedException(kind, name, e.what());
    } catch (...) {
        reportEscapedException(kind, name, "unknown exception");
    }
    return false;
}

}  // namespace ThreadPoolCallGuard
}  // namespace Base
}  // namespace Public

#endif
