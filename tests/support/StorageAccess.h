#pragma once
// A storage as the server uses it: writing a file through a device in the
// server's 64 KiB writes, a recording renamed after its close, and a folder
// as the storage's file iterator hands it out, comparable and printable in
// test expectations.

#include "Eventually.h"
#include "StoragePluginInterface.h"
#include "TimerHold.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Writes data through a new write-only device of the storage in 64 KiB
// pieces and releases it; "" on success, else what went wrong (the open's
// code, a short write, a device still held after its release).
inline std::string writeThroughDevice(nx_spl::Storage* storage, const std::string& path, const std::string& data)
{
    int code = -1;
    nx_spl::IODevice* device = storage->open(path.c_str(), nx_spl::io::WriteAccess, &code);
    if (!device || code != 0) return "open " + path + ": code " + std::to_string(code);
    std::string error;
    for (size_t done = 0; done < data.size() && error.empty();) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 64 * 1024));
        if (device->write(data.data() + done, piece, &code) != piece) error = "write " + path + " at " + std::to_string(done);
        done += piece;
    }
    const int left = device->releaseRef();
    if (error.empty() && left != 0) error = "device of " + path + " still held " + std::to_string(left) + " times";
    return error;
}

// Writes a recording through a device (writeThroughDevice) and renames it to
// finalPath as the server does, the timers held from before the close until
// after the rename: the queue gives up a recording not renamed within three
// of its 1-s ticks, however slow the machine. "" on success, else what went
// wrong.
inline std::string writeAndRename(nx_spl::Storage* storage, const std::string& path, const std::string& finalPath,
                                  const std::string& data)
{
    TimerHold hold;
    const std::string error = writeThroughDevice(storage, path, data);
    if (!error.empty()) return error;
    int code = -1;
    storage->renameFile(path.c_str(), finalPath.c_str(), &code);
    return code == 0 ? std::string() : "rename " + path + ": code " + std::to_string(code);
}

// The free space once the storage knows it. Over a new index a storage
// answers "Space info not available" (code 3) until its first listing of the
// bucket has completed, on its timer's tick some 10 s after creation. code:
// the last answer's code (3 when the wait ran out).
inline uint64_t freeSpaceOnceKnown(nx_spl::Storage* storage, int& code, int timeoutMs = 60000)
{
    uint64_t space = 0;
    eventually(
        [&] {
            space = storage->getFreeSpace(&code);
            return code != nx_spl::error::SpaceInfoNotAvailable;
        },
        timeoutMs, 100);
    return space;
}

// Reads a file whole through a new read-only device of the storage in 1 MiB
// reads and releases it; false when the open or a read fails.
inline bool readThroughDevice(nx_spl::Storage* storage, const std::string& path, std::string& data)
{
    data.clear();
    int code = -1;
    nx_spl::IODevice* device = storage->open(path.c_str(), nx_spl::io::ReadAccess, &code);
    if (!device || code != 0) return false;
    std::string buffer(1024 * 1024, '\0');
    uint32_t got = 0;
    while ((got = device->read(&buffer[0], static_cast<uint32_t>(buffer.size()), &code)) > 0 && code == 0)
        data.append(buffer.data(), got);
    device->releaseRef();
    return code == 0;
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
