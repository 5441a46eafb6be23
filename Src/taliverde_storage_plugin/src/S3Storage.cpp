#include "S3Storage.h"

#include "PeriodicScheduler.h"
#include "PluginPaths.h"
#include "S3CacheManager.h"
#include "S3FileIter.h"
#include "S3IODevice.h"
#include "S3StorageFactory.h"
#include "S3UploadManager.h"
#include "UploadList.h"
#include "s3/S3CurlClient.h"

#include "Base/File.h"
#include "Base/JsonValue.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/URL.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <shared_mutex>
#include <vector>

using namespace Public::Base;

namespace {

const double kGiB = 1024.0 * 1024.0 * 1024.0;

std::mutex gClientMakerMutex;
S3Storage::ClientMaker gClientMaker;

// Keys per DeleteObjects request, the store's limit.
const size_t kDeleteBatch = 1000;
// Keys per ListObjectsV2 page, the store's limit.
const size_t kListBatch = 1000;
// Longest archive path: its cache copy's name is the path flattened.
const size_t kMaxNameLength = 255;

void setCode(int* ecode, int code)
{
    if (ecode) *ecode = code;
}

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Recordings are indexed when the server gives them their final name.
bool isRecordingName(const std::string& path) { return File::baseName(path).find(".mkv") != std::string::npos; }

// No empty, "." or ".." segment after the leading "/": such keys name
// another object (or bucket) once a path is normalised on its way to the
// store, and an empty one lists as a folder that cannot be opened.
bool hasPlainSegments(const std::string& path)
{
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const size_t length = end - start;
        if (length == 0 || (length == 1 && path[start] == '.') ||
            (length == 2 && path.compare(start, 2, "..") == 0)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A file's archive path: "/" first (without it the cache name could be one
// of the plug-in's own files, such as the index), a name after the last
// "/", and a flattened name that fits the file system.
bool isValidFilePath(const std::string& path)
{
    return !path.empty() && path[0] == '/' && path.back() != '/' && path.size() <= kMaxNameLength &&
           hasPlainSegments(path);
}

// A folder's path: empty for the whole bucket, "/" (a prefix under which
// no key lies), else as a file's.
bool isValidDirPath(const std::string& path)
{
    return path.empty() || path == "/" || (path[0] == '/' && hasPlainSegments(path));
}

// The index prefix of a folder: "" for the whole bucket, else the key and "/".
std::string folderPrefix(const std::string& path) { return path.empty() ? std::string() : path.substr(1) + "/"; }

// The region of hosts named like s3.<region>.<provider domain>; empty when
// the host does not follow that pattern.
std::string regionOfHost(const std::string& hostname)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = hostname.find('.', start);
        parts.push_back(hostname.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 4 || parts[0] != "s3") return std::string();
    std::string region = parts[1];
    std::transform(region.begin(), region.end(), region.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return region;
}

}  // namespace

void S3Storage::setClientMakerForTest(const ClientMaker& maker)
{
    std::lock_guard<std::mutex> lock(gClientMakerMutex);
    gClientMaker = maker;
}

S3Storage::S3Storage(const std::string& url_, const std::string& bucket_, uint64_t totalSize_,
                     const std::shared_ptr<S3Client>& client_)
    : url(url_), bucket(bucket_), client(client_), totalSize(totalSize_)
{
    initClient();

    uploadManager = std::make_shared<S3UploadManager>(client, bucket);

    timer = std::make_shared<Timer>("S3StorageTimer");
    timer->start(Timer::Proc(&S3Storage::onPoolTimer, this), 0, 10000, 0);

    available = checkAvailable();

    cacheManager = std::make_shared<S3CacheManager>(GetCacheFile(bucket + "_cache.db"), client, bucket);

    getUsedSize();

    int days = 7;
    int hour = 0;
    int minute = 0;
    readS3SynTimeSet(days, hour, minute);
    scheduler = std::make_shared<PeriodicScheduler>(days, hour, minute, PeriodicScheduler::now());
    // A new index (a new cache folder) or one restored from a backup does
    // not know the bucket as it is: re-list on the first pass rather than
    // days later.
    if (cacheManager->isFreshIndex()) {
        loginfo("S3Storage::S3Storage bucket:%s index is new or restored, re-listing on the next tick", bucket);
        // Until that listing has completed the used size is not known, and
        // free space is not reported.
        spaceKnown = false;
        scheduler->requestRun();
    }

    constructed = true;
}

S3Storage::~S3Storage()
{
    loginfo("S3Storage::~S3Storage bucket:%s", bucket);
    closed = true;
    {
        // Devices that outlive the storage skip its callback from now on.
        std::unique_lock<std::shared_mutex> guard(deviceLink->mutex);
        deviceLink->storage = nullptr;
    }

    S3StorageFactory::withInstance([this](S3StorageFactory& factory) { factory.removeStorage(this); });

    if (uploadManager) uploadManager->stop();

    timer->stopAndWait();
    loginfo("S3Storage::~S3Storage bucket:%s end", bucket);

    scheduler.reset();
    cacheManager.reset();
    uploadManager.reset();
    client.reset();
    openFiles.clear();
    timer.reset();
}

void* S3Storage::queryInterface(const nxpl::NX_GUID& interfaceID)
{
    return pQueryInterface<nx_spl::Storage>(interfaceID, nx_spl::IID_Storage);
}

int S3Storage::addRef() { return pAddRef(); }

int S3Storage::releaseRef() { return pReleaseRef(); }

void S3Storage::initClient()
{
    if (client) return;

    const URL parsed(url);
    S3ClientConfig config;
    config.endpoint = parsed.getHost();
    const std::string region = regionOfHost(parsed.getHostname());
    if (!region.empty()) config.region = region;

    const URL::AuthenInfo auth = parsed.getAuthenInfo();
    // The access key is an identifier and helps to tell storages apart; of
    // the secret only its length is shown.
    loginfo("%s protocal:%s host:%s userName:%s password len=%d", bucket, parsed.getProtocol(), parsed.getHost(),
            auth.username, static_cast<int>(auth.password.size()));

    config.accessKey = auth.username;
    config.secretKey = auth.password;

    ClientMaker maker;
    {
        std::lock_guard<std::mutex> lock(gClientMakerMutex);
        maker = gClientMaker;
    }
    client = maker ? maker(config) : std::make_shared<S3CurlClient>(config);
}

bool S3Storage::checkAvailable()
{
    if (!client) {
        logerror("mS3Client->ListBuckets...%s", "no client");
        return false;
    }

    const S3Outcome<std::vector<std::string>> outcome = client->listBuckets();
    if (!outcome.ok) {
        logerror("mS3Client->ListBuckets...%s", outcome.error.message);
        return false;
    }
    for (const std::string& found : outcome.value) {
        if (found == bucket) return true;
    }
    logerror("mS3Client->FindBucket...%s not found among the %d buckets of this key", bucket,
             static_cast<int>(outcome.value.size()));
    return false;
}

void S3Storage::getUsedSize()
{
    uint64_t sum = 0;
    if (cacheManager) {
        for (const ObjectInfo& object : cacheManager->getAllObjects(false)) sum += object.size;
    }

    uint64_t freeSpace = 0;
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        usedSize = std::min(sum, totalSize);
        freeSpace = freeSpaceLocked();
    }
    loginfo("S3Storage::getUsedSize usageSize:%0.2fGB(%llu) totalSize:%0.2fGB(%llu) freeSize:%0.2fGB(%llu) ",
            sum / kGiB, sum, totalSize / kGiB, totalSize, freeSpace / kGiB, freeSpace);
}

uint64_t S3Storage::usedBytes()
{
    std::lock_guard<std::mutex> lock(storageMutex);
    return usedSize;
}

uint64_t S3Storage::freeSpaceLocked() const { return totalSize - usedSize; }

void S3Storage::addUsedLocked(uint64_t bytes) { usedSize = bytes >= totalSize - usedSize ? totalSize : usedSize + bytes; }

void S3Storage::subUsedLocked(uint64_t bytes) { usedSize = bytes >= usedSize ? 0 : usedSize - bytes; }

int S3Storage::isAvailable()
{
    const bool result = checkAvailable();
    available = result;
    loginfo("S3Storage::isAvailable...%d", result ? 1 : 0);
    return result ? 1 : 0;
}

uint64_t S3Storage::getTotalSpace(int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    return totalSize;
}

uint64_t S3Storage::getFreeSpace(int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!spaceKnown) {
        setCode(ecode, nx_spl::error::SpaceInfoNotAvailable);
        logtrace("S3Storage::getFreeSpace bucket:%s not listed yet", bucket);
        return 0;
    }
    uint64_t freeSpace = 0;
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        freeSpace = freeSpaceLocked();
    }
    logtrace("S3Storage::getFreeSpace freeSize:%0.2fGB(%llu)", freeSpace / kGiB, freeSpace);
    return freeSpace;
}

