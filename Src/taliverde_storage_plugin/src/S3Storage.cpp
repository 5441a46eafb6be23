#include "S3Storage.h"

#include "PluginPaths.h"
#include "S3CacheManager.h"
#include "S3StorageFactory.h"
#include "s3/S3CurlClient.h"

#include "Base/File.h"
#include "Base/JsonValue.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/URL.h"

#include <algorithm>
#include <vector>

using namespace Public::Base;

namespace {

const double kGiB = 1024.0 * 1024.0 * 1024.0;

std::mutex gClientMakerMutex;
S3Storage::ClientMaker gClientMaker;

void setCode(int* ecode, int code)
{
    if (ecode) *ecode = code;
}

std::string bucketOfUrl(const std::string& url)
{
    std::string bucket;
    for (char c : URL(url).getPathName()) {
        if (c != '/') bucket += c;
    }
    return bucket;
}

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

    timer = std::make_shared<Timer>("S3StorageTimer");
    timer->start(Timer::Proc(&S3Storage::onPoolTimer, this), 0, 10000, 0);

    available = checkAvailable();

    cacheManager = std::make_shared<S3CacheManager>(GetCacheFile(bucket + "_cache.db"), client, bucket);

    getUsedSize();

    int days = 7;
    int hour = 0;
    int minute = 0;
    readS3SynTimeSet(days, hour, minute);

    constructed = true;
}

S3Storage::~S3Storage()
{
    loginfo("S3Storage::~S3Storage bucket:%s", bucket);
    closed = true;

    S3StorageFactory::withInstance([this](S3StorageFactory& factory) { factory.removeStorage(this); });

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
    const std::string name = bucketOfUrl(url);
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
        if (found == name) return true;
    }
    logerror("mS3Client->FindBucket...");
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

// The file operations below answer "Unknown error": this storage serves no
// devices, listings, removals or renames.

nx_spl::IODevice* S3Storage::open(const char*, int, int* ecode)
{
    setCode(ecode, nx_spl::error::UnknownError);
    return nullptr;
}

void S3Storage::removeFile(const char*, int* ecode) { setCode(ecode, nx_spl::error::UnknownError); }

void S3Storage::removeDir(const char*, int* ecode) { setCode(ecode, nx_spl::error::UnknownError); }

void S3Storage::renameFile(const char*, const char*, int* ecode) { setCode(ecode, nx_spl::error::UnknownError); }

nx_spl::FileInfoIterator* S3Storage::getFileIterator(const char*, int* ecode)
{
    setCode(ecode, nx_spl::error::UnknownError);
    return nullptr;
}

int S3Storage::fileExists(const char*, int* ecode)
{
    setCode(ecode, nx_spl::error::UnknownError);
    return 0;
}

int S3Storage::dirExists(const char*, int* ecode)
{
    setCode(ecode, nx_spl::error::UnknownError);
    return 0;
}

uint64_t S3Storage::fileSize(const char*, int* ecode)
{
    setCode(ecode, nx_spl::error::UnknownError);
    return 0;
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
    if (File::baseName(path).find(".mkv") == std::string::npos && !path.empty() && size > 0) {
        if (cacheManager) cacheManager->updateCache({ObjectInfo{path.substr(1), size}});
        addUsedLocked(size);
    }
    size = freeSpaceLocked();
    return static_cast<int>(openFiles.size());
}

bool S3Storage::checkFileUsing(const std::string& localPath, bool)
{
    {
        std::lock_guard<std::mutex> lock(storageMutex);
        if (openFiles.count(localPath) != 0) {
            loginfo("S3Storage::checkFileUsing file:%s is opening", localPath);
            return true;
        }
    }
    // The storage has no upload queue: nothing is uploading or waiting.
    return false;
}

void S3Storage::checkUpload()
{
    // The storage has no upload queue: there is no step to run.
}

bool S3Storage::uploadListLoaded()
{
    // Nothing can be pending without an upload queue; once a queue exists
    // the sweep waits until it reports its lists loaded.
    return !uploadManager;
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
    // The storage has no re-listing schedule: nothing more to do.
}
