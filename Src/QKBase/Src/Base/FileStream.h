#ifndef __QKBASE_SRC_FILESTREAM_H__
#define __QKBASE_SRC_FILESTREAM_H__

#include "Base/Defs.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace Public {
namespace Base {

// The stdio mode for File open flags, or null for an invalid access value.
BASE_HIDDEN const char* fileStreamMode(uint32_t flags);

// Opens path as File::open does with these flags; null on failure.
BASE_HIDDEN FILE* openFileStream(const std::string& path, uint32_t flags);

}  // namespace Base
}  // namespace Public

#endif
