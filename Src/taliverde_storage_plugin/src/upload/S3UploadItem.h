#ifndef __TALIVERDE_S3UPLOADITEM_H__
#define __TALIVERDE_S3UPLOADITEM_H__

#include "UploadList.h"
#include "s3/S3Client.h"

#include "Base/SharedBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// One entry of a bucket's upload queue: the multipart upload of one cache
// file. start() reads the file in 8 MiB parts and sends them, at most two at
// a time; the answers arrive on the S3 client's threads, where a failed part
// is sent again up to three times and the last successful answer sends the
// completion, exactly once. Any failure aborts the upload and sets error; the
// queue then starts the file again as a new item.
//
// Callbacks hold the item weakly: answers that arrive after the queue let the
// item go are ignored.
class S3UploadItem : public std::enable_shared_from_this<S3UploadItem> {
public:
    static const uint32_t PartSize = 8388608;
    // Sends of one part: the first one and this many retries.
    static const uint32_t MaxPartRetries = 3;

    struct PartRequest {
        std::string bucket;
        std::string key;
        std::string uploadId;
        uint32_t partNumber = 0;
        // The part's own bytes; the client keeps a reference until it answers.
        Public::Base::SharedBuffer body;
    };

    // awaitRename false skips the wait for the server's rename (an item
    // queued again after a failure has had its wait already). closedLength:
    // the file's length when its device closed it, or
    // UploadListEntry::kUnknownLength (an entry of an older list).
    S3UploadItem(const std::shared_ptr<S3Client>& client, const std::string& bucket, const std::string& localPath,
                 const std::string& cloudPath, bool awaitRename = true,
                 uint64_t closedLength = UploadListEntry::kUnknownLength);
    ~S3UploadItem();

    S3UploadItem(const S3UploadItem&) = delete;
    S3UploadItem& operator=(const S3UploadItem&) = delete;

    std::string bucket() const;
    std::string localPath() const;
    std::string cloudPath() const;
    uint64_t closedLength() const { return closedAt; }

    // Uploading: from the queue's start until the upload completed or the
    // file turned out missing or empty; stays set after a failure.
    bool downloading() const { return uploading.load(); }
    bool finished() const { return finishedFlag.load(); }
    bool error() const { return errorFlag.load(); }
    bool cancelled() const { return cancelledFlag.load(); }
    bool renameWaitTimeout() const { return renameTimedOut; }

    // One tick of the wait for the server's rename of a recording; true while
    // the item waits (the call that runs the wait out answers true too).
    // Queue lock held.
    bool needRename();
    // Whether ticks of the rename wait are left, without counting one.
    // Queue lock held.
    bool awaitingRename() const { return renameWait > 0; }

    // Called (without any lock) each time the item finishes: its upload
    // completed, or its file was missing or empty. Set before start().
    void setOnFinished(std::function<void()> hook) { onFinished = std::move(hook); }
    // Before its own upload, the item aborts the multipart uploads that
    // earlier attempts (a killed process, an abort that failed) left open for
    // its key. Set before start().
    void setAbortLeftovers(bool enabled) { abortLeftovers = enabled; }

    // New cache path and archive path after a rename; ends the rename wait.
    // Queue lock held.
    void rename(const std::string& localPath, const std::string& cloudPath);

    // Marks the item uploading; the queue does it under its lock before
    // calling start() without it, so that nothing renames or drops the file
    // meanwhile.
    void markUploading() { uploading = true; }

    // Runs the upload until its last part is sent or it failed. Blocks while
    // two parts are in flight. Only a copy as long as the file was closed
    // with (the upload list's length, else the item's) goes up: a missing,
    // empty or short copy of a file closed with data, or a longer one, is
    // logged as an error with its path and both lengths and never sent. A
    // short copy is moved aside (shortCopyPath) and its entry removed; a
    // longer one keeps its name and its entry for a later close or start.
    void start();

    // A recording ("x.mkv") is expected to get its final name, which carries
    // a "_", from the server before it uploads.
    static bool awaitsRename(const std::string& cloudPath);

    // Where start() moves a copy shorter than its file was closed with: the
    // same folder, ".short_" + the copy's name (no archive path flattens to
    // a name beginning with ".").
    static std::string shortCopyPath(const std::string& localPath);

    // Aborts the multipart upload (waited for, outcome not looked at) and
    // sets error. The abort request goes out once per upload.
    void abortUpload();

    // The file was removed: no further part is sent and the upload never
    // completes; when its completion already went out, the object is deleted
    // once the store has made it. Sends its requests on the calling thread.
    void cancel();

    // Removes every upload-list entry of this item's cache path.
    void updateLocalUploadList();

    // The end of a completed upload: list entry removed, finished set,
    // uploading cleared.
    void uploadFinished();

    // "bucket_key_uploadId_partNumber": failures are counted per key.
    static std::string getKeyByRequest(const PartRequest& request);

private:
    void uploadPart(const PartRequest& request);
    // Sends a part whose slot in flight is already counted.
    void sendPart(const PartRequest& request);
    void uploadPartAsyncCallback(const PartRequest& request, const S3Outcome<std::string>& outcome);
    void completeUploadPartCallback(const S3Outcome<S3Empty>& outcome);
    // Sends the completion when every part is sent and answered, once.
    // Item lock NOT held.
    void completeIfDone();
    std::string baseName() const;
    // Aborts the open multipart uploads of the item's key; each page of
    // the listing is bounded, and so is the number of pages.
    void abortLeftoverUploads(const std::string& key);
    void notifyFinished();
    // finished without an upload and without touching the list entry.
    void endWithoutUpload();
    // The length start() must find, or UploadListEntry::kUnknownLength.
    uint64_t expectedLength(const std::string& path) const;

    // Guards the paths, the upload id and the part bookkeeping below.
    mutable std::mutex itemMutex;
    const std::string bucketName;
    const uint64_t closedAt;
    std::string local;
    std::string cloud;
    // Ticks left to wait for the rename, and whether the wait ran out;
    // touched under the queue lock only.
    int renameWait = 0;
    bool renameTimedOut = false;
    std::atomic<bool> uploading{false};
    std::atomic<bool> errorFlag{false};
    std::atomic<bool> finishedFlag{false};
    std::atomic<bool> cancelledFlag{false};
    const std::shared_ptr<S3Client> client;
    std::string uploadId;
    bool allSent = false;
    bool completionSent = false;
    // The completion succeeded: the object exists.
    bool completionDone = false;
    // The abort of uploadId went out.
    bool abortSent = false;
    std::set<uint32_t> pendingParts;
    std::vector<S3CompletedPart> completedParts;
    std::map<std::string, uint32_t> retries;
    std::atomic<uint32_t> partsInFlight{0};
    std::function<void()> onFinished;
    bool abortLeftovers = false;
};

#endif
