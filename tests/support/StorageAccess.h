#pragma once
// A folder of a storage as the server sees it: what the storage's file
// iterator hands out, comparable and printable in test expectations.

#include "StoragePluginInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace TestSupport {

struct Entry {
    std::string url;
    uint64_t size;
    int type;  // 0 file, 1 folder
    bool operator==(const Entry& other) const { return url == other.url && size == other.size && type == other.type; }
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "{" << entry.url << " " << entry.size << " " << entry.type << "}";
}

// Walks the storage's iterator over dir; a failed listing fails the test.
inline std::vector<Entry> listFolder(nx_spl::Storage* storage, const std::string& dir)
{
    std::vector<Entry> out;
    int code = -1;
    nx_spl::FileInfoIterator* iterator = storage->getFileIterator(dir.c_str(), &code);
    EXPECT_EQ(code, 0) << dir;
    if (!iterator) return out;
    while (nx_spl::FileInfo* info = iterator->next(&code)) out.push_back(Entry{info->url, info->size, info->type});
    iterator->releaseRef();
    return out;
}

}  // namespace TestSupport
