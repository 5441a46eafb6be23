// The per-handle SQLite file system behind sqlite3_open_io: file requests go
// to a callback table, the rest to the default file system.

#include "Base/SQLiteExtIO.h"
#include "SQLiteIoFile.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace Public {
namespace Base {

struct SQLiteIoFileSystem {
    sqlite3_vfs vfs;  // first: SQLite hands this address back
    // Null once the owner of the table let go of it (detachIoTable).
    std::atomic<sqlite3_extio_methods*> table{nullptr};
    // The file callbacks, copied: open files stay usable without the table.
    sqlite3_extio_methods fileMethods;
    sqlite3_vfs* parent = nullptr;
    std::string name;
    // The opening call plus every open file; the last one out frees it.
    std::atomic<int> users{1};

    void release()
    {
        if (users.fetch_sub(1) == 1) delete this;
    }
};

namespace {

std::atomic<uint64_t> sFileSystemCount{0};

SQLiteIoFileSystem* fileSystemOf(sqlite3_vfs* vfs)
{
    return reinterpret_cast<SQLiteIoFileSystem*>(vfs);
}

SQLiteIoFile* ioFileOf(sqlite3_file* file)
{
    return reinterpret_cast<SQLiteIoFile*>(file);
}

// A failed callback becomes the I/O error SQLite expects of that operation,
// so the pager treats the file as suspect and rolls back from its journal.
int ioResult(int rc, int ioError)
{
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) return rc;
    return ioError;
}

int ioClose(sqlite3_file* file)
{
    SQLiteIoFile* io = ioFileOf(file);
    SQLiteIoFileSystem* fileSystem = io->fileSystem;
    const int rc = fileSystem->fileMethods.xClose(file);
    io->~SQLiteIoFile();
    file->pMethods = nullptr;
    fileSystem->release();
    return ioResult(rc, SQLITE_IOERR_CLOSE);
}

int ioRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return ioResult(ioFileOf(file)->fileSystem->fileMethods.xRead(file, buffer, amount, offset), SQLITE_IOERR_READ);
}

int ioWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    return ioResult(ioFileOf(file)->fileSystem->fileMethods.xWrite(file, buffer, amount, offset),
                    SQLITE_IOERR_WRITE);
}

int ioTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return ioResult(ioFileOf(file)->fileSystem->fileMethods.xTruncate(file, size), SQLITE_IOERR_TRUNCATE);
}

int ioSync(sqlite3_file* file, int flags)
{
    return ioResult(ioFileOf(file)->fileSystem->fileMethods.xSync(file, flags), SQLITE_IOERR_FSYNC);
}

int ioFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    int64_t out = 0;
    const int rc = ioFileOf(file)->fileSystem->fileMethods.xFileSize(file, &out);
    if (rc == SQLITE_OK) *size = out;
    return ioResult(rc, SQLITE_IOERR_FSTAT);
}

// One handle per database and no other process: locks are not needed.
int ioLock(sqlite3_file*, int)
{
    return SQLITE_OK;
}

int ioCheckReservedLock(sqlite3_file*, int* reserved)
{
    *reserved = 0;
    return SQLITE_OK;
}

int ioFileControl(sqlite3_file*, int, void*)
{
    return SQLITE_NOTFOUND;
}

int ioSectorSize(sqlite3_file*)
{
    return 4096;
}

int ioDeviceCharacteristics(sqlite3_file*)
{
    return 0;
}

// Version 1: no shared memory, so SQLite keeps to rollback journals.
const sqlite3_io_methods kIoMethods = {
    1,       ioClose, ioRead,  ioWrite,  ioTruncate, ioSync,  ioFileSize, ioLock, ioLock, ioCheckReservedLock,
    ioFileControl, ioSectorSize, ioDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int fsOpen(sqlite3_vfs* vfs, const char* path, sqlite3_file* file, int flags, int* outFlags)
{
    SQLiteIoFileSystem* fileSystem = fileSystemOf(vfs);
    file->pMethods = nullptr;
    sqlite3_extio_methods* table = fileSystem->table.load();
    if (table == nullptr) return SQLITE_ERROR;
    SQLiteIoFile* io = new (file) SQLiteIoFile();
    io->fileSystem = fileSystem;
    if (table->xOpen(table, file, path, flags) != SQLITE_OK) {
        io->~SQLiteIoFile();
        file->pMethods = nullptr;
        return SQLITE_ERROR;
    }
    ++fileSystem->users;
    file->pMethods = &kIoMethods;
    if (outFlags) *outFlags = flags;
    return SQLITE_OK;
}

int fsDelete(sqlite3_vfs* vfs, const char* path, int syncDir)
{
    sqlite3_extio_methods* table = fileSystemOf(vfs)->table.load();
    if (table == nullptr) return SQLITE_IOERR_DELETE;
    return ioResult(table->xDelete(table, path, syncDir), SQLITE_IOERR_DELETE);
}

int fsAccess(sqlite3_vfs* vfs, const char* path, int flags, int* result)
{
    *result = 0;
    sqlite3_extio_methods* table = fileSystemOf(vfs)->table.load();
    if (table == nullptr) return SQLITE_OK;
    return ioResult(table->xAccess(table, path, flags, result), SQLITE_IOERR_ACCESS);
}

// Names stay as SQLite got them: they are the application's paths.
int fsFullPathname(sqlite3_vfs*, const char* path, int size, char* out)
{
    const size_t length = std::strlen(path);
    if (length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, path, length + 1);
    return SQLITE_OK;
}

void* fsDlOpen(sqlite3_vfs* vfs, const char* path)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xDlOpen(parent, path);
}

