#ifndef __TALIVERDE_DURABLEFILES_H__
#define __TALIVERDE_DURABLEFILES_H__

#include <cstdint>
#include <string>

// Makes what was written to the cache folder survive a power cut, not only
// the end of the process: a file's data reaches the disk with syncData, a
// new name or a rename with syncFolderOf. Whatever records that a file is
// there (an upload-list entry) is written only after both.
namespace DurableFiles {

// fdatasync of the file at path. length receives the file's length as synced
// (when not null). False when the file cannot be opened or the sync fails.
bool syncData(const std::string& path, uint64_t* length = nullptr);

// fsync of the folder that holds path, so that names created, renamed or
// removed in it last. False when the folder cannot be opened or synced.
bool syncFolderOf(const std::string& path);

}  // namespace DurableFiles

#endif
