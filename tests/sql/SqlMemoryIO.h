/*
 * Maps each path to a shared byte vector and serves SQLite's file calls from it. Storage::open
 * hands out File objects that share the vector of their path and refer back to the Storage, whose
 * single mutex guards every access to the bytes and whose fault switches are checked on the way.
 * Removing or replacing a path changes only the map, so a File already open keeps working on the
 * bytes it was given. The Storage must outlive its Files.
 */
#pragma once
// An SQLiteConnectionIO that keeps its files in memory, with switches that
// make it fail: the storage of the I/O-backed connection tests and benchmark.

#include "Base/SQLiteConnectionIO.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SqlMemoryIO {

using Public::Base::ErrorInfo;
using Public::Base::SQLiteConnectionIO;
using Public::Base::SQLiteConnectionIOFile;

// Atomic because a test may flip the switches without taking the storage's mutex while another
// thread is using a file.
struct Faults {
    // Writes that still succeed before every further write fails; < 0: none fail.
    std::atomic<int> writesLeft{-1};
    std::atomic<bool> failReads{false};
    std::atomic<bool> failOpens{false};
    std::atomic<bool> failAccess{false};
    std::atomic<bool> failRemoves{false};
};

class Storage : public SQLiteConnectionIO {
public:
    typedef std::vector<char> Bytes;

    ErrorInfo remove(const std::string& path) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The switch is tested first, so a forced failure leaves the file in the map. Removing a
        // missing path fails too.
        if (faults.failRemoves || files.erase(path) == 0) return ErrorInfo(Public::Base::Error_Code_Fail);
        return ErrorInfo();
    }
    // Checks only that the path exists; the requested kind of access is ignored.
    ErrorInfo access(const std::string& path, int) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (faults.failAccess || files.count(path) == 0) return ErrorInfo(Public::Base::Error_Code_Fail);
        return ErrorInfo();
    }
    std::shared_ptr<SQLiteConnectionIOFile> open(const std::string& path, uint32_t mode) override;

    // Bytes of a file ("" when missing), and a file put in place.
    std::string bytes(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = files.find(path);
        return found == files.end() ? std::string() : std::string(found->second->begin(), found->second->end());
    }
    void put(const std::string& path, const std::string& data)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Puts a new vector in the map instead of refilling the old one, so Files opened earlier
        // do not see this data.
        files[path] = std::make_shared<Bytes>(data.begin(), data.end());
    }
    bool has(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return files.count(path) != 0;
    }
    // Every file written under folder with its own name.
    void saveTo(const std::string& folder)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& file : files) {
            std::ofstream out(folder + "/" + file.first, std::ios::binary);
            out.write(file.second->data(), static_cast<std::streamsize>(file.second->size()));
        }
    }

    Faults faults;
    // Gets an entry for every call to open, refused ones included.
    std::vector<uint32_t> openModes;  // guarded by mutex
    // Not recursive: code that holds it must not call a Storage method that locks it again.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Bytes> > files;
};

class File : public SQLiteConnectionIOFile {
public:
    File(Storage& storage, const std::string& path, const std::shared_ptr<Storage::Bytes>& data, bool deleteOnClose)
        : storage(storage), path(path), data(data), deleteOnClose(deleteOnClose)
    {
    }
    ErrorInfo close() override
    {
        // Called without holding the mutex, because remove takes it.
        if (deleteOnClose) storage.remove(path);
        return ErrorInfo();
    }
    ErrorInfo sync() override { return ErrorInfo(); }
    ErrorInfo size(uint64_t& size) override
    {
        std::lock_guard<std::mutex> guard(storage.mutex);
        size = data->size();
        return ErrorInfo();
    }
    ErrorInfo truncate(int64_t size) override
    {
        std::lock_guard<std::mutex> guard(storage.mutex);
        // Growing fills the new part with zero bytes; shrinking drops the tail.
        data->resize(static_cast<size_t>(size));
        return ErrorInfo();
    }
    ErrorInfo read(void* buffer, uint32_t amount, int64_t offset) override
    {
        std::lock_guard<std::mutex> guard(storage.mutex);
        // A read that passes the end fails as a whole and leaves the buffer untouched: 16 bytes at
        // offset 90 of a 100-byte file need 106.
        if (storage.faults.failReads || static_cast<uint64_t>(offset) + amount > data->size()) {
            return ErrorInfo(Public::Base::Error_Code_Fail);
        }
        std::memcpy(buffer, data->data() + offset, amount);
        return ErrorInfo();
    }
    ErrorInfo write(const void* buffer, uint32_t amount, int64_t offset) override
    {
        std::lock_guard<std::mutex> guard(storage.mutex);
        if (storage.faults.writesLeft == 0) return ErrorInfo(Public::Base::Error_Code_Fail);
        // With 2 the next two writes count down to 0 and the third fails, as do later ones, since
        // 0 is never lowered. A negative value skips both tests.
        if (storage.faults.writesLeft > 0) --storage.faults.writesLeft;
        // Writing 4 bytes at offset 10 of an empty file makes it 14 long, with zeros before them.
        // The resize must precede the copy because it may move the bytes.
        if (data->size() < static_cast<size_t>(offset) + amount) data->resize(static_cast<size_t>(offset) + amount);
        std::memcpy(data->data() + offset, buffer, amount);
        return ErrorInfo();
    }

private:
    Storage& storage;
    std::string path;
    std::shared_ptr<Storage::Bytes> data;
    bool deleteOnClose;
};

// Defined down here because it creates a File, which has to be a complete type first.
inline std::shared_ptr<SQLiteConnectionIOFile> Storage::open(const std::string& path, uint32_t mode)
{
    std::lock_guard<std::mutex> guard(mutex);
    openModes.push_back(mode);
    if (faults.failOpens) return nullptr;
    auto found = files.find(path);
    // An exclusive open refuses an existing file even when the create flag is set as well.
    if (found != files.end() && (mode & OpenMode_Exclusive)) return nullptr;
    if (found == files.end()) {
        if (!(mode & OpenMode_Create)) return nullptr;
        found = files.emplace(path, std::make_shared<Bytes>()).first;
    }
    return std::make_shared<File>(*this, path, found->second, (mode & OpenMode_DeleteOnClose) != 0);
}

}  // namespace SqlMemoryIO
