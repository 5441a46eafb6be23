#include "Base/SystemCall.h"

#include "Base/ProcessImpl.h"

namespace Public {
namespace Base {

int SystemCall(const std::string& command)
{
    return linux_system(command.c_str());
}

int linux_system(const char* command)
{
    if (command == nullptr) return 1;

    // The one child-process runner: vfork with the parent's signal handlers
    // reset in the child, then the shell as "sh -c command".
    ProcessImpl::StartOptions options;
    options.argumentZero = "sh";
    options.execFailureStatus = 127;
    ProcessImpl shell;
    if (!shell.start("/bin/sh", {"-c", command}, options)) return -1;
    return shell.collect();
}

}  // namespace Base
}  // namespace Public
