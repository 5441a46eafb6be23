#include "S3IODevice.h"

#include "DownloadFiles.h"
#include "DurableFiles.h"
#include "PluginPaths.h"
#include "S3UploadManager.h"

#include "Base/Guid.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

using namespace Public::Base;

namespace {

const double kGiB = 1024.0 * 1024.0 * 1024.0;

void setCode(int* ecode, int code)
{
    if (ecode) *ecode = code;
}

// Moves a finished download to the cache path unless a copy is there
// already (another device fetched the same file meanwhile, or wrote it):
// 0 moved, 1 an existing copy was kept, -1 failure.
int moveIntoPlace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return 1;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the no-replace rename: the check and the move are
    // two steps, still never over a copy that existed before.
    if (File::access(to)) return 1;
    return File::rename(from, to) ? 0 : -1;
}

}  // namespace

S3IODevice::S3IODevice(const std::shared_ptr<S3Client>& client_, const std::string& bucket_, const std::string& url_,
                       int mode_, const std::shared_ptr<S3UploadManager>& uploadManager_,
                       const StorageCallback& callback_, bool trustCopy_)
    : mode(mode_),
      trustCopy(trustCopy_),
      url(url_),
      bucket(bucket_),
      file(std::make_shared<File>(std::string())),
      cachePath(S3UploadManager::cachePathOf(url_)),
      dataPath(cachePath),
      client(client_),
      uploadManager(uploadManager_),
      callback(callback_)
{
    std::lock_guard<std::mutex> lock(mutex);
    initLocalFile();
}

S3IODevice::~S3IODevice()
{
    file->close();

    // Only a whole file goes to the store: a partial download must never
    // replace the object it came from.
    uint64_t reported = 0;
    if ((mode & nx_spl::io::WriteAccess) != 0 && fileSize != 0 && !incomplete && !tooLarge) {
        queueUpload();
        reported = fileSize;
    }
    if (dataPath != cachePath) {
        File::remove(dataPath);
        DownloadFiles::release(dataPath);
    }

    const int openCount = callback(cachePath, url, reported);
    loginfo("S3IODevice::~S3IODevice: url:%s mode:%d size:%d pos:%lld operCnt:%d readCnt:%d writeCnt:%d openCnt:%d "
            "freeSize:%0.2fGB(%llu)",
            File::baseName(cachePath), mode, fileSize, position, operCount, readBytes, writeBytes, openCount,
            reported / kGiB, reported);
}

void S3IODevice::queueUpload()
{
    if (!uploadManager) return;
    // The data reaches the disk before the entry that names it: an entry
    // that survives a power cut must never point at bytes the cut took.
    // One sync per closed file; the copy's name needs none of its own, as
    // the entry's save syncs the cache folder, which holds both, after it.
    uint64_t closedLength = fileSize;
    if (!DurableFiles::syncData(cachePath, &closedLength)) {
        if (!File::access(cachePath)) {
            // Removed while open: nothing is left to upload.
            loginfo("S3IODevice::~S3IODevice: url:%s removed while open, nothing to upload",
                    File::baseName(cachePath));
            return;
        }
        logerror("S3IODevice::~S3IODevice: url:%s cannot be synced to disk: %s", File::baseName(cachePath),
                 std::strerror(errno));
    }
    uploadManager->append(bucket, cachePath, url, closedLength);
}

void* S3IODevice::queryInterface(const nxpl::NX_GUID& interfaceID)
{
    return pQueryInterface<nx_spl::IODevice>(interfaceID, nx_spl::IID_IODevice);
}

int S3IODevice::addRef() { return pAddRef(); }

int S3IODevice::releaseRef() { return pReleaseRef(); }

int S3IODevice::getMode() const { return mode; }

std::string S3IODevice::localPath() const { return cachePath; }

bool S3IODevice::usable() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !tooLarge;
}

bool S3IODevice::complete() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !incomplete;
}

