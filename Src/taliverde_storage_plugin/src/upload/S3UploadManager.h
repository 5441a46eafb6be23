#ifndef __TALIVERDE_S3UPLOADMANAGER_H__
#define __TALIVERDE_S3UPLOADMANAGER_H__

#include "UploadList.h"
#include "s3/S3Client.h"
#include "s3/S3Executor.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class S3UploadItem;

// The upload queue of one bucket. Files that a device wrote and released
// enter at the back and upload one at a time, in the order the devices were
// released. The factory's timer calls onPoolTimerProc once a second; besides,
// when an upload completes the next ready item starts at once, on the thread
// that received the completion (the client needs two async threads or more),
// and a file closed or renamed while the queue is idle starts at once on the
// queue's own starter thread, so that the caller never waits for the upload.
//
// Recordings wait a few ticks for the server's rename before they upload.
// Waiting items hold the queue, but all those in front of the first ready
// item count down on the same tick, so a file never waits behind them longer
// than one wait. A recording whose wait runs out leaves the queue and keeps
// its list entry (the next start tries it again); until then the cache sweep
// may take its cache copy like any file nothing uses.
//
// Pending uploads are kept in the bucket's upload list, a JSON file in the
// cache folder ("<bucket>_upload.json"); 5 s after creation the first tick
// reads it back, so uploads cut short by a restart run again.
//
// No lock of the queue is held while a request goes to the store: the tick
// marks the front item uploading under the queue lock and sends it after
// releasing the lock, so append, rename and checkFileUsing never wait for an
// upload. Lock order: queue lock, then an item's lock or the upload-list lock.
class S3UploadManager : public std::enable_shared_from_this<S3UploadManager> {
public:
    S3UploadManager(const std::shared_ptr<S3Client>& client, const std::string& bucket);
    ~S3UploadManager();

    S3UploadManager(const S3UploadManager&) = delete;
    S3UploadManager& operator=(const S3UploadManager&) = delete;

    // Queues a released file: localPath is its cache copy, cloudPath its
    // archive path (the object key), closedLength the copy's length as
    // synced at the close. The entry is recorded in the upload list before
    // the item is queued, so a crash cannot lose it; the caller has synced
    // the copy's data before, so that an entry that survives a power cut
    // names whole data.
    void append(const std::string& bucket, const std::string& localPath, const std::string& cloudPath,
                uint64_t closedLength = UploadListEntry::kUnknownLength);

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

    // Queues the entries of the upload list that are not queued yet (nor
    // being queued by an append under way).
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
    // completion already sent succeeds). The storage calls it through
    // endRemoval once the object is deleted. True when the queue held the
    // file.
    bool removeFile(const std::string& localPath);

    // The server removes localPath and its object is being deleted: until
    // endRemoval no upload of it starts, and an upload of it that completes
    // meanwhile is remembered. Calls nest; each needs its endRemoval.
    void beginRemoval(const std::string& localPath);
    // The object's deletion ended. Failed (deleted false): the queue and the
    // list stay as they are. Succeeded: removeFile(localPath), and an upload
    // that completed during the deletion has its object deleted, so that it
    // cannot bring the object back. True when the queue held the file.
    bool endRemoval(const std::string& localPath, bool deleted);

    // Aborts the front item's upload if it is uploading. The abort request
    // is sent outside the queue lock.
    void abort();
    // abort(), and nothing starts any more: the storage going away calls it,
    // so that a completion still on its way starts no further upload.
    void stop();

    // Starts the next ready items, one after the other, as long as each
    // ends at once (a missing or empty file); an upload under way ends the
    // run. Called when an upload finished. A call while another runs makes
    // that one look again instead.
    void startNext();

    // Whether localPath is the cache copy of a recording that was not renamed
    // in time: it left the queue and will not upload in this process, though
    // its list entry stays.
    bool gaveUp(const std::string& localPath) const;
    // The cache copy of such a recording is gone (the cache sweep took it):
    // its list entry goes too. False when localPath is no such file here.
    bool forgetGivenUp(const std::string& localPath);

    // Adds {bucket, localPath, cloudPath} to the upload list unless an entry
    // of localPath is there. False when the list could not be written.
    bool updateLocalUploadList(const std::string& bucket, const std::string& localPath,
                               const std::string& cloudPath,
                               uint64_t closedLength = UploadListEntry::kUnknownLength);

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

    // Whether the next item starts as soon as an upload finishes (true, the
    // default), or only on a later tick, each upload then taking at least
    // two ticks (false). For comparisons of the upload rate.
    void setSameTickStart(bool enabled);

    // Replaces the clock behind the 5-second list delay; 0 restores
    // Time::getCurrentMilliSecond. For tests.
    typedef uint64_t (*Clock)();
    static void setClockForTest(Clock clock);
    // Whether queues made from now on start a file closed or renamed while
    // they are idle without waiting for a tick (true, the default; needs the
    // same-tick start). Tests that step a queue tick by tick turn it off.
    static void setStartAtCloseForTest(bool enabled);

private:
    std::shared_ptr<S3UploadItem> makeItem(const std::string& bucket, const std::string& localPath,
                                           const std::string& cloudPath, bool awaitRename, bool abortLeftovers,
                                           uint64_t closedLength);
    // Whether a listed file is left out of the list read-back (queued, being
    // queued, or given up). Queue lock held.
    bool heldAlready(const std::string& localPath) const;
    // Whether an entry names the cache copy of its own archive path.
    static bool ownsItsCopy(const UploadListEntry& entry);
    // Completes the renames a cut left half-done in the list read back: of
    // an entry and its earlier name (same folder, same closed length), the
    // one without the copy gets it if it is the new one, and the earlier
    // entry goes. Queue lock held.
    void finishCutRenames(std::vector<UploadListEntry>& entries);
    // rename() under the queue lock, without the start.
    bool renameQueued(const std::string& oldCloudPath, const std::string& newCloudPath);
    // Has the starter thread run startNext, when starting at close is on.
    void startSoon();
    // The front item to start, marked uploading, or null. A tick also counts
    // the rename waits down; otherwise waiting items only hold the queue.
    std::shared_ptr<S3UploadItem> nextToStart(bool tick);

    // Queue lock.
    mutable std::mutex queueMutex;
    const std::string bucket;
    const std::shared_ptr<S3Client> client;
    std::list<std::shared_ptr<S3UploadItem>> queue;
    // Cache copies whose objects are being deleted, with the number of
    // removals under way, and the uploads of them that finished meanwhile.
    std::map<std::string, int> removing;
    std::vector<std::shared_ptr<S3UploadItem>> finishedWhileRemoving;
    // Written by the tick, read by the sweep through listLoaded.
    std::atomic<bool> loaded{false};
    std::atomic<bool> sameTickStart{true};
    const uint64_t createdMs;
    const bool startAtClose;
    // Recordings that left the queue unrenamed; queue lock.
    std::set<std::string> givenUp;
    // Cache copies whose append has listed them or is listing them but not
    // queued them yet, with the number of such appends; queue lock.
    std::map<std::string, int> appending;
    // Set by stop(): nothing starts any more; queue lock.
    bool stopped = false;
    // startNext: one run at a time; a call during a run asks for another look.
    std::atomic<bool> starting{false};
    std::atomic<bool> lookAgain{false};
    // One thread, made on first use, for the starts at close and rename.
    S3Executor starter{1};
};

#endif
