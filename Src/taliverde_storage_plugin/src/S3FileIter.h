#ifndef __TALIVERDE_S3FILEITER_H__
#define __TALIVERDE_S3FILEITER_H__

#include "ObjectInfo.h"
#include "PluginRefCounter.h"
#include "StoragePluginInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The listing of one folder handed to the server: the sub-folders first,
// then the objects directly in the folder. The listing it walks never
// changes, so later changes of the index do not reach it. Only the count is thread-safe; one
// iterator is walked by one thread at a time.
class S3FileIter : public nx_spl::FileInfoIterator, public PluginRefCounter<S3FileIter> {
public:
    // subDirs: folder prefixes ending with "/" (as the index lists them);
    // objects: the objects directly in the folder.
    S3FileIter(const std::vector<std::string>& subDirs, const std::vector<ObjectInfo>& objects);
    // Walks a listing shared with the index's cache.
    explicit S3FileIter(std::shared_ptr<const ListResult> listing);
    ~S3FileIter() override;

    S3FileIter(const S3FileIter&) = delete;
    S3FileIter& operator=(const S3FileIter&) = delete;

    // ---- nxpl::PluginInterface ----
    void* queryInterface(const nxpl::NX_GUID& interfaceID) override;
    int addRef() override;
    int releaseRef() override;

    // ---- nx_spl::FileInfoIterator ----
    // The next entry, or null once every entry was returned; never an
    // error. The record and its text stay valid until the next call.
    nx_spl::FileInfo* next(int* ecode) override;

private:
    nx_spl::FileInfo* getNext();

    std::shared_ptr<const ListResult> listing;
    int32_t total;
    std::string currentName;
    nx_spl::FileInfo fileInfo;
    int32_t position = 0;
};

#endif
