#include "S3StorageFactory.h"

#include "DownloadFiles.h"
#include "PluginPaths.h"
#include "S3Storage.h"
#include "S3UploadItem.h"
#include "UploadList.h"

#include "Base/BaseSystem.h"
#include "Base/Directory.h"
#include "Base/Dirent.h"
#include "Base/File.h"
#include "Base/JsonValue.h"
#include "Base/PrintLog.h"
#include "Base/URL.h"

#include <set>

using namespace Public::Base;

namespace {

const char* const kErrorTexts[] = {
    "No error",
    "Storage is not available",
    "Not enough space",
    "Space info not available",
    "End of file",
    "Read not supported",
    "Write not supported",
    "Url doesn't exist",
    "Unknown error",
};

// One file of the cache folder, ordered oldest first (status-change time,
// then name byte-wise).
struct CacheEntry {
    std::string name;
    std::string path;
    uint64_t size = 0;
    uint64_t ctime = 0;
};

struct DirCompare {
    bool operator()(const CacheEntry& a, const CacheEntry& b) const
    {
        if (a.ctime != b.ctime) return a.ctime < b.ctime;
        return a.name < b.name;
    }
};

bool isRecording(const std::string& name) { return name.find(".mkv") != std::string::npos; }

// "<bucket>_upload.json". The cache copy of an archive path such as
// "/cam/upload.json" ends the same way, but flattened names start with "_"
// and bucket names never do.
bool isUploadList(const std::string& name)
{
    static const std::string suffix = "_upload.json";
    return name.size() > suffix.size() && name[0] != '_' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// User information that the URL parser did not recognise: an "@" in the text
// while no user name or password came out. This happens when the secret holds
// an unescaped "/"; the pieces of the secret then sit in the host or the path.
bool hasUnparsedUserInfo(const std::string& text, const URL& url)
{
    const size_t schemeEnd = text.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    if (text.find('@', start) == std::string::npos) return false;
    const URL::AuthenInfo info = url.getAuthenInfo();
    return info.username.empty() && info.password.empty();
}

}  // namespace

std::mutex& S3StorageFactory::instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

S3StorageFactory*& S3StorageFactory::instancePtr()
{
    static S3StorageFactory* instance = nullptr;
    return instance;
}

S3StorageFactory* S3StorageFactory::getInstance()
{
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (!instancePtr()) instancePtr() = new S3StorageFactory();
    return instancePtr();
}

S3StorageFactory::S3StorageFactory()
{
    initStorageConfig();

    BaseSystem::startSaveLog("storage", GetCacheDir(), static_cast<LOG_Level>(logLevel), "log");

    timer = std::make_shared<Timer>("S3StorageFactoryTimer");
    timer->start(Timer::Proc(&S3StorageFactory::checkStorageCache, this), 0, 1000, 0);

    // The S3 client sets up libcurl once per process on first use and never
    // tears it down (clients may outlive the factory), so there is nothing
    // to initialise here.
}

S3StorageFactory::~S3StorageFactory()
{
    loginfo("S3StorageFactory::~S3StorageFactory");
    timer->stopAndWait();
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        if (instancePtr() == this) instancePtr() = nullptr;
    }
    storages.clear();
    timer.reset();
}

void* S3StorageFactory::queryInterface(const nxpl::NX_GUID& interfaceID)
{
    return pQueryInterface<nx_spl::StorageFactory>(interfaceID, nx_spl::IID_StorageFactory);
}

int S3StorageFactory::addRef() { return pAddRef(); }

int S3StorageFactory::releaseRef() { return pReleaseRef(); }

const char** S3StorageFactory::findAvailable() { return nullptr; }

const char* S3StorageFactory::storageType() { return "s3"; }

const char* S3StorageFactory::lastErrorMessage(int ecode) const
{
    if (ecode < 0 || ecode >= static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]))) return nullptr;
    return kErrorTexts[ecode];
}

