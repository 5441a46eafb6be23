// The callbacks of an I/O-backed connection: SQLite's file requests turned
// into calls of the application's SQLiteConnectionIO and its files.

#include "SQLiteConnectionInternal.h"
#include "SQLiteIoFile.h"

#include <cstring>

namespace Public {
namespace Base {

namespace {

// Returns a counted reference of its own, so the file object outlives the call that uses it. The
// cast works because the sqlite3_file is the first member of SQLiteIoFile.
std::shared_ptr<SQLiteConnectionIOFile> handleOf(sqlite3_file* file)
{
    return reinterpret_cast<SQLiteIoFile*>(file)->handle.getPtr();
}

// SQLite's open flags as the I/O object's mode bits.
uint32_t openModeOf(int flags)
{
    // Flags without a counterpart are dropped: READWRITE | CREATE | MAIN_DB becomes ReadWrite |
    // Create, and a read-only open gives 0.
    uint32_t mode = 0;
    if (flags & SQLITE_OPEN_READWRITE) mode |= SQLiteConnectionIO::OpenMode_ReadWrite;
    if (flags & SQLITE_OPEN_EXCLUSIVE) mode |= SQLiteConnectionIO::OpenMode_Exclusive;
    if (flags & SQLITE_OPEN_CREATE) mode |= SQLiteConnectionIO::OpenMode_Create;
    if (flags & SQLITE_OPEN_DELETEONCLOSE) mode |= SQLiteConnectionIO::OpenMode_DeleteOnClose;
    return mode;
}

int accessModeOf(int flags)
{
    // The access flags are separate values, not bits, so they are compared whole; anything but the
    // two listed counts as an existence check.
    switch (flags) {
        case SQLITE_ACCESS_READWRITE:
            return SQLiteConnectionIO::AccessMode_ReadWrite;
        case SQLITE_ACCESS_READ:
            return SQLiteConnectionIO::AccessMode_Read;
        default:
            return SQLiteConnectionIO::AccessMode_Exist;
    }
}

}  // namespace

sqlite3_extio_methods SQLiteConnection::SQLiteConnectionInternal::bridgeTable()
{
    // Filled by position, so the order must match the fields of sqlite3_extio_methods.
    return sqlite3_extio_methods{doExtDelete, doExtAccess,   doExtOpen, doExtClose, doExtSync,
                                 doExtFileSize, doExtTruncate, doExtRead, doExtWrite};
}

SQLiteConnection::SQLiteConnectionInternal* SQLiteConnection::SQLiteConnectionInternal::ownerOf(
    sqlite3_extio_methods* table)
{
    // Holds only while the table sits at the very start of the connection object, and only for the
    // original table: a copy, such as the file system's fileMethods, leads to no connection.
    return reinterpret_cast<SQLiteConnectionInternal*>(table);
}

int SQLiteConnection::SQLiteConnectionInternal::doExtDelete(sqlite3_extio_methods* table, const char* path, int)
{
    std::shared_ptr<SQLiteConnectionIO> io = ownerOf(table)->io.getPtr();
    if (!io || path == nullptr) return SQLITE_ERROR;
    // The I/O object's calls return true on failure, here and in the callbacks below.
    return io->remove(path) ? SQLITE_ERROR : SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtAccess(sqlite3_extio_methods* table, const char* path,
                                                           int flags, int* result)
{
    *result = 0;
    std::shared_ptr<SQLiteConnectionIO> io = ownerOf(table)->io.getPtr();
    // Without an I/O object the file is reported as absent, not as an error.
    if (!io || path == nullptr) return SQLITE_OK;
    *result = io->access(path, accessModeOf(flags)) ? 0 : 1;
    return SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtOpen(sqlite3_extio_methods* table, sqlite3_file* file,
                                                         const char* path, int flags)
{
    std::shared_ptr<SQLiteConnectionIO> io = ownerOf(table)->io.getPtr();
    // Nameless files are temporary: the connection keeps those in memory.
    if (!io || path == nullptr) return SQLITE_ERROR;
    // Unlike the other calls, open reports failure by an empty pointer.
    std::shared_ptr<SQLiteConnectionIOFile> handle = io->open(path, openModeOf(flags));
    if (!handle) return SQLITE_ERROR;
    // fsOpen has already constructed the SQLiteIoFile in SQLite's memory, so this assigns to a
    // live object.
    reinterpret_cast<SQLiteIoFile*>(file)->handle = handle;
    return SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtClose(sqlite3_file* file)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    if (!handle || handle->close()) return SQLITE_ERROR;
    // Reached only after a successful close; a second close then finds no handle and fails.
    reinterpret_cast<SQLiteIoFile*>(file)->handle = std::shared_ptr<SQLiteConnectionIOFile>();
    return SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtSync(sqlite3_file* file, int)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    // Reads as (!handle || sync failed) ? error : ok, so a missing handle is never called.
    return !handle || handle->sync() ? SQLITE_ERROR : SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtFileSize(sqlite3_file* file, int64_t* size)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    uint64_t length = 0;
    if (!handle || handle->size(length)) return SQLITE_ERROR;
    *size = static_cast<int64_t>(length);
    return SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtTruncate(sqlite3_file* file, int64_t size)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    return !handle || handle->truncate(size) ? SQLITE_ERROR : SQLITE_OK;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtRead(sqlite3_file* file, void* buffer, int amount,
                                                         int64_t offset)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    // Negative values must be turned away before the unsigned casts below, which would make them
    // huge.
    if (!handle || buffer == nullptr || amount < 0 || offset < 0) return SQLITE_ERROR;
    // SQLite reads past the end (a new database, a journal header) and
    // expects the missing part as zeros.
    uint64_t length = 0;
    if (handle->size(length)) return SQLITE_ERROR;
    const uint64_t start = static_cast<uint64_t>(offset);
    // The comparison keeps the unsigned subtraction from wrapping when the read starts past the
    // end.
    const uint64_t available = length > start ? length - start : 0;
    if (available >= static_cast<uint64_t>(amount)) {
        return handle->read(buffer, static_cast<uint32_t>(amount), offset) ? SQLITE_ERROR : SQLITE_OK;
    }
    if (available > 0 && handle->read(buffer, static_cast<uint32_t>(available), offset)) return SQLITE_ERROR;
    // With 10000 bytes in the file, a read of 4096 at 8192 gets 1808 bytes and 2288 zeros. Here
    // available is below amount, so the count cannot wrap.
    std::memset(static_cast<char*>(buffer) + available, 0, static_cast<size_t>(amount) - available);
    // ioResult passes this code through unchanged, whereas SQLITE_ERROR becomes SQLITE_IOERR_READ.
    return SQLITE_IOERR_SHORT_READ;
}

int SQLiteConnection::SQLiteConnectionInternal::doExtWrite(sqlite3_file* file, const void* buffer, int amount,
                                                          int64_t offset)
{
    std::shared_ptr<SQLiteConnectionIOFile> handle = handleOf(file);
    if (!handle || buffer == nullptr || amount < 0) return SQLITE_ERROR;
    return handle->write(buffer, static_cast<uint32_t>(amount), offset) ? SQLITE_ERROR : SQLITE_OK;
}

void closeHandle(sqlite3* db)
{
    if (db == nullptr) return;
    // Must come before the close: with unfinalized statements sqlite3_close_v2 keeps the
    // connection alive, and a later open or delete would call through a table whose owner may be
    // gone.
    detachIoTable(db);
    sqlite3_close_v2(db);
}

// False also stands for "could not tell": no open file behind the database, or a failed size
// request.
bool mainFileEmpty(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return false;
    }
    sqlite3_int64 size = 0;
    return file->pMethods->xFileSize(file, &size) == SQLITE_OK && size == 0;
}

}  // namespace Base
}  // namespace Public
