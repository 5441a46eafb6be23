#ifndef __QKBASE_SQLITECONNECTIONIO_H__
#define __QKBASE_SQLITECONNECTIONIO_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/SQLiteConnectionIOFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// Storage of an I/O-backed SQLite connection, implemented by the application:
// SQLite reaches the database file and its journals only through it. Paths
// are the UTF-8 names SQLite uses: the connection's name, and that name with
// "-journal" appended. Locking is not offered: one database must be open
// through one connection at a time.
class BASE_API SQLiteConnectionIO {
public:
    // Bits of open's mode.
    enum OpenMode {
        OpenMode_ReadWrite = 0x2,         // absent: read only
        OpenMode_Exclusive = 0x10,        // fail when the file exists
        OpenMode_Create = 0x1000,         // create a missing file
        OpenMode_DeleteOnClose = 0x100000,
    };
    // access's modes.
    enum AccessMode {
        AccessMode_Exist = 0,
        AccessMode_Read = 4,
        AccessMode_ReadWrite = 6,
    };

    virtual ~SQLiteConnectionIO() {}

    virtual ErrorInfo remove(const std::string& path) = 0;
    // Success when the file exists and allows mode.
    virtual ErrorInfo access(const std::string& path, int mode) = 0;
    // Empty when the file cannot be opened. An existing file opens with its
    // content.
    virtual std::shared_ptr<SQLiteConnectionIOFile> open(const std::string& path, uint32_t mode) = 0;
};

}  // namespace Base
}  // namespace Public

#endif