void S3IODevice::initLocalFile()
{
    uint64_t freeSize = 0;
    const int openCount = callback(std::string(), std::string(), freeSize);
    loginfo("S3IODevice::S3IODevice: url:%s mode:%d openCnt:%d freeSize:%0.2fGB(%llu)", File::baseName(cachePath),
            mode, openCount, freeSize / kGiB, freeSize);

    const bool cached = File::access(cachePath);
    if (cached && trustCopy) {
        fileSize = File::getLength(cachePath);
        if (fileSize > kMaxFileSize) {
            logerror("S3IODevice::S3IODevice: url:%s size:%llu too large", File::baseName(cachePath), fileSize);
            tooLarge = true;
        }
        return;
    }

    S3Outcome<S3ObjectHead> head;
    if (client) head = client->headObject(bucket, url);
    if (cached) {
        // A copy that does not match the index is not served: after a power
        // cut it may hold only part of the object. Without the object it
        // can be neither checked nor replaced.
        if (!head.ok) {
            logerror("S3IODevice::S3IODevice: url:%s cache copy not trusted and the object cannot be fetched "
                     "err[%s]:%s",
                     File::baseName(cachePath), head.error.name, head.error.message);
            incomplete = true;
            return;
        }
        logwarn("S3IODevice::S3IODevice: url:%s cache copy of %llu bytes not trusted, fetched again (%llu bytes)",
                File::baseName(cachePath), File::getLength(cachePath), head.value.contentLength);
    }
    if (head.ok) {
        if (head.value.contentLength > kMaxFileSize) {
            logerror("S3IODevice::S3IODevice: url:%s size:%llu too large", File::baseName(cachePath),
                     head.value.contentLength);
            tooLarge = true;
            return;
        }
        downloadObject(head.value.contentLength);
        return;
    }

    if ((mode & nx_spl::io::WriteAccess) == 0) return;
    // Created only when missing: another device may have made the file and
    // written to it since the check above.
    const int fd = ::open(cachePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        logerror("open local file:%s failed", cachePath);
        return;
    }
    ::close(fd);
    fileSize = File::getLength(cachePath);
}

void S3IODevice::downloadObject(uint64_t total)
{
    const uint64_t started = Time::getCurrentMilliSecond();
    // The object lands in a file of its own and takes the cache name only
    // when whole, so a cut download is never taken for a cache copy.
    // Claimed before it exists, so the cache sweep never takes it for the
    // leftover of an earlier process.
    const std::string temporary =
        GetCacheFile(DownloadFiles::kPrefix + Guid::createGuid().getShortStringStream());
    DownloadFiles::claim(temporary);
    if (!file->open(temporary, File::OpenFlag_Write)) {
        logerror("open local file failed");
        DownloadFiles::release(temporary);
        incomplete = true;
        return;
    }
    dataPath = temporary;

    bool whole = true;
    uint64_t offset = 0;
    while (offset < total) {
        const uint64_t chunk = std::min(total - offset, kDownloadChunk);
        uint64_t received = 0;
        const S3Outcome<uint64_t> outcome = client->getObjectRange(
            bucket, url, offset, offset + chunk, [this, &received](const char* data, size_t length) {
                const int64_t written = file->write(data, length);
                if (written > 0) received += static_cast<uint64_t>(written);
                return written == static_cast<int64_t>(length);
            });
        offset += received;
        fileSize += received;
        if (!outcome.ok || received == 0) {
            logerror("S3IODevice::GetObjectFromNet url:%s failed at %llu of %llu err[%s]:%s",
                     File::baseName(cachePath), offset, total, outcome.error.name, outcome.error.message);
            whole = false;
            break;
        }
    }
    loginfo("S3IODevice::GetObjectFromNet url:%s size:%d use:%llu ms", File::baseName(cachePath), fileSize,
            Time::getCurrentMilliSecond() - started);
    file->flush();
    file->close();

    if (!whole) {
        incomplete = true;
        return;
    }
    // On disk before it takes the cache name: a copy that a power cut
    // leaves short is never found under that name.
    if (!DurableFiles::syncData(temporary)) {
        logerror("S3IODevice::GetObjectFromNet url:%s cannot be synced to disk", File::baseName(cachePath));
        incomplete = true;
        return;
    }
    // A copy that was not trusted is replaced; otherwise a copy made
    // meanwhile by another device wins.
    const int moved = trustCopy ? moveIntoPlace(temporary, cachePath) : (File::rename(temporary, cachePath) ? 0 : -1);
    if (moved < 0) {
        logerror("S3IODevice::GetObjectFromNet url:%s cannot move the download into place", File::baseName(cachePath));
        incomplete = true;
        return;
    }
    dataPath = cachePath;
    if (moved == 1) {
        File::remove(temporary);
        fileSize = File::getLength(cachePath);
    }
    DownloadFiles::release(temporary);
}

