#ifndef __QKBASE_SQLDB_RECORDSET_H__
#define __QKBASE_SQLDB_RECORDSET_H__

#include "Base/Defs.h"
#include "Base/SQLiteConnectionError.h"
#include "Base/SqlDB_Row.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace Base {

// The rows of one query, read in order.
class BASE_API SqlDB_Recordset {
public:
    virtual ~SqlDB_Recordset();
    // The next row, or null when there is none (or the database stayed busy
    // for timeoutMs). A row is valid until the next call.
    virtual std::shared_ptr<SqlDB_Row> getRow(uint64_t timeoutMs, SQLiteConnectionError* error = nullptr) = 0;
};

}  // namespace Base
}  // namespace Public

#endif
