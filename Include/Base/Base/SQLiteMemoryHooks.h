#ifndef __QKBASE_SQLITEMEMORYHOOKS_H__
#define __QKBASE_SQLITEMEMORYHOOKS_H__

// SQLite's allocator while libQKBase is loaded: every block SQLite takes,
// resizes or gives back passes through these hooks, which keep the size of
// each live block and their running total. They are installed when the
// library loads, before SQLite's first initialisation; when SQLite was
// initialised earlier in the process it keeps its own allocator, one WARN line
// says so and the total stays 0.

#include "Base/Defs.h"

extern "C" {

// size bytes from the system allocator, recorded; null when it fails.
BASE_API void* _Base_Sqlite_MemMalloc(int size);
// Forgets the block, then gives it back; null does nothing.
BASE_API void _Base_Sqlite_MemFree(void* block);
// Resizes a block; on failure null, and the old block keeps its record.
BASE_API void* _Base_Sqlite_MemRealloc(void* block, int size);
// The size recorded for block; 0 for null or a block the hooks did not give.
BASE_API int _Base_Sqlite_MallocSize(void* block);

// The steps behind the hooks.
BASE_API void* mem_malloc(int size, int* outSize);
BASE_API void mem_free(void* block);
BASE_API void* mem_remalloc(void* block, int oldSize, int size, int* outSize);
BASE_API void addMemSize(void* block, int size, int unused);
BASE_API void freeMemPtr(void* block);
// The recorded size in both outputs; false for a block without a record.
BASE_API bool getMemPtrRealSize(void* block, int* size, int* realSize);
}

#endif
