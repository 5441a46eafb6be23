#ifndef __QKBASE_SQLITECONNECTIONERROR_H__
#define __QKBASE_SQLITECONNECTIONERROR_H__

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {

// Out-parameter of the SQL layer: 0, the SQLite result code of the failing
// call, or 1 for a failure of the layer's own.
struct BASE_API SQLiteConnectionError {
    int32_t code = 0;
};

}  // namespace Base
}  // namespace Public

#endif
