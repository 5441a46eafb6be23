/*
 * Turns a folder listing into the server's entries, one per call: next() clears the error code,
 * and getNext() fills a single reused record from the current position, then advances it.
 */
#include "S3FileIter.h"

#include "Base/PrintLog.h"

S3FileIter::S3FileIter(const std::vector<std::string>& subDirs, const std::vector<ObjectInfo>& objects)
    : S3FileIter(std::make_shared<const ListResult>(ListResult{objects, subDirs}))
{
}

// The sum reads the member because listing_ has been moved from; this needs listing declared
// before total in the class.
S3FileIter::S3FileIter(std::shared_ptr<const ListResult> listing_)
    : listing(std::move(listing_)), total(static_cast<int32_t>(listing->subDirs.size() + listing->objects.size()))
{
    fileInfo.url = nullptr;
    fileInfo.size = 0;
    fileInfo.type = nx_spl::isFile;
}

S3FileIter::~S3FileIter() { logtrace("S3FileIter url[%d] free", position); }

void* S3FileIter::queryInterface(const nxpl::NX_GUID& interfaceID)
{
    return pQueryInterface<nx_spl::FileInfoIterator>(interfaceID, nx_spl::IID_FileInfoIterator);
}

int S3FileIter::addRef() { return pAddRef(); }

int S3FileIter::releaseRef() { return pReleaseRef(); }

nx_spl::FileInfo* S3FileIter::next(int* ecode)
{
    if (ecode) *ecode = nx_spl::error::NoError;
    return getNext();
}

nx_spl::FileInfo* S3FileIter::getNext()
{
    // The position stays at total, so further calls keep returning null.
    if (position >= total) return nullptr;

    const size_t folders = listing->subDirs.size();
    const size_t index = static_cast<size_t>(position);
    // The name's buffer is reused from entry to entry.
    currentName.assign(1, '/');
    if (index < folders) {
        // A prefix "a/b/" is handed out as "/a/b".
        const std::string& prefix = listing->subDirs[index];
        // The prefix ends with the delimiter; the server wants the folder.
        currentName.append(prefix, 0, prefix.empty() ? 0 : prefix.size() - 1);
        fileInfo.size = 0;
        fileInfo.type = nx_spl::isDir;
    } else {
        // With 2 folders, position 3 gives objects[1].
        const ObjectInfo& object = listing->objects[index - folders];
        currentName.append(object.key);
        fileInfo.size = object.size;
        fileInfo.type = nx_spl::isFile;
    }
    // Taken only after the appends, which may reallocate the buffer.
    fileInfo.url = currentName.c_str();
    ++position;
    logtrace("S3FileIter url[%d]:%s", position, currentName);
    return &fileInfo;
}
