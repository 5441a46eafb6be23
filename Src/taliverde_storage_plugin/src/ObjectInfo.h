#ifndef __TALIVERDE_OBJECTINFO_H__
#define __TALIVERDE_OBJECTINFO_H__

#include <cstdint>
#include <string>
#include <vector>

// One object of the bucket, or one row of the object index: the key as the
// bucket holds it (no leading "/") and the size in bytes.
struct ObjectInfo {
    std::string key;
    uint64_t size = 0;
};

// One level of a folder listing of the index.
struct ListResult {
    std::vector<ObjectInfo> objects;   // key order
    std::vector<std::string> subDirs;  // prefix + part up to and including the
                                       // delimiter; first-seen (key) order, unique
};

#endif
