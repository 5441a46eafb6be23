/*
 * Reads and writes files through a stdio stream kept in FileInternal. open() turns the flag bits
 * into an fopen mode, and read(), gets(), write() and puts() each call turnTo() first, since the
 * one stream serves both directions. close() also carries out delete-on-close from the stored path
 * and flags, so both must stay unchanged while the stream is open. Nothing here locks, so threads
 * sharing a File must do so themselves.
 */
#include "Base/File.h"

#include "FileStream.h"

#include <climits>
#include <sys/types.h>
#include <unistd.h>

namespace Public {
namespace Base {

// "e": close-on-exec from the open on, so that a child started by any
// thread meanwhile does not keep the file.
const char* fileStreamMode(uint32_t flags)
{
    switch (flags & File::OpenFlag_AccessMask) {
    case File::OpenFlag_Read:
        return "rbe";
    case File::OpenFlag_Write:
        // Append is tested before Create, so with both set the old content stays.
        if (flags & File::OpenFlag_Append) return "abe";
        if (flags & File::OpenFlag_Create) return "wb+e";
        return "wbe";
    case File::OpenFlag_ReadWrite:
        // With Create the file is emptied or made; without it the file must exist and keeps its
        // content.
        return (flags & File::OpenFlag_Create) ? "wb+e" : "rb+e";
    default:
        return nullptr;
    }
}

FILE* openFileStream(const std::string& path, uint32_t flags)
{
    const char* mode = fileStreamMode(flags);
    if (path.empty() || mode == nullptr) return nullptr;
    return ::fopen(path.c_str(), mode);
}

struct File::FileInternal {
    // A stdio stream must be repositioned between reading and writing; the
    // last direction tells when.
    enum Direction { None, Reading, Writing };

    FILE* stream = nullptr;
    std::string path;
    uint32_t flags = 0;
    Direction last = None;

    void turnTo(Direction next)
    {
        // A zero move keeps the offset but satisfies stdio: after write() then read(), last is
        // Writing and next is Reading, so the seek pushes out buffered bytes before the read.
        if (last != None && last != next) ::fseeko(stream, 0, SEEK_CUR);
        last = next;
    }
};

File::File(const std::string& path) : internal(new FileInternal)
{
    internal->path = path;
}

File::~File()
{
    if (internal->stream != nullptr) File::close();
    delete internal;
}

bool File::open(const std::string& path, uint32_t flags)
{
    // Close first, so that a delete-on-close applies to the file it was
    // meant for, not to the one about to be opened.
    if (internal->stream != nullptr) close();
    internal->path = path;
    return open(flags);
}

bool File::open(uint32_t flags)
{
    // close() looks at the old flags, so it must come before they are replaced; otherwise the new
    // flags would decide whether the old file is deleted.
    if (internal->stream != nullptr) close();
    internal->flags = flags;
    internal->last = FileInternal::None;
    internal->stream = openFileStream(internal->path, flags);
    return internal->stream != nullptr;
}

void File::close()
{
    if (internal->stream == nullptr) return;
    ::fclose(internal->stream);
    internal->stream = nullptr;
    internal->last = FileInternal::None;
    if (internal->flags & OpenFlag_DeleteOnClose) File::remove(internal->path);
}

int64_t File::read(void* buffer, size_t length)
{
    if (internal->stream == nullptr) return -1;
    if (length == 0 || buffer == nullptr) return 0;
    internal->turnTo(FileInternal::Reading);
    return static_cast<int64_t>(::fread(buffer, 1, length, internal->stream));
}

int64_t File::write(const void* data, size_t length)
{
    if (internal->stream == nullptr) return -1;
    if (length == 0 || data == nullptr) return 0;
    internal->turnTo(FileInternal::Writing);
    return static_cast<int64_t>(::fwrite(data, 1, length, internal->stream));
}

void File::flush()
{
    if (internal->stream != nullptr) ::fflush(internal->stream);
}

// Returns the new offset from the start; 0 stands for failure as well as for the beginning.
int64_t File::seek(int64_t offset, SeekPosition position)
{
    if (internal->stream == nullptr) return 0;
    int whence = SEEK_SET;
    if (position == Seek_Current)
        whence = SEEK_CUR;
    else if (position == Seek_End)
        whence = SEEK_END;
    if (::fseeko(internal->stream, static_cast<off_t>(offset), whence) != 0) return 0;
    // The successful seek already repositioned the stream, so the next call may go either way
    // without another one.
    internal->last = FileInternal::None;
    off_t now = ::ftello(internal->stream);
    return now < 0 ? 0 : static_cast<int64_t>(now);
}

int64_t File::getPosition()
{
    if (internal->stream == nullptr) return -1;
    return static_cast<int64_t>(::ftello(internal->stream));
}

char* File::gets(char* buffer, uint32_t size)
{
    if (internal->stream == nullptr || buffer == nullptr || size == 0) return nullptr;
    internal->turnTo(FileInternal::Reading);
    // fgets takes an int, so a size beyond INT_MAX is capped rather than turned negative.
    int n = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return ::fgets(buffer, n, internal->stream);
}

int64_t File::puts(const char* text)
{
    if (internal->stream == nullptr) return 0;
    if (text == nullptr) return -1;
    internal->turnTo(FileInternal::Writing);
    int result = ::fputs(text, internal->stream);
    return result < 0 ? -1 : result;
}

void File::truncate(uint64_t length)
{
    if (internal->stream == nullptr) return;
    ::fflush(internal->stream);
    (void)::ftruncate(::fileno(internal->stream), static_cast<off_t>(length));
}

// Asks the file system by path, so it works unopened, and bytes still in the stdio buffer do not
// count until flush().
uint64_t File::size()
{
    return getLength(internal->path);
}

bool File::isOpen() const
{
    return internal->stream != nullptr;
}

}  // namespace Base
}  // namespace Public
