#ifndef __QKBASE_DIRECTORY_H__
#define __QKBASE_DIRECTORY_H__

#include "Base/Defs.h"
#include "Base/Dirent.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// Lists the entries of one folder, one per read, in the order the operating
// system gives them ("." and ".." are skipped). The listing is opened by the
// constructor and cannot be rewound: list again with a new object.
class BASE_API Directory {
public:
    explicit Directory(const std::string& path);
    virtual ~Directory();

    // Fills entry with the next entry; false at the end of the listing or
    // when the folder could not be opened.
    virtual bool read(Dirent& entry);

    // directoryFileSize of the folder.
    virtual uint64_t size() const;

    // Whether the folder could be opened for listing.
    bool isOpen() const;

private:
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    struct DirectoryInternal;
    DirectoryInternal* internal;
};

// Sum of the sizes of all files in the tree below path; 0 when the folder
// cannot be listed. Symbolic links are counted with the size of what they
// point to and never descended into.
BASE_API uint64_t directoryFileSize(const std::string& path);

}  // namespace Base
}  // namespace Public

#endif