int S3Storage::getCapabilities() const
{
    return nx_spl::cap::ListFile | nx_spl::cap::RemoveFile | nx_spl::cap::ReadFile | nx_spl::cap::WriteFile;
}

nx_spl::IODevice* S3Storage::open(const char* url_, int flags, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return nullptr;
    }
    const std::string path = textOf(url_);
    if (!isValidFilePath(path)) {
        logerror("S3Storage::open url:%s invalid", path);
        setCode(ecode, nx_spl::error::UnknownError);
        return nullptr;
    }

    // Counted before the download starts, so the cache sweep leaves the
    // file alone from the first byte; each device gives its count back.
    // Under the cache-file lock, so the sweep's check and removal of a
    // file happen wholly before or after this claim.
    const std::string localPath = S3UploadManager::cachePathOf(path);
    int opened = 0;
    {
        std::lock_guard<std::mutex> claim(S3StorageFactory::cacheFileMutex());
        std::lock_guard<std::mutex> lock(storageMutex);
        opened = ++openFiles[localPath];
    }
    const bool trustCopy = opened > 1 || trustCacheCopy(path, localPath);

    const std::shared_ptr<DeviceLink> link = deviceLink;
    const S3IODevice::StorageCallback callback(
        [link](const std::string& local, const std::string& archivePath, uint64_t& size) -> int {
            std::shared_lock<std::shared_mutex> guard(link->mutex);
            return link->storage ? link->storage->ioDeviceDestroyCallback(local, archivePath, size) : 0;
        });
    S3IODevice* device = new S3IODevice(client, bucket, path, flags, uploadManager, callback, trustCopy);
    // Only a whole copy is served: a download cut short (or a copy that
    // could not be fetched again) would pass part of the file for all of
    // it. The device takes its partial download with it.
    if (!device->usable() || !device->complete()) {
        if (!device->complete()) logerror("S3Storage::open url:%s cannot be read whole", path);
        device->releaseRef();
        setCode(ecode, nx_spl::error::UnknownError);
        return nullptr;
    }
    return device;
}