bool S3IODevice::openAt(uint32_t flags)
{
    if (!file->isOpen()) {
        if (!file->open(dataPath, flags)) return false;
    }
    file->seek(static_cast<int64_t>(position), File::Seek_Begin);
    return true;
}

uint32_t S3IODevice::read(void* dst, uint32_t length, int* ecode)
{
    std::lock_guard<std::mutex> lock(mutex);
    setCode(ecode, nx_spl::error::NoError);
    if ((mode & nx_spl::io::ReadAccess) == 0) {
        setCode(ecode, nx_spl::error::ReadNotSupported);
        return 0;
    }
    if (!openAt(File::OpenFlag_Read)) {
        loginfo("S3IODevice::read open file:%s failed", File::baseName(cachePath));
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    const uint64_t wanted = position >= fileSize ? 0 : std::min<uint64_t>(length, fileSize - position);
    int64_t got = wanted == 0 ? 0 : file->read(dst, static_cast<size_t>(wanted));
    if (got < 0) got = 0;
    file->close();

    position += static_cast<uint64_t>(got);
    readBytes += static_cast<uint64_t>(got);
    ++operCount;
    return static_cast<uint32_t>(got);
}

uint32_t S3IODevice::write(const void* src, uint32_t length, int* ecode)
{
    std::lock_guard<std::mutex> lock(mutex);
    setCode(ecode, nx_spl::error::NoError);
    if ((mode & nx_spl::io::WriteAccess) == 0) {
        setCode(ecode, nx_spl::error::WriteNotSupported);
        return 0;
    }
    // A cut download is no base for writes: the result would be uploaded
    // over the whole object.
    if (incomplete || tooLarge) {
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    if (position + length > kMaxFileSize) {
        logerror("S3IODevice::write file:%s would pass 4GB", File::baseName(cachePath));
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    if (!openAt(File::OpenFlag_ReadWrite)) {
        loginfo("S3IODevice::write open file:%s failed", File::baseName(cachePath));
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    int64_t written = length == 0 ? 0 : file->write(src, length);
    if (written < 0) written = 0;
    // Only a write-only device keeps the file open (and buffered) between
    // calls; a device that also reads must find every byte in the file.
    if (mode != nx_spl::io::WriteAccess) {
        file->flush();
        file->close();
    }

    position += static_cast<uint64_t>(written);
    // The file's length, not a sum of writes: rewriting bytes does not grow it.
    fileSize = std::max(fileSize, position);
    writeBytes += static_cast<uint64_t>(written);
    ++operCount;
    return static_cast<uint32_t>(written);
}

uint32_t S3IODevice::size(int* ecode)
{
    std::lock_guard<std::mutex> lock(mutex);
    setCode(ecode, nx_spl::error::NoError);
    // A cache file of 4 GiB or more (not made through a device) answers the
    // largest length rather than a wrapped, small one.
    const uint64_t length = File::getLength(dataPath);
    return static_cast<uint32_t>(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
}

int S3IODevice::seek(uint64_t target, int* ecode)
{
    std::lock_guard<std::mutex> lock(mutex);
    setCode(ecode, nx_spl::error::NoError);
    if (target > fileSize) {
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    position = target;
    if (file->isOpen()) file->seek(static_cast<int64_t>(position), File::Seek_Begin);
    return 1;
}