nx_spl::Storage* S3StorageFactory::createStorage(const char* url, int* ecode)
{
    if (ecode) *ecode = nx_spl::error::NoError;

    const std::string text = url ? url : "";
    const URL parsed(text);
    if (!parsed.valid() || hasUnparsedUserInfo(text, parsed)) {
        logerror("CreateStorage Error: url is invalid: %s", redactedUrl(text));
        if (ecode) *ecode = nx_spl::error::UrlNotExists;
        return nullptr;
    }
    // The client speaks HTTPS only; another scheme must not be used as
    // HTTPS without a word.
    if (parsed.getProtocol(true) != "https") {
        logerror("CreateStorage Error: only https is supported, not \"%s\": %s", parsed.getProtocol(),
                 redactedUrl(text));
        if (ecode) *ecode = nx_spl::error::UrlNotExists;
        return nullptr;
    }

    std::string bucket;
    for (char c : parsed.getPathName()) {
        if (c != '/') bucket += c;
    }

    const uint64_t quota = readStorageTotalSize(bucket);
    loginfo("createStorage %s totalSize:%llu cacheSize:%llu", bucket, quota, cacheSize);

    // The index files this storage brings into being; a failed storage
    // takes them away again, and only them.
    const std::string dbPath = GetCacheFile(bucket + "_cache.db");
    std::vector<std::string> made;
    {
        std::lock_guard<std::mutex> lock(storagesMutex);
        ++creating[bucket];
    }
    for (const std::string& path : {dbPath, dbPath + "-wal", dbPath + "-shm"}) {
        if (!File::access(path, File::AccessMode_Exist)) made.push_back(path);
    }

    S3Storage* storage = new S3Storage(text, bucket, quota);
    const bool available = storage->isAvailable();
    if (!available) {
        if (ecode) *ecode = nx_spl::error::UrlNotExists;
        storage->releaseRef();
    }

    std::lock_guard<std::mutex> lock(storagesMutex);
    const bool alone = --creating[bucket] == 0;
    if (alone) creating.erase(bucket);
    if (available) {
        storages.push_back(storage);
        return storage;
    }
    // Another storage of the bucket, made or being made, uses the files.
    bool shared = !alone;
    for (S3Storage* other : storages) shared = shared || other->bucketName() == bucket;
    if (!shared) {
        for (const std::string& path : made) {
            if (File::access(path, File::AccessMode_Exist) && !File::remove(path)) {
                logerror("createStorage %s cannot remove %s", bucket, path);
            }
        }
    }
    return nullptr;
}

std::mutex& S3StorageFactory::cacheFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

void S3StorageFactory::removeStorage(S3Storage* storage)
{
    std::lock_guard<std::mutex> lock(storagesMutex);
    for (auto it = storages.begin(); it != storages.end(); ++it) {
        if (*it == storage) {
            storages.erase(it);
            return;
        }
    }
}

bool S3StorageFactory::checkFileUsing(const std::string& localPath, bool wait)
{
    std::lock_guard<std::mutex> lock(storagesMutex);
    for (S3Storage* storage : storages) {
        if (storage->checkFileUsing(localPath, wait)) return true;
    }
    return false;
}

bool S3StorageFactory::uploadGivenUp(const std::string& localPath, bool release)
{
    std::lock_guard<std::mutex> lock(storagesMutex);
    for (S3Storage* storage : storages) {
        if (storage->uploadGivenUp(localPath, release)) return true;
    }
    return false;
}

size_t S3StorageFactory::storageCount()
{
    std::lock_guard<std::mutex> lock(storagesMutex);
    return storages.size();
}

void S3StorageFactory::initStorageConfig()
{
    JsonValue root;
    if (!ReadStorageConfig(root)) return;

    ApplyFactorySettings(root, cacheSize, logLevel);
    loginfo("Storage cacheSize:%lluGB(%llu)", cacheSize >> 30, cacheSize);
}

uint64_t S3StorageFactory::readStorageTotalSize(const std::string& bucket)
{
    JsonValue root;
    if (!ReadStorageConfig(root)) return kDefaultTotalSize;

    const uint64_t gib = BucketTotalSizeGiB(root, bucket);
    const uint64_t bytes = GiBToBytes(gib);
    loginfo("Storage totalSize:%lluGB(%llu)", gib, bytes);
    return bytes;
}