bool S3Storage::trustCacheCopy(const std::string& path, const std::string& localPath)
{
    if (!File::access(localPath)) return true;
    // A copy still to upload is the file itself, whatever the index says.
    if (UploadList::listed(localPath)) return true;
    uint64_t indexed = 0;
    if (!cacheManager || !cacheManager->presentSize(path.substr(1), indexed)) return true;
    return indexed == File::getLength(localPath);
}

void S3Storage::removeFile(const char* url_, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return;
    }
    const std::string path = textOf(url_);
    if (!isValidFilePath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return;
    }

    const uint64_t size = fileSize(path.c_str(), ecode);
    const std::string localPath = S3UploadManager::cachePathOf(path);
    // The queue keeps the file until the object is gone: a failed delete
    // changes nothing, and no upload of it starts meanwhile.
    if (uploadManager) uploadManager->beginRemoval(localPath);

    const S3Outcome<S3Empty> outcome = client->deleteObject(bucket, path);
    if (!outcome.ok) {
        if (uploadManager) uploadManager->endRemoval(localPath, false);
        setCode(ecode, nx_spl::error::UnknownError);
        logerror("S3Storage::removeFile url:%s err[%s]:%s", path, outcome.error.name, outcome.error.message);
        return;
    }
    setCode(ecode, nx_spl::error::NoError);

    const bool queued = uploadManager && uploadManager->endRemoval(localPath, true);
    uint64_t freeSpace = 0;
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        if (cacheManager) cacheManager->markDeleted(path.substr(1));
        subUsedLocked(size);
        freeSpace = freeSpaceLocked();
    }
    loginfo("S3Storage::removeFile %s isRemove:%d freeSize:%llu", path, queued ? 1 : 0, freeSpace);
    File::remove(localPath);
}

