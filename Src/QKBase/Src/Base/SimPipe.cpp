/*
 * Keeps a byte queue in a file, with separate positions for reading and writing. Bytes between
 * readPos and writePos are waiting to be read, and read, write and both seeks keep readPos at or
 * below writePos. The lock serializes these calls and the position getters, but creat, destory and
 * the destructor replace or free the state without it, so they must not overlap any other call.
 */
#include "Base/SimPipe.h"

#include "Base/File.h"

#include <mutex>

namespace Public {
namespace Base {

struct SimPipe::SimPipeInternal {
    std::string name;
    File file;
    uint64_t readPos = 0;
    uint64_t writePos = 0;
    std::mutex lock;
    bool keepFile = false;

    // Closes the file and removes it unless it is to be kept.
    void end()
    {
        // Closed first, since some platforms refuse to remove an open file.
        file.close();
        if (!keepFile) File::remove(name);
    }
};

namespace {

// From 10, a relative -4 gives 6; from 2 it wraps to a huge value, which the callers' range checks
// refuse.
uint64_t seekTarget(uint64_t current, int64_t offset, SimPipe::SeekPos position)
{
    // Relative moves wrap as unsigned numbers, so a negative offset moves
    // back.
    if (position == SimPipe::SeekPos_Cur) return current + static_cast<uint64_t>(offset);
    return static_cast<uint64_t>(offset);
}

}  // namespace

SimPipe::SimPipe() : internal(nullptr) {}

SimPipe::~SimPipe()
{
    // Only destory sets keepFile, and it drops the pipe at once, so a pipe still open here loses
    // its file. Keeping it takes destory(true).
    if (internal != nullptr) {
        internal->end();
        delete internal;
    }
}

bool SimPipe::creat(const std::string& name)
{
    // The old pipe goes first, so its file is removed before the same name is opened again, and a
    // failed open leaves no pipe.
    if (internal != nullptr) destory(internal->keepFile);

    SimPipeInternal* pipe = new SimPipeInternal;
    pipe->name = name;
    if (!pipe->file.open(name, File::OpenFlag_ReadWrite | File::OpenFlag_Create)) {
        delete pipe;
        return false;
    }
    internal = pipe;
    return true;
}

int64_t SimPipe::write(const void* data, uint64_t length)
{
    if (internal == nullptr) return -1;
    std::lock_guard<std::mutex> guard(internal->lock);
    if (!internal->file.isOpen()) return -1;
    if (length == 0) return 0;

    // Reading and writing share one file handle, so each seeks to its own position first.
    internal->file.seek(static_cast<int64_t>(internal->writePos), File::Seek_Begin);
    int64_t written = internal->file.write(data, static_cast<size_t>(length));
    if (written > 0) {
        internal->writePos += static_cast<uint64_t>(written);
        internal->file.flush();
    }
    return written;
}

int64_t SimPipe::read(void* buffer, uint64_t length)
{
    if (internal == nullptr) return -1;
    std::lock_guard<std::mutex> guard(internal->lock);
    if (!internal->file.isOpen()) return -1;

    // Only what lies between the positions belongs to the pipe: bytes past
    // the write position were written before a writeSeek took them back.
    uint64_t available = internal->writePos - internal->readPos;
    if (length > available) length = available;
    if (length == 0) return 0;

    internal->file.seek(static_cast<int64_t>(internal->readPos), File::Seek_Begin);
    int64_t got = internal->file.read(buffer, static_cast<size_t>(length));
    if (got > 0) internal->readPos += static_cast<uint64_t>(got);
    return got;
}

bool SimPipe::readSeek(int64_t offset, SeekPos position)
{
    if (internal == nullptr) return false;
    std::lock_guard<std::mutex> guard(internal->lock);
    uint64_t target = seekTarget(internal->readPos, offset, position);
    // Moving back is allowed, as reading removes nothing from the file.
    if (target > internal->writePos) return false;
    internal->readPos = target;
    return true;
}

bool SimPipe::writeSeek(int64_t offset, SeekPos position)
{
    if (internal == nullptr) return false;
    std::lock_guard<std::mutex> guard(internal->lock);
    uint64_t target = seekTarget(internal->writePos, offset, position);
    // Can only take back unread bytes; the next write overwrites them.
    if (target < internal->readPos || target > internal->writePos) return false;
    internal->writePos = target;
    return true;
}

int64_t SimPipe::getReadPos()
{
    if (internal == nullptr) return -1;
    std::lock_guard<std::mutex> guard(internal->lock);
    return static_cast<int64_t>(internal->readPos);
}

int64_t SimPipe::getWritePos()
{
    if (internal == nullptr) return -1;
    std::lock_guard<std::mutex> guard(internal->lock);
    return static_cast<int64_t>(internal->writePos);
}

std::string SimPipe::getname() const
{
    // Needs no lock: the name is set before the pipe is published and never changes.
    if (internal == nullptr) return std::string();
    return internal->name;
}

bool SimPipe::destory(bool keepFile)
{
    if (internal == nullptr) return true;
    internal->keepFile = keepFile;
    internal->end();
    delete internal;
    internal = nullptr;
    return true;
}

}  // namespace Base
}  // namespace Public
