#ifndef __QKBASE_SQLITEIOFILE_H__
#define __QKBASE_SQLITEIOFILE_H__

// Private: the file object SQLite allocates for each file it opens through
// sqlite3_open_io, shared by the file system and the connection's callbacks.

#include "Base/SQLiteConnectionIOFile.h"
#include "Base/SQLiteExtIO.h"
#include "Base/SafeSharedPtr.h"

#include <sqlite3.h>

namespace Public {
namespace Base {

struct SQLiteIoFileSystem;

struct SQLiteIoFile {
    sqlite3_file base;
    // Set by a successful open, emptied by a successful close.
    SafeSharedPtr<SQLiteConnectionIOFile> handle;
    SQLiteIoFileSystem* fileSystem = nullptr;
};

// Before a handle opened by sqlite3_open_io is closed by the owner of its
// callback table: statements that outlive the close can no longer reach the
// table (files they still hold stay usable). Does nothing for other handles.
BASE_HIDDEN void detachIoTable(sqlite3* db);

}  // namespace Base
}  // namespace Public

#endif
