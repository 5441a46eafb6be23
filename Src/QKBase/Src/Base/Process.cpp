#include "Base/Process.h"

#include <unistd.h>

namespace Public {
namespace Base {

int Process::getProcessId()
{
    return static_cast<int>(::getpid());
}

}  // namespace Base
}  // namespace Public
