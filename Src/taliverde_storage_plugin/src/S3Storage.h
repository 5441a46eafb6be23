#ifndef __TALIVERDE_S3STORAGE_H__
#define __TALIVERDE_S3STORAGE_H__

#include "ObjectInfo.h"
#include "PluginRefCounter.h"
#include "StoragePluginInterface.h"
#include "s3/S3Client.h"

#include "Base/Timer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

class S3UploadItem;
class S3CacheManager;
class S3UploadManager;
class PeriodicScheduler;

// One bucket of an S3-compatible store presented to the server as a storage.
// Files live first in the local cache folder; the bucket's upload queue sends
// them to the store, the object index answers listings and the used size, and
// the free space is the quota less the used size.
//
// The object is owned by its reference count (the server's addRef and
// releaseRef); the factory only lists it while it exists.
class S3Storage : public nx_spl::Storage, public PluginRefCounter<S3Storage> {
public:
    // Makes the S3 client of a storage; replaced by tests to hand in a fake.
    typedef std::function<std::shared_ptr<S3Client>(const S3ClientConfig&)> ClientMaker;

    // url: the storage URL as the server gave it (carries the secret key);
    // bucket: the URL's path without any "/"; totalSize: the quota in bytes.
    // client: used instead of building one from the URL when not null.
    S3Storage(const std::string& url, const std::string& bucket, uint64_t totalSize,
              const std::shared_ptr<S3Client>& client = std::shared_ptr<S3Client>());
    ~S3Storage() override;

    S3Storage(const S3Storage&) = delete;
    S3Storage& operator=(const S3Storage&) = delete;

    // ---- nxpl::PluginInterface ----
    void* queryInterface(const nxpl::NX_GUID& interfaceID) override;
    int addRef() override;
    int releaseRef() override;

    // ---- nx_spl::Storage ----
    int isAvailable() override;
    nx_spl::IODevice* open(const char* url, int flags, int* ecode) override;
    uint64_t getFreeSpace(int* ecode) override;
    uint64_t getTotalSpace(int* ecode) override;
    int getCapabilities() const override;
    void removeFile(const char* url, int* ecode) override;
    void removeDir(const char* url, int* ecode) override;
    void renameFile(const char* oldUrl, const char* newUrl, int* ecode) override;
    nx_spl::FileInfoIterator* getFileIterator(const char* dirUrl, int* ecode) override;
    int fileExists(const char* url, int* ecode) override;
    int dirExists(const char* url, int* ecode) override;
    uint64_t fileSize(const char* url, int* ecode) override;

    // ---- for the rest of the plug-in ----

    // Builds the S3 client from the URL, when none exists yet.
    void initClient();
    // ListBuckets, then an exact (case-sensitive) match of the bucket name.
    bool checkAvailable();
    // Sets the used size from the index's live rows (at most the quota).
    void getUsedSize();

    // Called by a device's destructor: forgets the open cache copy and takes
    // a closed file into the index and the used size. size: in, the device's
    // size when opened for writing; out, the free space. Returns the number
    // of cache copies still open.
    int ioDeviceDestroyCallback(const std::string& localPath, const std::string& path, uint64_t& size);

    // Whether a cache copy is open or taken by the upload queue; with wait,
    // a copy that only waits in the queue is given up (dropped from the
    // queue, the index and the used size) and answers false. Called by the
    // cache sweep through the factory.
    bool checkFileUsing(const std::string& localPath, bool wait);

    // One step of the bucket's upload queue, requests included.
    void checkUpload();
    // The same step without the requests, for the factory's timer: the
    // item to start (outside every lock), or null.
    std::shared_ptr<S3UploadItem> takeUploadToStart();

    // Whether the upload lists the storage relies on are loaded, so that the
    // cache sweep knows every queued file.
    bool uploadListLoaded();
    // Whether the queue gave up waiting for the rename of the recording
    // whose cache copy is localPath (it will not upload in this process);
    // with release, its list entry goes too (the copy is being removed).
    bool uploadGivenUp(const std::string& localPath, bool release);

    // The re-listing schedule from the settings file: days between passes,
    // hour and minute of day.
    void readS3SynTimeSet(int& days, int& hour, int& minute);

    // The storage timer's callback (every 10 s): runs the re-listing when
    // the schedule says so.
    void onPoolTimer(unsigned long param);

    // The whole bucket, 1000 keys a request, in the store's order. False
    // when the listing is incomplete (a failed page, a truncated page
    // without a token, or the storage closing).
    bool fetchAllS3Objects(std::vector<ObjectInfo>& objects);

    // The re-listing schedule (null until the constructor has finished).
    std::shared_ptr<PeriodicScheduler> relistSchedule() const { return constructed ? scheduler : nullptr; }

    const std::string& bucketName() const { return bucket; }
    uint64_t usedBytes();
    const std::shared_ptr<S3Client>& s3Client() const { return client; }

    // The client maker for every storage made afterwards; an empty one
    // restores the curl client. For tests.
    static void setClientMakerForTest(const ClientMaker& maker);

private:
    // What the devices reach their storage through: cleared by the
    // destructor, so a device released after its storage skips the call.
    struct DeviceLink {
        explicit DeviceLink(S3Storage* owner) : storage(owner) {}
        // Shared by the device calls, exclusive for the destructor's clear.
        std::shared_mutex mutex;
        S3Storage* storage;
    };

    // Deletes every indexed object below prefix (sub-folders first, then
    // the objects in batches of DeleteObjects) with their cache copies;
    // returns the bytes removed. complete becomes false when the store kept
    // an object (a failed batch, or a key it could not delete).
    uint64_t removePrefix(std::string prefix, bool& complete);
    // One re-listing: the bucket's listing replaces the index, less keys
    // removed here, plus rows of files not uploaded yet or written during
    // the pass; the used size follows the index. True when the index was
    // refreshed.
    bool relist();
    // Archive keys (no leading "/") of the files the upload list still names.
    void addPendingUploadKeys(std::unordered_set<std::string>& keys) const;
    // Whether open may take the cache copy at localPath as the file: true
    // when there is none, when it is still to upload, when the index has no
    // row for path or a row of the copy's length. No lock held.
    bool trustCacheCopy(const std::string& path, const std::string& localPath);
    // Free space; storageMutex held.
    uint64_t freeSpaceLocked() const;
    // Used-size changes, clamped to 0..totalSize; storageMutex held.
    void addUsedLocked(uint64_t bytes);
    void subUsedLocked(uint64_t bytes);

    std::atomic<bool> closed{false};
    // Set once the constructor has finished; the timer does nothing before.
    std::atomic<bool> constructed{false};
    // Guards usedSize and openFiles.
    std::mutex storageMutex;
    std::atomic<bool> available{false};
    // False from the construction over a new or restored index until its
    // first listing of the bucket has completed: getFreeSpace then answers
    // "Space info not available".
    std::atomic<bool> spaceKnown{true};
    const std::string url;
    const std::string bucket;
    // The timer's first call is skipped.
    std::atomic<bool> firstTick{true};
    std::shared_ptr<Public::Base::Timer> timer;
    // Cache-copy paths of devices not yet destroyed, with the number of
    // devices open on each.
    std::map<std::string, int> openFiles;
    std::shared_ptr<S3Client> client;
    std::shared_ptr<S3UploadManager> uploadManager;
    const uint64_t totalSize;
    uint64_t usedSize = 0;
    std::shared_ptr<S3CacheManager> cacheManager;
    std::shared_ptr<PeriodicScheduler> scheduler;
    std::shared_ptr<DeviceLink> deviceLink = std::make_shared<DeviceLink>(this);
};

#endif
