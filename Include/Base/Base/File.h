#ifndef __QKBASE_FILE_H__
#define __QKBASE_FILE_H__

#include "Base/Defs.h"
#include "Base/FileInfo.h"
#include "Base/SharedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// One buffered stream on one path, plus static helpers for paths, files and
// folders. Failures are reported by the results (false, -1, 0, "" or an
// empty buffer); nothing throws and nothing is logged. Paths are UTF-8 and
// go to the operating system unchanged; the path-splitting helpers accept
// both "/" and "\" as separators.
//
// An object has no lock: one thread uses it at a time. The static helpers
// keep no state and may run on any thread.
class BASE_API File {
public:
    // Open flags. The low four bits choose the access, two higher bits
    // refine it:
    //   OpenFlag_Read                        "rb"   existing file
    //   OpenFlag_Write                       "wb"   created or emptied
    //   OpenFlag_Write | OpenFlag_Create     "wb+"  created or emptied, r/w
    //   OpenFlag_Write | OpenFlag_Append     "ab"   appended, created
    //   OpenFlag_ReadWrite                   "rb+"  existing file, r/w
    //   OpenFlag_ReadWrite | OpenFlag_Create "wb+"
    // Access values 3 to 15 fail. Every stream is close-on-exec: no child
    // process keeps the file open.
    static constexpr uint32_t OpenFlag_Read = 0x0;
    static constexpr uint32_t OpenFlag_Write = 0x1;
    static constexpr uint32_t OpenFlag_ReadWrite = 0x2;
    static constexpr uint32_t OpenFlag_AccessMask = 0xF;
    static constexpr uint32_t OpenFlag_Create = 0x1000;
    static constexpr uint32_t OpenFlag_Append = 0x2000;
    // Closing the stream also removes the file.
    static constexpr uint32_t OpenFlag_DeleteOnClose = 0x100000;

    // Origin of seek; any other value counts from the start.
    enum SeekPosition {
        Seek_Begin = 0,
        Seek_Current = 1,
        Seek_End = 2,
    };

    // Handed to access(2) unchanged; sums ask for several permissions.
    enum AccessMode {
        AccessMode_Exist = 0,
        AccessMode_Execute = 1,
        AccessMode_Write = 2,
        AccessMode_Read = 4,
    };

    // Keeps the path; opens nothing.
    explicit File(const std::string& path = std::string());
    // Closes an open stream with File's own close (delete-on-close included).
    virtual ~File();

    // Closes a stream still open (through the virtual close, with the
    // delete-on-close rule of its own flags and path), then opens path.
    virtual bool open(const std::string& path, uint32_t flags);
    // Closes a stream still open, then opens the kept path. False for an
    // empty path or an access value of 3 or more.
    virtual bool open(uint32_t flags);
    virtual void close();

    // Bytes read: fewer at the end, 0 at the end or on an error; -1 when
    // not open.
    virtual int64_t read(void* buffer, size_t length);
    // Bytes written; -1 when not open.
    virtual int64_t write(const void* data, size_t length);
    virtual void flush();
    // The new position from the start; 0 when not open or when the move
    // fails. Moving past the end is allowed.
    virtual int64_t seek(int64_t offset, SeekPosition position);
    virtual int64_t getPosition();
    // One line with its "\n", at most size - 1 bytes, NUL-terminated;
    // null at the end, on an error or when not open.
    virtual char* gets(char* buffer, uint32_t size);
    // Writes text without adding a newline: >= 0 on success, -1 on an
    // error, 0 when not open.
    virtual int64_t puts(const char* text);

    // Sets the length of the open file.
    void truncate(uint64_t length);
    // getLength of the kept path (the file system's view).
    uint64_t size();
    bool isOpen() const;

    // ---- paths ----

    // Folder part: "a/b/c" and "a/b/" give "a/b"; "c" and "/c" give "".
    static std::string path(const std::string& p);
    // Text after the last separator ("" for "a/b/"); p when there is none.
    static std::string baseName(const std::string& p);
    // Text after the last "." of the last component: "a/c.tar.gz" gives
    // "gz", "dir/.profile" gives "profile", "a.b/c" and "a." give "".
    static std::string suffix(const std::string& p);

    // ---- examining, removing, renaming ----

    // 0 when p cannot be examined, 1 for a folder, 2 for anything else
    // (symbolic links followed).
    static int getAttributeType(const std::string& p);
    // Replaces an existing file at newPath.
    static bool rename(const std::string& oldPath, const std::string& newPath);
    // Removes a file or an empty folder; false for an empty path.
    static bool remove(const std::string& p);
    static bool access(const std::string& p, AccessMode mode = AccessMode_Exist);
    // Follows symbolic links; info is left as it was on failure.
    static bool stat(const std::string& p, FileInfo& info);
    // Bytes available, total and free on the file system holding p; all 0
    // when it cannot be queried. Always true.
    static bool statFS(const std::string& p, uint64_t& available, uint64_t& total,
                       uint64_t& freeBytes);
    // Size as stat reports it; 0 on failure.
    static uint64_t getLength(const std::string& p);
    // p made absolute with links, "." and ".." resolved; "" when p cannot
    // be resolved (for example when it does not exist).
    static std::string absPath(const std::string& p);

    // ---- whole files and trees ----

    // Copies the bytes of src to dst (created or emptied). False when
    // either side fails, also on a read error or when dst cannot be
    // closed cleanly; dst is not touched when src cannot be opened.
    static bool copy(const std::string& src, const std::string& dst);
    // Creates every missing folder along p (mode 0777 before the umask);
    // "\" counts as "/". True when they all exist afterwards.
    static bool makeDirectory(const std::string& p);
    // Removes the tree at p; symbolic links are removed as links, never
    // followed. True when nothing exists at p afterwards.
    static bool removeDirectory(const std::string& p);
    // Copies the tree src into dst (made when missing). False when src
    // cannot be listed or any copy fails.
    static bool copyDir(const std::string& src, const std::string& dst);
    // The whole file; empty when it is missing, empty or cannot be read
    // completely. Sized from the opened file, so files that report size 0
    // (those under /proc) load empty.
    static SharedBuffer load(const std::string& p);
    // Creates or empties p and writes the buffer. True only when every
    // byte was written and the file closed cleanly.
    static bool save(const std::string& p, const SharedBuffer& buffer);

    // ---- temporary names, the program, the current folder ----

    static std::string getTmpPath();
    // "/tmp/" + a new GUID + suffix. Only a name: create the file with
    // O_CREAT|O_EXCL (and O_NOFOLLOW) when it must not exist yet.
    static std::string getTmpFile(const std::string& suffix = std::string());
    // The running program's file name without its folder; "" when unknown.
    static std::string getExcutableFileName();
    // The running program's folder without a trailing "/"; "" when unknown.
    static std::string getExcutableFileFullPath();
    static std::string getCurrentDirectory();
    static bool setCurrentDirectory(const std::string& p);

    // Sets mode 0777 on p and everything below it, without a shell.
    // Symbolic links are neither followed nor changed. Always true.
    // World-writable: meant for callers that really want that.
    static bool chmod_777(const std::string& p);

private:
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    struct FileInternal;
    FileInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
