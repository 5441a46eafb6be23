/*
 * Asks sysconf for the number of online processors and reports at least 1, even when the query
 * fails.
 */
#include "Base/CPU.h"

#include <unistd.h>

namespace Public {
namespace Base {

bool CPU::getCpuCount(unsigned int& count, unsigned int& /*second*/)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned int>(online) : 1;
    return true;
}

bool CPU::limit(unsigned int /*value*/)
{
    return false;
}

}  // namespace Base
}  // namespace Public
