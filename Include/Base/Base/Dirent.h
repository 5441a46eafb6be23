#ifndef __QKBASE_DIRENT_H__
#define __QKBASE_DIRENT_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// One entry of a folder listing (see Directory). A record may be reused
// for a whole listing: every successful Directory::read sets all fields.
struct BASE_API Dirent {
    std::string name;      // name within the folder
    std::string fullPath;  // dirPath + "/" + name
    std::string dirPath;   // the folder as given to Directory
    std::string suffix;    // text after the last "." of name
    uint64_t size = 0;     // bytes, symbolic links followed; 0 when unknown
    int64_t ctime = 0;     // last status change, seconds; 0 when unknown
    int isFile = 0;        // 0 for a folder, 1 for anything else
};

}  // namespace Base
}  // namespace Public

#endif