void fsDlError(sqlite3_vfs* vfs, int size, char* message)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    parent->xDlError(parent, size, message);
}

void (*fsDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xDlSym(parent, library, symbol);
}

void fsDlClose(sqlite3_vfs* vfs, void* library)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    parent->xDlClose(parent, library);
}

int fsRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xRandomness(parent, size, out);
}

int fsSleep(sqlite3_vfs* vfs, int microseconds)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xSleep(parent, microseconds);
}

int fsCurrentTime(sqlite3_vfs* vfs, double* now)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xCurrentTime(parent, now);
}

int fsGetLastError(sqlite3_vfs* vfs, int size, char* message)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    return parent->xGetLastError ? parent->xGetLastError(parent, size, message) : 0;
}

int fsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    sqlite3_vfs* parent = fileSystemOf(vfs)->parent;
    if (parent->iVersion >= 2 && parent->xCurrentTimeInt64) return parent->xCurrentTimeInt64(parent, now);
    double days = 0;
    const int rc = parent->xCurrentTime(parent, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

}  // namespace

}  // namespace Base
}  // namespace Public

using Public::Base::SQLiteIoFile;
using Public::Base::SQLiteIoFileSystem;

extern "C" int sqlite3_open_io(sqlite3_extio_methods* table, const char* path, sqlite3** db)
{
    using namespace Public::Base;
    if (db == nullptr) return SQLITE_MISUSE;
    *db = nullptr;
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) return rc;
    if (table == nullptr || path == nullptr) return SQLITE_MISUSE;
    sqlite3_vfs* parent = sqlite3_vfs_find(nullptr);
    if (parent == nullptr) return SQLITE_ERROR;

    SQLiteIoFileSystem* fileSystem = new (std::nothrow) SQLiteIoFileSystem();
    if (fileSystem == nullptr) return SQLITE_NOMEM;
    fileSystem->table = table;
    fileSystem->fileMethods = *table;
    fileSystem->parent = parent;
    fileSystem->name = "qkbase-io-" + std::to_string(++sFileSystemCount);
    sqlite3_vfs& vfs = fileSystem->vfs;
    std::memset(&vfs, 0, sizeof(vfs));
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(SQLiteIoFile));
    vfs.mxPathname = parent->mxPathname;
    vfs.zName = fileSystem->name.c_str();
    vfs.pAppData = table;
    vfs.xOpen = fsOpen;
    vfs.xDelete = fsDelete;
    vfs.xAccess = fsAccess;
    vfs.xFullPathname = fsFullPathname;
    vfs.xDlOpen = fsDlOpen;
    vfs.xDlError = fsDlError;
    vfs.xDlSym = fsDlSym;
    vfs.xDlClose = fsDlClose;
    vfs.xRandomness = fsRandomness;
    vfs.xSleep = fsSleep;
    vfs.xCurrentTime = fsCurrentTime;
    vfs.xGetLastError = fsGetLastError;
    vfs.xCurrentTimeInt64 = fsCurrentTimeInt64;

    // Registered only while the handle is opened: the handle keeps the
    // address, and the open files keep the file system alive.
    rc = sqlite3_vfs_register(&vfs, 0);
    if (rc != SQLITE_OK) {
        fileSystem->release();
        return rc;
    }
    // Serialized like every other handle of the layer: a connection's queries
    // may run on several threads at once.
    rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs.zName);
    sqlite3_vfs_unregister(&vfs);
    fileSystem->release();
    return rc;
}

void Public::Base::detachIoTable(sqlite3* db)
{
    sqlite3_vfs* vfs = nullptr;
    if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return;
    if (vfs == nullptr || vfs->xOpen != fsOpen) return;
    fileSystemOf(vfs)->table = nullptr;
}
