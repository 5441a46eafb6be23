#ifndef __QKBASE_IPINFO_H__
#define __QKBASE_IPINFO_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// One IPv4 address of an interface, all three as dotted text.
struct BASE_API IPInfo {
    std::string ip;
    std::string netmask;
    // Empty when there is no gateway.
    std::string gateway;
};

}  // namespace Base
}  // namespace Public

#endif
