#ifndef __TALIVERDE_S3STORAGEFACTORY_H__
#define __TALIVERDE_S3STORAGEFACTORY_H__

#include "PluginRefCounter.h"
#include "StoragePluginInterface.h"

#include "Base/Timer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class S3Storage;

// The process-wide storage factory the plug-in's entry point hands out. It
// reads the plug-in settings, starts the log files in the cache folder, makes
// one S3Storage per storage URL, and runs the 1-second maintenance timer that
// drives every storage's upload queue and keeps the cache folder under its
// limit.
class S3StorageFactory : public nx_spl::StorageFactory, public PluginRefCounter<S3StorageFactory> {
public:
    // Default limit of the cache folder: 6 GiB.
    static constexpr uint64_t kDefaultCacheSize = 6ULL << 30;
    // Default quota of a bucket: 1024 GiB.
    static constexpr uint64_t kDefaultTotalSize = 1024ULL << 30;
    static constexpr int kDefaultLogLevel = 3;

    // The factory, made on the first call (its one reference belongs to that
    // caller); later calls return it without adding a reference.
    static S3StorageFactory* getInstance();

    // Runs f with the factory while one exists (and it cannot go away
    // meanwhile); false when there is none.
    template <class F>
    static bool withInstance(F f)
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        if (!instancePtr()) return false;
        f(*instancePtr());
        return true;
    }

    S3StorageFactory(const S3StorageFactory&) = delete;
    S3StorageFactory& operator=(const S3StorageFactory&) = delete;

    // ---- nxpl::PluginInterface ----
    void* queryInterface(const nxpl::NX_GUID& interfaceID) override;
    int addRef() override;
    int releaseRef() override;

    // ---- nx_spl::StorageFactory ----
    const char** findAvailable() override;
    nx_spl::Storage* createStorage(const char* url, int* ecode) override;
    const char* storageType() override;
    const char* lastErrorMessage(int ecode) const override;

    // ---- for the storages and the cache sweep ----

    // Drops the storage from the list (the first entry equal to it).
    void removeStorage(S3Storage* storage);
    // Whether some storage has the cache copy open or queued (see
    // S3Storage::checkFileUsing); the first storage that answers true wins.
    bool checkFileUsing(const std::string& localPath, bool wait);
    // Whether some storage's queue gave up the upload of this recording for
    // this process (see S3Storage::uploadGivenUp); with release, the list
    // entry goes too.
    bool uploadGivenUp(const std::string& localPath, bool release);

    // Reads "cacheSize" and "logLevel" from the settings file.
    void initStorageConfig();
    // The quota of the bucket in bytes.
    uint64_t readStorageTotalSize(const std::string& bucket);

    // The timer's callback: one upload step of every storage, then the
    // cache sweep.
    void checkStorageCache(unsigned long param);

    uint64_t cacheSizeLimit() const { return cacheSize; }
    int configuredLogLevel() const { return logLevel; }
    size_t storageCount();

    // The URL text fit for a log line: scheme, host and path with any user
    // information cut away, also when an unescaped "/" in the secret keeps
    // the URL parser from finding it.
    static std::string redactedUrl(const std::string& url);

    // Held while a storage's open() claims a cache file and while the sweep
    // checks and removes one. Taken before storagesMutex and any storage's
    // or queue's lock.
    static std::mutex& cacheFileMutex();

private:
    S3StorageFactory();
    ~S3StorageFactory();
    friend class PluginRefCounter<S3StorageFactory>;

    // Removes leftover downloads, then the oldest recordings while the cache
    // folder is over its limit: first those nothing uses, then those only
    // waiting for their upload. A file named by any upload list counts as in
    // use, except a recording whose queue gave up waiting for its rename:
    // it will not upload, so it goes before any file that still can.
    void sweepCache();

    static std::mutex& instanceMutex();
    static S3StorageFactory*& instancePtr();

    uint64_t cacheSize = kDefaultCacheSize;
    int logLevel = kDefaultLogLevel;
    std::shared_ptr<Public::Base::Timer> timer;
    // Plain mutex: nothing that holds a storage's or a queue's lock takes it.
    std::mutex storagesMutex;
    // Not owned: the server holds the storages through their counts.
    std::vector<S3Storage*> storages;
    // Buckets whose storages are being created, with their number; guarded
    // by storagesMutex.
    std::map<std::string, int> creating;
};

#endif