void S3Storage::removeDir(const char* url_, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return;
    }
    const std::string path = textOf(url_);
    if (!isValidDirPath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return;
    }

    bool complete = true;
    const uint64_t removed = removePrefix(folderPrefix(path), complete);
    uint64_t freeSpace = 0;
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        subUsedLocked(removed);
        freeSpace = freeSpaceLocked();
    }
    // Objects the store kept: the folder is not gone.
    if (!complete) setCode(ecode, nx_spl::error::UnknownError);
    loginfo("S3Storage::removeDir %s freeSize:%llu", path, freeSpace);
}

uint64_t S3Storage::removePrefix(std::string prefix, bool& complete)
{
    if (!prefix.empty() && prefix.back() != '/') prefix += "/";
    if (!cacheManager) return 0;
    const ListResult listing = cacheManager->listObjects(prefix, "/", false);

    uint64_t removed = 0;
    for (const std::string& subDir : listing.subDirs) {
        if (subDir.size() <= prefix.size()) {
            logerror("S3Storage::removeDir sub dir:[%s] invalid", subDir);
            continue;
        }
        logtrace("S3Storage::removeDir sub dir:%s", subDir);
        removed += removePrefix(subDir, complete);
    }

    const size_t count = listing.objects.size();
    for (size_t first = 0; first < count; first += kDeleteBatch) {
        const size_t last = std::min(count, first + kDeleteBatch);
        std::vector<std::string> keys;
        std::vector<std::string> localPaths;
        keys.reserve(last - first);
        localPaths.reserve(last - first);
        for (size_t i = first; i < last; ++i) {
            keys.push_back(listing.objects[i].key);
            localPaths.push_back(S3UploadManager::cachePathOf("/" + keys.back()));
            // As in removeFile: the queue lets go only of what was deleted.
            if (uploadManager) uploadManager->beginRemoval(localPaths.back());
        }

        const S3Outcome<std::vector<S3DeleteFailure>> outcome = client->deleteObjects(bucket, keys, true);
        if (!outcome.ok) {
            for (const std::string& localPath : localPaths) {
                if (uploadManager) uploadManager->endRemoval(localPath, false);
            }
            logerror("S3Storage::removeDir DeleteObjects:%s err[%s]:%s", prefix, outcome.error.name,
                     outcome.error.message);
            complete = false;
            break;
        }

        // Keys the store could not delete stay in the index and the used size.
        std::set<std::string> failed;
        for (const S3DeleteFailure& failure : outcome.value) {
            logerror("S3Storage::removeDir DeleteObjects:%s key:%s err[%s]:%s", prefix, failure.key, failure.code,
                     failure.message);
            failed.insert(failure.key);
            complete = false;
        }
        std::vector<std::string> deleted;
        deleted.reserve(keys.size());
        for (size_t i = first; i < last; ++i) {
            const ObjectInfo& object = listing.objects[i];
            const bool gone = failed.count(object.key) == 0;
            if (uploadManager) uploadManager->endRemoval(localPaths[i - first], gone);
            if (!gone) continue;
            deleted.push_back(object.key);
            removed += object.size;
        }
        {
            std::lock_guard<std::mutex> lock(storageMutex);
            cacheManager->markDeleted(deleted);
        }
        // The cache copies go as removeFile's do, open or not.
        for (size_t i = first; i < last; ++i) {
            if (failed.count(listing.objects[i].key) == 0) File::remove(localPaths[i - first]);
        }
    }
    return removed;
}

