/*
 * Searches one folder for names matching a pattern and hands out the matches one per find() call.
 * The first call lists the whole folder into a numbered map and later calls step through it, so
 * changes made on disk meanwhile are not seen. Once the map has run out the state is Exhausted and
 * further calls return null; a listing that found nothing is not remembered and is tried again.
 * Each match is returned as its own FileFindInfo, which copies what it needs.
 */
#include "Base/FileFind.h"
#include "Base/Directory.h"
#include "Base/File.h"
#include "Base/FileInfo.h"

#include <sys/stat.h>

#include <map>

namespace Public {
namespace Base {

namespace {

// In bytes; a FileFindInfo cuts longer names, and getFilePath() builds on the cut name.
const size_t kMaxNameLength = 254;

// Whole-name match where "*" stands for any run of characters (none
// included) and every other character for itself. Greedy with one
// backtrack point: linear in practice, never exponential.
bool wildcardMatch(const std::string& name, const std::string& pattern)
{
    size_t n = 0;
    size_t p = 0;
    size_t starAt = std::string::npos;
    size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Let the star take nothing at first and note where to come back to.
            starAt = p++;
            resumeAt = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starAt != std::string::npos) {
            // Mismatch after a star: let it take one more character and retry. For "a.b.txt"
            // against "*.txt", the "." at 1 matches but "b" is not "t", so the star grows until
            // the "." at 3 fits and the rest matches.
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over means the name was too short.
    return p == pattern.size();
}

}  // namespace

struct FileFind::FileFindInternal {
    enum State { NotListed, Listed, Exhausted };

    State state = NotListed;
    std::map<int, linuxfilestate> matches;
    int next = 0;
    std::string pattern;
    std::string folderPrefix;

    // Fills matches; false when nothing matched.
    bool list()
    {
        const size_t slash = pattern.rfind('/');
        if (slash == std::string::npos) return false;
        std::string folder = pattern.substr(0, slash);
        // "/name" searches the root folder, not an empty one.
        if (folder.empty()) folder = "/";
        const std::string namePattern = pattern.substr(slash + 1);

        Directory directory(folder);
        Dirent entry;
        int index = 0;
        while (directory.read(entry)) {
            if (entry.name == "." || entry.name == "..") continue;
            if (!wildcardMatch(entry.name, namePattern)) continue;

            FileInfo info;
            if (!File::stat(entry.fullPath, info)) continue;  // e.g. a dangling link

            linuxfilestate record;
            record.name = entry.name;
            // Keeps the low 32 bits as a signed number, which find() casts back: 3,000,000,000 is
            // held as -1,294,967,296 and comes out unchanged.
            record.size = static_cast<int32_t>(static_cast<uint32_t>(info.size));
            // File::stat follows links, so a link to a folder counts as a folder.
            record.isFile = S_ISDIR(info.mode) ? 0 : 1;
            matches[index++] = record;
        }
        return !matches.empty();
    }
};

FileFind::FileFind(const std::string& pattern) : internal(new FileFindInternal)
{
    internal->pattern = pattern;
    const size_t separator = pattern.find_last_of("/\\");
    if (separator != std::string::npos) internal->folderPrefix = pattern.substr(0, separator + 1);
}

FileFind::~FileFind()
{
    delete internal;
}

std::shared_ptr<FileFind::FileFindInfo> FileFind::find()
{
    if (internal->state == FileFindInternal::NotListed) {
        if (!internal->list()) {
            internal->matches.clear();
            return std::shared_ptr<FileFindInfo>();  // listed again next time
        }
        internal->state = FileFindInternal::Listed;
        internal->next = 0;
    }
    if (internal->state == FileFindInternal::Exhausted) return std::shared_ptr<FileFindInfo>();

    auto it = internal->matches.find(internal->next);
    // Keys run from 0 without gaps, so the first missing one is the end.
    if (it == internal->matches.end()) {
        internal->state = FileFindInternal::Exhausted;
        internal->matches.clear();
        return std::shared_ptr<FileFindInfo>();
    }
    ++internal->next;
    const linuxfilestate& record = it->second;
    const uint32_t attribute = record.isFile == 0 ? FileFindInfo::Attribute_Directory : 0;
    return std::make_shared<FileFindInfo>(attribute, static_cast<uint32_t>(record.size), record.name,
                                          internal->folderPrefix);
}

struct FileFind::FileFindInfo::FileFindInfoInternal {
    uint32_t attribute = 0;
    uint32_t size = 0;
    std::string name;
    std::string folderPrefix;
};

FileFind::FileFindInfo::FileFindInfo(uint32_t attribute, uint32_t size, const std::string& name,
                                     const std::string& folderPrefix)
    : internal(new FileFindInfoInternal)
{
    internal->attribute = attribute;
    internal->size = size;
    internal->name = name.substr(0, kMaxNameLength);
    internal->folderPrefix = folderPrefix;
}

FileFind::FileFindInfo::~FileFindInfo()
{
    delete internal;
}

uint32_t FileFind::FileFindInfo::getLength()
{
    return internal->size;
}

std::string FileFind::FileFindInfo::getFileName()
{
    return internal->name;
}

std::string FileFind::FileFindInfo::getFilePath()
{
    return internal->folderPrefix + internal->name;
}

// find() sets no bit but Attribute_Directory, so this and isHidden() are false for its results.
bool FileFind::FileFindInfo::isReadOnly()
{
    return (internal->attribute & Attribute_ReadOnly) != 0;
}

bool FileFind::FileFindInfo::isDirectory()
{
    return (internal->attribute & Attribute_Directory) != 0;
}

bool FileFind::FileFindInfo::isHidden()
{
    return (internal->attribute & Attribute_Hidden) != 0;
}

bool FileFind::FileFindInfo::isNormal()
{
    return internal->attribute == 0;
}

}  // namespace Base
}  // namespace Public
