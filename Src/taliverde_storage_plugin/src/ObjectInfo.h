#ifndef __TALIVERDE_OBJECTINFO_H__
#define __TALIVERDE_OBJECTINFO_H__

#include <cstdint>
#include <string>

// One object of the bucket, or one row of the object index: the key as the
// bucket holds it (no leading "/") and the size in bytes.
struct ObjectInfo {
    std::string key;
    uint64_t size = 0;
};

#endif
