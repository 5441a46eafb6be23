#include "S3FileIter.h"

#include "Base/PrintLog.h"

S3FileIter::S3FileIter(const std::vector<std::string>& subDirs_, const std::vector<ObjectInfo>& objects_)
    : subDirs(subDirs_), objects(objects_), total(static_cast<int32_t>(subDirs_.size() + objects_.size()))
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
    if (position >= total) return nullptr;

    const size_t folders = subDirs.size();
    const size_t index = static_cast<size_t>(position);
    if (index < folders) {
        const std::string& prefix = subDirs[index];
        // The prefix ends with the delimiter; the server wants the folder.
        currentName = "/" + prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1);
        fileInfo.size = 0;
        fileInfo.type = nx_spl::isDir;
    } else {
        const ObjectInfo& object = objects[index - folders];
        currentName = "/" + object.key;
        fileInfo.size = object.size;
        fileInfo.type = nx_spl::isFile;
    }
    fileInfo.url = currentName.c_str();
    ++position;
    logtrace("S3FileIter url[%d]:%s", position, currentName);
    return &fileInfo;
}
