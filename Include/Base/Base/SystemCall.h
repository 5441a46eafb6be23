#ifndef __QKBASE_SYSTEMCALL_H__
#define __QKBASE_SYSTEMCALL_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// Runs one command line with "/bin/sh -c" and waits for it. The whole text
// is interpreted by the shell: never build it from outside input; pass such
// values to a child process as an argument vector instead.
//
// Returns the raw wait status (see WIFEXITED/WEXITSTATUS), -1 when no child
// could be started or waiting for it failed.
BASE_API int SystemCall(const std::string& command);

// The same on a zero-terminated text; a null command gives 1 and runs
// nothing.
BASE_API int linux_system(const char* command);

}  // namespace Base
}  // namespace Public

#endif