void S3Storage::renameFile(const char* oldUrl, const char* newUrl, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    const std::string oldPath = textOf(oldUrl);
    const std::string newPath = textOf(newUrl);
    loginfo("S3Storage::renameFile %s -> %s", oldPath, newPath);
    if (!isValidFilePath(oldPath) || !isValidFilePath(newPath)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return;
    }

    // A device open on the new name's cache copy would be written over.
    const std::string newLocal = S3UploadManager::cachePathOf(newPath);
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        if (openFiles.count(newLocal) != 0) {
            setCode(ecode, nx_spl::error::UnknownError);
            return;
        }
    }
    if (!uploadManager || !uploadManager->rename(oldPath, newPath)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return;
    }

    // A file whose old name is not a recording's was indexed and counted
    // when its device closed: its row moves and the used size stays.
    const bool wasIndexed = !isRecordingName(oldPath);
    if (!wasIndexed && !isRecordingName(newPath)) return;

    const uint64_t length = File::getLength(newLocal);
    std::lock_guard<std::mutex> lock(storageMutex);
    if (wasIndexed && cacheManager) cacheManager->markDeleted(oldPath.substr(1));
    if (length != 0 && cacheManager) cacheManager->updateCache({ObjectInfo{newPath.substr(1), length}});
    if (!wasIndexed) addUsedLocked(length);
}

nx_spl::FileInfoIterator* S3Storage::getFileIterator(const char* dirUrl, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return nullptr;
    }
    const std::string path = textOf(dirUrl);
    if (!isValidDirPath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return nullptr;
    }

    const std::string prefix = folderPrefix(path);
    S3CacheManager::SharedListing listing =
        cacheManager ? cacheManager->folderListing(prefix, "/") : std::make_shared<const ListResult>();

    const auto invalid = [&](const std::string& subDir) { return subDir.size() <= prefix.size(); };
    if (std::any_of(listing->subDirs.begin(), listing->subDirs.end(), invalid)) {
        auto kept = std::make_shared<ListResult>(*listing);
        for (const std::string& subDir : listing->subDirs) {
            if (invalid(subDir)) logerror("S3Storage::getFileIterator sub dir:[%s] invalid", subDir);
        }
        kept->subDirs.erase(std::remove_if(kept->subDirs.begin(), kept->subDirs.end(), invalid), kept->subDirs.end());
        listing = std::move(kept);
    }
    logtrace("S3Storage::getFileIterator dir:%s sub dirs:%s objects:%d", prefix,
             std::to_string(listing->subDirs.size()), static_cast<int>(listing->objects.size()));
    return new S3FileIter(std::move(listing));
}

int S3Storage::fileExists(const char* url_, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return 0;
    }
    const std::string path = textOf(url_);
    if (!isValidFilePath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    if (File::access(S3UploadManager::cachePathOf(path))) return 1;

    const bool found = client->headObject(bucket, path).ok;
    loginfo("S3Storage::fileExists %s ret:%d", path, found ? 1 : 0);
    return found ? 1 : 0;
}

