#ifndef __QKBASE_FILEFIND_H__
#define __QKBASE_FILEFIND_H__

#include "Base/Defs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// One entry as a search records it.
struct BASE_API linuxfilestate {
    std::string name;
    int32_t size = 0;  // low 32 bits of the size in bytes
    int isFile = 1;    // 0 for a folder, 1 for anything else
};

// Finds the entries of one folder whose names match a wildcard and hands
// them out one at a time.
//
// The pattern is a folder, "/", and a name pattern in which "*" stands for
// any run of characters (none included) and every other character for
// itself, case-sensitively; the whole name must match. The folder is listed
// at the first find() that finds a match; entries are examined with symbolic
// links followed, and those that cannot be (dangling links) are passed over.
// A search that found nothing lists again at the next call; once its matches
// are handed out it stays exhausted. One thread uses an object at a time.
class BASE_API FileFind {
public:
    class BASE_API FileFindInfo {
    public:
        static constexpr uint32_t Attribute_ReadOnly = 0x01;
        static constexpr uint32_t Attribute_Hidden = 0x02;
        static constexpr uint32_t Attribute_Directory = 0x10;

        // name is cut to 254 bytes.
        FileFindInfo(uint32_t attribute, uint32_t size, const std::string& name, const std::string& folderPrefix);
        virtual ~FileFindInfo();

        FileFindInfo(const FileFindInfo&) = delete;
        FileFindInfo& operator=(const FileFindInfo&) = delete;

        // Low 32 bits of the size in bytes.
        virtual uint32_t getLength();
        virtual std::string getFileName();
        // The search's folder prefix followed by the name.
        virtual std::string getFilePath();
        // The search never sets the read-only and hidden bits.
        virtual bool isReadOnly();
        virtual bool isDirectory();
        virtual bool isHidden();
        // No attribute bit set.
        virtual bool isNormal();

        struct FileFindInfoInternal;

    private:
        FileFindInfoInternal* internal;
    };

    explicit FileFind(const std::string& pattern);
    virtual ~FileFind();

    FileFind(const FileFind&) = delete;
    FileFind& operator=(const FileFind&) = delete;

    // The next match, or an empty pointer when there is none.
    std::shared_ptr<FileFindInfo> find();

    struct FileFindInternal;

private:
    FileFindInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
