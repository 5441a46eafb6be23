#ifndef __QKBASE_NETLINKIFADDRS_H__
#define __QKBASE_NETLINKIFADDRS_H__

// Private: the library's own interface enumeration over a netlink route
// socket. The exported getifaddrs/freeifaddrs forward here; the library
// calls these names directly so that it never depends on which getifaddrs
// the dynamic linker picked for the process.

#include "Base/Defs.h"

#include <cstddef>

struct ifaddrs;

namespace Public {
namespace Base {
namespace Netlink {

// 0 and the chain in *out (null when empty); -1 on failure or null out.
int getIfaddrs(struct ifaddrs** out);
void freeIfaddrs(struct ifaddrs* list);

// Test seam: the receive buffer a reply starts with (4096 bytes); 0
// restores it. A small one makes every reply datagram outgrow it.
BASE_API void setFirstBufferSize(size_t bytes);

}  // namespace Netlink
}  // namespace Base
}  // namespace Public

#endif
