#ifndef __QKBASE_SQLITEMEMORYTOTAL_H__
#define __QKBASE_SQLITEMEMORYTOTAL_H__

// Private: what the allocator hooks tell the rest of the SQL layer.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {

// Bytes SQLite holds through the hooks (two relaxed reads, no lock).
BASE_HIDDEN uint64_t sqliteMemoryTotal();
// False when SQLite refused the hooks (it was initialised before the library
// loaded).
BASE_HIDDEN bool sqliteMemoryHooksInstalled();

}  // namespace Base
}  // namespace Public

#endif