int S3Storage::dirExists(const char* url_, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return 0;
    }
    const std::string path = textOf(url_);
    if (path.empty()) return 1;
    if (!isValidDirPath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    const bool found = cacheManager && cacheManager->existsObject(folderPrefix(path));
    loginfo("S3Storage::dirExists %s ret:%d", path, found ? 1 : 0);
    return found ? 1 : 0;
}

uint64_t S3Storage::fileSize(const char* url_, int* ecode)
{
    setCode(ecode, nx_spl::error::NoError);
    const std::string path = textOf(url_);
    if (!isValidFilePath(path)) {
        setCode(ecode, nx_spl::error::UnknownError);
        return 0;
    }
    const std::string localPath = S3UploadManager::cachePathOf(path);
    if (File::access(localPath)) return File::getLength(localPath);

    if (!available) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        return 0;
    }
    const S3Outcome<S3ObjectHead> outcome = client->headObject(bucket, path);
    if (!outcome.ok) {
        setCode(ecode, nx_spl::error::StorageUnavailable);
        logerror("S3Storage::fileSize file:%s err[%s]:%s", path, outcome.error.name, outcome.error.message);
        return 0;
    }
    loginfo("S3Storage::fileSize %s ret:%lu", path, outcome.value.contentLength);
    return outcome.value.contentLength;
}

int S3Storage::ioDeviceDestroyCallback(const std::string& localPath, const std::string& path, uint64_t& size)
{
    std::lock_guard<std::mutex> lock(storageMutex);
    if (!localPath.empty()) {
        auto it = openFiles.find(localPath);
        if (it != openFiles.end() && --it->second <= 0) openFiles.erase(it);
    }

    // Recordings are indexed when the server renames them to their final
    // name, not under the temporary one.
    if (!isRecordingName(path) && !path.empty() && size > 0) {
        if (cacheManager) cacheManager->updateCache({ObjectInfo{path.substr(1), size}});
        addUsedLocked(size);
    }
    size = freeSpaceLocked();
    return static_cast<int>(openFiles.size());
}

bool S3Storage::checkFileUsing(const std::string& localPath, bool wait)
{
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        if (openFiles.count(localPath) != 0) {
            loginfo("S3Storage::checkFileUsing file:%s is opening", localPath);
            return true;
        }
    }

    // The queue is asked without storageMutex.
    bool dropped = wait;
    std::string cloudPath;
    if (uploadManager && uploadManager->checkFileUsing(localPath, dropped, cloudPath)) {
        loginfo("S3Storage::checkFileUsing file:%s is uploading", localPath);
        return true;
    }
    // Only a queued upload really given up leaves the index and the used
    // size; a file this storage does not queue, or whose upload finished,
    // is in the bucket (or another storage's).
    if (!wait || !dropped) return false;

    uint64_t freeSpace = 0;
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        // The used size counts what the index took in: a recording never
        // renamed has no row and was never counted.
        uint64_t counted = 0;
        if (!cloudPath.empty() && cacheManager) {
            const std::string key = cloudPath.substr(1);
            if (cacheManager->presentSize(key, counted)) cacheManager->markDeleted(key);
        }
        subUsedLocked(counted);
        freeSpace = freeSpaceLocked();
    }
    loginfo("S3Storage::checkFileUsing file:%s wait uploading, freeSize:%llu", localPath, freeSpace);
    return false;
}

void S3Storage::checkUpload()
{
    if (uploadManager) uploadManager->onPoolTimerProc();
}

std::shared_ptr<S3UploadItem> S3Storage::takeUploadToStart()
{
    return uploadManager ? uploadManager->takeItemToStart() : nullptr;
}

bool S3Storage::uploadListLoaded()
{
    return !uploadManager || uploadManager->listLoaded();
}

bool S3Storage::uploadGivenUp(const std::string& localPath, bool release)
{
    if (!uploadManager) return false;
    return release ? uploadManager->forgetGivenUp(localPath) : uploadManager->gaveUp(localPath);
}

