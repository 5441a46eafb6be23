/*
 * Describes a file used as the body in the header, deriving the fields from its path and its state
 * on disk. writeFromFile calls it once the file has become the store.
 */
#include "WriteContentInternal.h"

#include "Base/File.h"
#include "Base/FileInfo.h"
#include "HTTP/FileETagCache.h"
#include "Socket/HTTPMediaType.h"

using Public::Base::File;
using Public::Base::FileInfo;

namespace Public {
namespace Network {

void WriteContent::WriteContentInternal::setWriteFileName(const std::string& path)
{
    if (!header) return;
    // Only a field spelled exactly "Content-Type" is the caller's choice.
    bool typeGiven = false;
    for (const auto& field : header->headers) {
        if (field.first == "Content-Type") typeGiven = true;
    }
    if (!typeGiven) header->headers["Content-Type"] = HTTPMediaType::getFileMediaType(path);

    header->push("ETag", FileETagCache::instance().etag(path));
    FileInfo info;
    // When stat fails, only this field is left out; the type and ETag are already set.
    if (File::stat(path, info)) header->push("Last-Modified", HTTPMediaType::getGMTTimeString((unsigned long)info.mtime));
}

}  // namespace Network
}  // namespace Public
