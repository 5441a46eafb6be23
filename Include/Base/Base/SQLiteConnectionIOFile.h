#ifndef __QKBASE_SQLITECONNECTIONIOFILE_H__
#define __QKBASE_SQLITECONNECTIONIOFILE_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"

#include <cstdint>

namespace Public {
namespace Base {

// One open file of an I/O-backed SQLite connection, implemented by the
// application. Called from whichever thread runs a statement on the
// connection, one call at a time; a failure is any ErrorInfo holding an error.
class BASE_API SQLiteConnectionIOFile {
public:
    virtual ~SQLiteConnectionIOFile() {}

    virtual ErrorInfo close() = 0;
    // Makes written data durable.
    virtual ErrorInfo sync() = 0;
    virtual ErrorInfo size(uint64_t& size) = 0;
    virtual ErrorInfo truncate(int64_t size) = 0;
    // Reads amount bytes at offset. The connection never asks for bytes past
    // the length size() reports.
    virtual ErrorInfo read(void* buffer, uint32_t amount, int64_t offset) = 0;
    // Writes amount bytes at offset, growing the file as needed.
    virtual ErrorInfo write(const void* buffer, uint32_t amount, int64_t offset) = 0;
};

}  // namespace Base
}  // namespace Public

#endif