void S3Storage::readS3SynTimeSet(int& days, int& hour, int& minute)
{
    days = 7;
    hour = 0;
    minute = 0;

    JsonValue root;
    if (!ReadStorageConfig(root)) return;

    BucketSyncTimeSet(root, bucket, days, hour, minute);

    loginfo("readS3SynTimeSet,interval_days:%d, hour:%d, minute:%d", days, hour, minute);
}

void S3Storage::onPoolTimer(unsigned long)
{
    if (closed) return;
    if (firstTick) {
        firstTick = false;
        return;
    }
    if (!constructed) return;
    scheduler->runIfDue(PeriodicScheduler::now(), [this]() { return relist(); });
}

bool S3Storage::relist()
{
    loginfo("S3Storage::onPoolTimer start get bucket objs");

    // Files queued before the listing began, and rows written while it
    // runs, may be missing from the listing: they keep their rows.
    cacheManager->trackWrites(true);
    std::unordered_set<std::string> keep;
    addPendingUploadKeys(keep);

    std::vector<ObjectInfo> listing;
    if (!fetchAllS3Objects(listing)) {
        cacheManager->trackWrites(false);
        return false;
    }
    // An upload that started meanwhile is queued as well.
    addPendingUploadKeys(keep);

    std::vector<ObjectInfo> written;
    const bool refreshed = cacheManager->refreshCache(listing, written, keep);
    std::vector<ObjectInfo>().swap(listing);
    if (!refreshed) {
        logerror("S3Storage::onPoolTimer refreshCache failed");
        return false;
    }

    uint64_t sum = 0;
    for (const ObjectInfo& object : written) sum += object.size;
    std::vector<ObjectInfo>().swap(written);

    uint64_t freeSpace = 0;
    {
        // Taken from the index under storageMutex: a file closed or removed
        // since the refresh has already changed both index and used size,
        // and the sum of the rows written would undo that change.
        std::lock_guard<std::mutex> lock(storageMutex);
        cacheManager->presentSize(sum);
        usedSize = std::min(sum, totalSize);
        freeSpace = freeSpaceLocked();
    }
    spaceKnown = true;
    if (closed) {
        loginfo("S3Storage::onPoolTimer get bucket objs, but close");
    } else {
        loginfo("S3Storage::onPoolTimer usageSize:%0.2fGB(%llu) totalSize:%0.2fGB(%llu) freeSize:%0.2fGB(%llu) ",
                sum / kGiB, sum, totalSize / kGiB, totalSize, freeSpace / kGiB, freeSpace);
    }
    return true;
}

void S3Storage::addPendingUploadKeys(std::unordered_set<std::string>& keys) const
{
    for (const UploadListEntry& entry : UploadList::load(S3UploadManager::uploadListPath(bucket))) {
        if (entry.cloudPath.size() > 1 && entry.cloudPath[0] == '/') keys.insert(entry.cloudPath.substr(1));
    }
}

bool S3Storage::fetchAllS3Objects(std::vector<ObjectInfo>& objects)
{
    S3ListOptions options;
    options.maxKeys = static_cast<int>(kListBatch);
    while (true) {
        // Destruction waits for a running pass: a closing storage stops
        // between pages rather than after the whole bucket.
        if (closed) return false;
        S3Outcome<S3ListPage> outcome = client->listObjectsV2(bucket, options);
        if (!outcome.ok) {
            logerror("S3Storage::getDirSize err[%s]:%s", outcome.error.name, outcome.error.message);
            return false;
        }
        S3ListPage& page = outcome.value;
        objects.insert(objects.end(), std::make_move_iterator(page.objects.begin()),
                       std::make_move_iterator(page.objects.end()));
        if (!page.truncated) return true;
        if (page.nextToken.empty()) return false;
        options.continuationToken = std::move(page.nextToken);
    }
}
