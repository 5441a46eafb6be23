#ifndef __QKBASE_FILEINFO_H__
#define __QKBASE_FILEINFO_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// What File::stat reports about one path. Times are seconds since
// 1970-01-01 UTC.
struct BASE_API FileInfo {
    std::string path;
    uint16_t mode = 0;  // file type and permission bits
    int64_t ctime = 0;  // last status change
    int64_t atime = 0;  // last access
    int64_t mtime = 0;  // last modification
    uint64_t size = 0;
};

}  // namespace Base
}  // namespace Public

#endif
