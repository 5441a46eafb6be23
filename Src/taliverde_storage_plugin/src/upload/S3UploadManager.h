#ifndef __TALIVERDE_S3UPLOADMANAGER_H__
#define __TALIVERDE_S3UPLOADMANAGER_H__

#include "s3/S3Client.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class S3UploadItem;

// The upload queue of one bucket. Files that a device wrote and released
// enter at the back; the factory's timer calls onPoolTimerProc once a second,
// which looks at the front item only, so one file of the bucket uploads at a
// time, in the order the devices were released. A front item found finished
// leaves, and the next one may start in the same tick (see
// setSameTickStart).
//
// Pending uploads are kept in the bucket's upload list, a JSON file in the
// cache folder ("<bucket>_upload.json"); 5 s after creation the first tick
// reads it back, so uploads cut short by a restart run again.
//
// No lock of the queue is held while a request goes to the store: the tick
// marks the front item uploading under the queue lock and sends it after
// releasing the lock, so append, rename and checkFileUsing never wait for an
// upload. Lock order: queue lock, then an item's lock or the upload-list lock.
class S3UploadManager {
public:
    S3UploadManager(const std::shared_ptr<S3Client>& client, const std::string& bucket);
    ~S3UploadManager();

    S3UploadManager(const S3UploadManager&) = delete;
    S3UploadManager& operator=(const S3UploadManager&) = delete;

    // Queues a released file: localPath is its cache copy, cloudPath its
    // archive path (the object key). The entry is recorded in the upload
    // list before the item is queued, so a crash cannot lose it.
    void append(const std::string& bucket, const std::string& localPath, const std::string& cloudPath);

    // One tick: reads the upload list back once (5 s after creation), then
    // handles the front item (rename wait, start, drop, retry). The upload
    // itself runs after the queue lock is released; this returns once every
    // part is sent or the upload has failed.
    void onPoolTimerProc();
    // The tick without the requests: pops what is done and marks the next
    // item uploading; returns it, or null when nothing starts. The caller
    // runs its start() holding no lock, so appends, renames, the cache
    // sweep and other storages never wait for the network.
    std::shared_ptr<S3UploadItem> takeItemToStart();

    // Queues the entries of the upload list that are not queued yet.
    void initUploadList();

    // Whether the queue holds the cache copy localPath. True while it is
    // uploading, or waiting and drop is false. Waiting and drop true: the
    // item and its list entry are dropped and the answer is false. On return
    // drop is true only when an item really was dropped (only then may the
    // caller take the file out of the index and the used size); cloudPath
    // receives the archive path of the item found. A finished upload counts
    // as not in use.
    bool checkFileUsing(const std::string& localPath, bool& drop, std::string& cloudPath);

    // Moves a waiting file to a new archive path: its cache copy to the
    // new flattened name, its item and its list entry. False (nothing
    // changed) when no waiting item has oldCloudPath, when it is uploading,
    // when another queued item already holds the new cache copy, or when the
    // cache copy cannot be moved. The caller refuses beforehand a new name
    // whose cache copy is open.
    bool rename(const std::string& oldCloudPath, const std::string& newCloudPath);

    // A file removed by the server: waiting items of localPath leave the
    // queue, every list entry of localPath goes, and an upload in progress is
    // cancelled (aborted before its completion, or its object deleted once a
    // completion already sent succeeds). Call it BEFORE deleting the object,
    // so that an upload finishing meanwhile cannot bring the object back.
    // True when the queue held the file.
    bool removeFile(const std::string& localPath);

    // Aborts the front item's upload if it is uploading; the storage calls it
    // when it goes away. The abort request is sent outside the queue lock.
    void abort();

    // Adds {bucket, localPath, cloudPath} to the upload list unless an entry
    // of localPath is there. False when the list could not be written.
    bool updateLocalUploadList(const std::string& bucket, const std::string& localPath,
                               const std::string& cloudPath);

    // Whether the upload list has been read back (the cache sweep waits for
    // it, so that it knows every queued file).
    bool listLoaded() const;

    // The cache copy of an archive path: GetCacheDir() + "/" + the path with
    // every "/" replaced by "_".
    static std::string cachePathOf(const std::string& cloudPath);

    // The upload list file of a bucket.
    static std::string uploadListPath(const std::string& bucket);

    // Number of queued items (tests, logs).
    size_t queueSize() const;

    // Whether a tick that pops a finished front item goes on with the next
    // one (true, the default) or ends there, so that each upload takes at
    // least two ticks (false). For comparisons of the upload rate.
    void setSameTickStart(bool enabled);

    // Replaces the clock behind the 5-second list delay; 0 restores
    // Time::getCurrentMilliSecond. For tests.
    typedef uint64_t (*Clock)();
    static void setClockForTest(Clock clock);

private:
    // Queue lock.
    mutable std::mutex queueMutex;
    const std::string bucket;
    const std::shared_ptr<S3Client> client;
    std::list<std::shared_ptr<S3UploadItem>> queue;
    // Written by the tick, read by the sweep through listLoaded.
    std::atomic<bool> loaded{false};
    std::atomic<bool> sameTickStart{true};
    const uint64_t createdMs;
};

#endif
