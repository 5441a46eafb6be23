#ifndef __TALIVERDE_STORAGEPLUGININTERFACE_H__
#define __TALIVERDE_STORAGEPLUGININTERFACE_H__

// The VMS server's storage plug-in interface as this plug-in implements it.
// The server calls through the virtual tables, so the order of the virtual
// operations in each interface is part of the binary interface and must not
// change. Every interface starts with the two destructor slots of a virtual
// destructor (complete and deleting), then queryInterface, addRef and
// releaseRef.

#include <cstdint>
#include <cstring>

namespace nxpl {

// A 16-byte interface id, compared whole, bytes in memory order.
struct NX_GUID {
    unsigned char bytes[16];
};

inline bool operator==(const NX_GUID& a, const NX_GUID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
inline bool operator!=(const NX_GUID& a, const NX_GUID& b) { return !(a == b); }

static const NX_GUID IID_PluginInterface = {{0xe0, 0x3b, 0x85, 0x32, 0x95, 0x31, 0x41, 0xd6, 0x98, 0x2a, 0xca,
                                             0x7b, 0xf0, 0x26, 0x97, 0x80}};

// Base of every object handed to the server. A new object holds one
// reference; releaseRef deletes it when the count drops to 0.
class PluginInterface {
public:
    virtual ~PluginInterface() = default;

    // For an id the object implements (its own or IID_PluginInterface): adds
    // a reference and returns the object. Otherwise null.
    virtual void* queryInterface(const NX_GUID& interfaceID) = 0;
    // The new count.
    virtual int addRef() = 0;
    // The new count; the object is gone when it is 0 or less.
    virtual int releaseRef() = 0;
};

}  // namespace nxpl

namespace nx_spl {

static const nxpl::NX_GUID IID_StorageFactory = {{0x2e, 0x2c, 0x7a, 0x3d, 0x25, 0x6d, 0x40, 0x18, 0xb4, 0x0e, 0x51,
                                                  0x2d, 0x72, 0x51, 0x0b, 0xec}};
// The storage id is this plug-in's own choice; a server that asks for a
// storage by another id gets null from queryInterface.
static const nxpl::NX_GUID IID_Storage = {{0xa0, 0x3d, 0xb6, 0x2e, 0x50, 0x09, 0x40, 0x68, 0xaa, 0xdc, 0x8e, 0xe0,
                                           0xa5, 0xbe, 0x37, 0x6c}};
static const nxpl::NX_GUID IID_IODevice = {{0xf9, 0x22, 0xbb, 0x26, 0xd5, 0x9e, 0x40, 0x46, 0x9b, 0x80, 0x84, 0x66,
                                            0xb1, 0x01, 0x98, 0x6b}};
static const nxpl::NX_GUID IID_FileInfoIterator = {{0xd5, 0xda, 0x5c, 0x59, 0x44, 0xd5, 0x4c, 0x14, 0xab, 0x17, 0xea,
                                                    0x73, 0x95, 0x55, 0x51, 0x89}};

// Codes stored through the optional int pointer that most operations take
// last (null accepted; set to NoError first).
namespace error {
enum code_t {
    NoError = 0,
    StorageUnavailable = 1,
    NotEnoughSpace = 2,
    SpaceInfoNotAvailable = 3,
    EndOfFile = 4,
    ReadNotSupported = 5,
    WriteNotSupported = 6,
    UrlNotExists = 7,
    UnknownError = 8,
};
}  // namespace error

// Open-mode bits of Storage::open and IODevice::getMode.
namespace io {
enum mode_t {
    ReadAccess = 0x2,
    WriteAccess = 0x4,
};
}  // namespace io

// Capability bits of Storage::getCapabilities.
namespace cap {
enum cap_t {
    ListFile = 0x1,
    RemoveFile = 0x2,
    ReadFile = 0x4,
    WriteFile = 0x8,
};
}  // namespace cap

// FileInfo::type.
enum FileType {
    isFile = 0,
    isDir = 1,
};

// One entry of a listing. url is owned by the iterator and stays valid until
// its next call to next.
struct FileInfo {
    const char* url;
    uint64_t size;
    int type;
};

class IODevice : public nxpl::PluginInterface {
public:
    // Bytes written.
    virtual uint32_t write(const void* src, uint32_t size, int* ecode) = 0;
    // Bytes read; 0 at the end.
    virtual uint32_t read(void* dst, uint32_t size, int* ecode) = 0;
    // The io::mode_t bits the device was opened with.
    virtual int getMode() const = 0;
    // The file's length in bytes; files of 4 GiB or more are never made.
    virtual uint32_t size(int* ecode) = 0;
    // 1 on success, 0 on failure.
    virtual int seek(uint64_t position, int* ecode) = 0;
};

class FileInfoIterator : public nxpl::PluginInterface {
public:
    // The next entry, or null after the last.
    virtual FileInfo* next(int* ecode) = 0;
};

class Storage : public nxpl::PluginInterface {
public:
    // 1 when the store and the bucket can be reached, else 0.
    virtual int isAvailable() = 0;
    // flags: io::mode_t bits. Null on failure.
    virtual IODevice* open(const char* url, int flags, int* ecode) = 0;
    virtual uint64_t getFreeSpace(int* ecode) = 0;
    virtual uint64_t getTotalSpace(int* ecode) = 0;
    // cap::cap_t bits.
    virtual int getCapabilities() const = 0;
    virtual void removeFile(const char* url, int* ecode) = 0;
    virtual void removeDir(const char* url, int* ecode) = 0;
    virtual void renameFile(const char* oldUrl, const char* newUrl, int* ecode) = 0;
    // Null on failure.
    virtual FileInfoIterator* getFileIterator(const char* dirUrl, int* ecode) = 0;
    // 1 or 0.
    virtual int fileExists(const char* url, int* ecode) = 0;
    // 1 or 0.
    virtual int dirExists(const char* url, int* ecode) = 0;
    virtual uint64_t fileSize(const char* url, int* ecode) = 0;
};

class StorageFactory : public nxpl::PluginInterface {
public:
    // Storage URLs the plug-in found by itself, null-terminated; may be null.
    virtual const char** findAvailable() = 0;
    // A new storage holding one reference, or null with *ecode set.
    virtual Storage* createStorage(const char* url, int* ecode) = 0;
    // The URL scheme of the storages this factory makes.
    virtual const char* storageType() = 0;
    // Text of an error code; null for codes it does not know.
    virtual const char* lastErrorMessage(int ecode) const = 0;
};

}  // namespace nx_spl

// The plug-in's one exported entry: the factory, holding one reference for
// the first caller.
extern "C" typedef nxpl::PluginInterface* (*CreateNXPluginInstanceProc)();

#endif
