#ifndef __QKBASE_SQLITEEXTIO_H__
#define __QKBASE_SQLITEEXTIO_H__

// Opening an SQLite database through a table of file-access callbacks.

#include "Base/Defs.h"

#include <cstdint>

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_file sqlite3_file;

// File access for one database handle. Each callback answers an SQLite
// result code: 0 on success, 1 on failure; read also answers
// SQLITE_IOERR_SHORT_READ (522) for a read past the end, with the rest of the
// buffer zero-filled. open fills the file object SQLite allocated; the file
// callbacks find their file there.
struct sqlite3_extio_methods {
    int (*xDelete)(sqlite3_extio_methods* table, const char* path, int syncDir);
    // result: 1 when the file exists and allows flags (SQLite's access flags).
    int (*xAccess)(sqlite3_extio_methods* table, const char* path, int flags, int* result);
    int (*xOpen)(sqlite3_extio_methods* table, sqlite3_file* file, const char* path, int flags);
    int (*xClose)(sqlite3_file* file);
    int (*xSync)(sqlite3_file* file, int flags);
    int (*xFileSize)(sqlite3_file* file, int64_t* size);
    int (*xTruncate)(sqlite3_file* file, int64_t size);
    int (*xRead)(sqlite3_file* file, void* buffer, int amount, int64_t offset);
    int (*xWrite)(sqlite3_file* file, const void* buffer, int amount, int64_t offset);
};

// Opens path read-write (serialized), creating it when missing, through a file system made
// for this handle that hands SQLite's file requests to table. Like
// sqlite3_open_v2, *db is set also on failure (null only when out of memory)
// and must be closed by the caller. The file system is released once the
// handle is closed and its last file is closed. table must outlive the
// handle's statements.
extern "C" BASE_API int sqlite3_open_io(sqlite3_extio_methods* table, const char* path, sqlite3** db);

#endif