std::string S3StorageFactory::redactedUrl(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? std::string() : url.substr(0, schemeEnd + 3);
    std::string rest = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 3);
    // Everything up to the last "@" may be user information, whatever the
    // characters in it.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return scheme + rest;
}

void S3StorageFactory::checkStorageCache(unsigned long)
{
    bool listsLoaded = true;
    std::vector<std::shared_ptr<S3UploadItem>> starts;
    {
        std::lock_guard<std::mutex> lock(storagesMutex);
        if (storages.empty()) return;
        for (S3Storage* storage : storages) {
            if (std::shared_ptr<S3UploadItem> item = storage->takeUploadToStart()) starts.push_back(item);
        }
        for (S3Storage* storage : storages) listsLoaded = listsLoaded && storage->uploadListLoaded();
    }
    // The requests go without storagesMutex: creating and releasing
    // storages and the sweep do not wait for the network. An item outlives
    // its storage; a storage released meanwhile cancels it.
    for (const std::shared_ptr<S3UploadItem>& item : starts) item->start();
    // Until every upload list is known a queued file could look unused, and
    // the sweep would delete data that never reached the store.
    if (!listsLoaded) return;
    sweepCache();
}

void S3StorageFactory::sweepCache()
{
    std::set<CacheEntry, DirCompare> entries;
    uint64_t sum = 0;
    {
        Directory dir(GetCacheDir());
        Dirent entry;
        while (dir.read(entry)) {
            if (entry.isFile != 1) continue;
            // Lists of buckets without a storage in this process name files
            // to upload too; they are read once, then kept up to date by
            // the list writers.
            if (isUploadList(entry.name)) UploadList::track(entry.fullPath);
            CacheEntry item;
            item.name = entry.name;
            item.path = entry.fullPath;
            item.size = entry.size;
            item.ctime = static_cast<uint64_t>(entry.ctime);
            entries.insert(item);
            sum += entry.size;
        }
    }

    // Downloads cut short by the end of an earlier process: no device
    // finishes them, so they only take room.
    for (auto it = entries.begin(); it != entries.end();) {
        if (DownloadFiles::isDownloadName(it->name) && DownloadFiles::removeUnclaimed(it->path)) {
            logwarn("S3StorageFactory::checkStorageCache remove leftover download:%s", it->name);
            sum -= it->size;
            it = entries.erase(it);
        } else {
            ++it;
        }
    }

    // A file named by an upload list stays even when no queue holds it
    // (yet): its upload is still to come. Not so a recording left unrenamed:
    // its entry stays only to try it again at the next start, and keeping
    // it would make the second pass drop files that can still upload.
    auto inUse = [this](const std::string& path, bool wait) {
        if (checkFileUsing(path, wait)) return true;
        return UploadList::listed(path) && !uploadGivenUp(path, false);
    };

    auto pass = [&](bool wait, const char* message) {
        for (auto it = entries.begin(); it != entries.end() && sum > cacheSize;) {
            // Check and removal under one hold of the lock open() claims
            // files under: a file is never removed after its claim.
            std::lock_guard<std::mutex> claim(cacheFileMutex());
            if (!isRecording(it->name) || inUse(it->path, wait)) {
                ++it;
                continue;
            }
            loginfo(message, it->name);
            // Pass 2 loses data that never reached the store.
            if (wait) {
                logwarn("S3StorageFactory::checkStorageCache cache over its limit, queued upload dropped:%s",
                        it->name);
            }
            File::remove(it->path);
            // A recording left unrenamed loses its entry with its copy.
            uploadGivenUp(it->path, true);
            sum -= it->size;
            it = entries.erase(it);
        }
    };

    pass(false, "S3StorageFactory::checkStorageCache remove unusing:%s");
    if (sum > cacheSize && !entries.empty()) pass(true, "S3StorageFactory::checkStorageCache remove wait uploading:%s");
}
