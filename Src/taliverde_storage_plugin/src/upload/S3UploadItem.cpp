#include "S3UploadItem.h"

#include "S3UploadManager.h"
#include "UploadList.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Thread.h"

#include <algorithm>

using namespace Public::Base;

namespace {

// A failed request the store may still have carried out: no answer, or one
// that could not be read, or the store's own failure. A refusal (4xx) or a
// request never sent did nothing.
bool answerMayBeLost(const S3Error& error)
{
    switch (error.kind) {
    case S3ErrorKind::Transport:
    case S3ErrorKind::Response:
        return true;
    case S3ErrorKind::Http:
        return error.httpStatus >= 500;
    default:
        return false;
    }
}

// Reads up to size bytes; fewer only at the end of the file. -1 on an error.
int64_t readFull(File& file, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const int64_t n = file.read(data + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

}  // namespace

S3UploadItem::S3UploadItem(const std::shared_ptr<S3Client>& client_, const std::string& bucket_,
                           const std::string& localPath_, const std::string& cloudPath_, bool awaitRename,
                           uint64_t closedLength_)
    : bucketName(bucket_), closedAt(closedLength_), local(localPath_), cloud(cloudPath_), client(client_)
{
    renameWait = awaitRename && awaitsRename(cloudPath_) ? 3 : 0;
}

S3UploadItem::~S3UploadItem() { loginfo("S3UploadItem::~S3UploadItem: %s", local); }

std::string S3UploadItem::bucket() const { return bucketName; }

std::string S3UploadItem::localPath() const
{
    std::lock_guard<std::mutex> lock(itemMutex);
    return local;
}

std::string S3UploadItem::cloudPath() const
{
    std::lock_guard<std::mutex> lock(itemMutex);
    return cloud;
}

std::string S3UploadItem::baseName() const { return File::baseName(localPath()); }

bool S3UploadItem::needRename()
{
    if (renameWait < 1) return false;
    loginfo("S3UploadItem::needRename %s wait:%d", localPath(), renameWait);
    if (renameWait == 1) renameTimedOut = true;
    --renameWait;
    return true;
}

void S3UploadItem::rename(const std::string& localPath_, const std::string& cloudPath_)
{
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        local = localPath_;
        cloud = cloudPath_;
    }
    renameWait = 0;
}

void S3UploadItem::updateLocalUploadList()
{
    UploadList::remove(S3UploadManager::uploadListPath(bucketName), localPath());
}

void S3UploadItem::uploadFinished()
{
    updateLocalUploadList();
    // finished before uploading is cleared: the tick must never see an item
    // that is neither, or it would start it again.
    finishedFlag = true;
    uploading = false;
    notifyFinished();
}

void S3UploadItem::notifyFinished()
{
    if (onFinished) onFinished();
}

void S3UploadItem::endWithoutUpload()
{
    finishedFlag = true;
    uploading = false;
    notifyFinished();
}

std::string S3UploadItem::shortCopyPath(const std::string& localPath)
{
    const std::string folder = File::path(localPath);
    return (folder.empty() ? std::string() : folder + "/") + ".short_" + File::baseName(localPath);
}

uint64_t S3UploadItem::expectedLength(const std::string& path) const
{
    // A later close of the same file records its new length in the entry;
    // the item keeps the one of its own close.
    uint64_t listed = 0;
    if (UploadList::lengthOf(S3UploadManager::uploadListPath(bucketName), path, listed)) return listed;
    return closedAt;
}

void S3UploadItem::abortLeftoverUploads(const std::string& key)
{
    const std::string objectKey = !key.empty() && key[0] == '/' ? key.substr(1) : key;
    S3UploadListOptions options;
    options.prefix = objectKey;
    for (int page = 0; page < 100; ++page) {
        const S3Outcome<S3UploadListPage> listed = client->listMultipartUploads(bucketName, options);
        if (!listed.ok) {
            logwarn("S3UploadItem::start: %s open uploads not listed: %s", File::baseName(localPath()),
                    listed.error.message);
            return;
        }
        for (const S3OpenUpload& open : listed.value.uploads) {
            // The prefix also finds longer keys.
            if (open.key != objectKey) continue;
            const S3Outcome<S3Empty> aborted = client->abortMultipartUpload(bucketName, key, open.uploadId);
            // A retried abort whose first try went through finds no upload.
            const bool gone = aborted.ok || aborted.error.notFound();
            if (gone) {
                loginfo("S3UploadItem::start: %s left-over upload %s aborted", File::baseName(localPath()),
                        open.uploadId);
            } else {
                logwarn("S3UploadItem::start: %s left-over upload %s not aborted: %s", File::baseName(localPath()),
                        open.uploadId, aborted.error.message);
            }
        }
        if (!listed.value.truncated || listed.value.nextKeyMarker.empty()) return;
        options.keyMarker = listed.value.nextKeyMarker;
        options.uploadIdMarker = listed.value.nextUploadIdMarker;
    }
}

bool S3UploadItem::awaitsRename(const std::string& cloudPath)
{
    const std::string base = File::baseName(cloudPath);
    return base.find(".mkv") != std::string::npos && base.find('_') == std::string::npos;
}

std::string S3UploadItem::getKeyByRequest(const PartRequest& request)
{
    return request.bucket + "_" + request.key + "_" + request.uploadId + "_" + std::to_string(request.partNumber);
}

void S3UploadItem::start()
{
    const std::string path = localPath();
    const std::string key = cloudPath();

    // Also for a file that is gone: the uploads of its key are no one's.
    if (abortLeftovers) abortLeftoverUploads(key);

    // A copy is uploaded only as long as its file was closed: after a power
    // cut it may be missing, empty or cut short (written back in part), and
    // such a copy must neither reach the bucket as the whole file nor
    // vanish without a word.
    const uint64_t expected = expectedLength(path);
    const bool known = expected != UploadListEntry::kUnknownLength;
    if (!File::access(path)) {
        if (known && expected > 0) {
            logerror("S3UploadItem::start: %s missing, closed with %llu bytes: not uploaded", path, expected);
        } else {
            loginfo("S3UploadItem::start: %s not exist", path);
        }
        uploadFinished();
        return;
    }
    const uint64_t length = File::getLength(path);
    if (known && length < expected) {
        // What is left stays for the operator, out of the way of reads and
        // of the next start; the entry goes, as nothing can complete it.
        const std::string aside = shortCopyPath(path);
        if (File::rename(path, aside)) {
            logerror("S3UploadItem::start: %s holds %llu bytes, closed with %llu: not uploaded, kept as %s", path,
                     length, expected, aside);
            uploadFinished();
        } else {
            logerror("S3UploadItem::start: %s holds %llu bytes, closed with %llu: not uploaded, kept with its entry",
                     path, length, expected);
            endWithoutUpload();
        }
        return;
    }
    if (known && length > expected) {
        // Written again since (its next close records the new length), or
        // more than was synced came back after a cut: either way not the
        // file that was closed. Copy and entry stay as they are.
        logerror("S3UploadItem::start: %s holds %llu bytes, closed with %llu: not uploaded, kept with its entry",
                 path, length, expected);
        endWithoutUpload();
        return;
    }
    if (length == 0) {
        loginfo("S3UploadItem::start: %s is none", path);
        uploadFinished();
        return;
    }

    loginfo("S3UploadItem::start: %s", path);
    uploading = true;
    // Aborted or cancelled before it began (the storage going away, the file
    // removed): nothing to send.
    if (errorFlag || cancelledFlag) return;

    const S3Outcome<std::string> created = client->createMultipartUpload(bucketName, key);
    if (!created.ok) {
        logerror("CreateMultipartUpload Error...%s %s", File::baseName(path), created.error.message);
        // The store may have made the upload and only its answer was lost.
        // No other upload of this key is under way (the queue runs one at a
        // time), so whatever is open for it is no one's.
        if (answerMayBeLost(created.error)) abortLeftoverUploads(key);
        errorFlag = true;
        return;
    }
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        uploadId = created.value;
        stopped = errorFlag || cancelledFlag;
    }
    // An abort that came while the upload was being created found no id.
    if (stopped) {
        abortUpload();
        return;
    }

    File file;
    if (!file.open(path, File::OpenFlag_Read)) {
        abortUpload();
        return;
    }

    // Exactly the length checked above goes up: bytes written after the
    // check wait for their own close, and a file that shrank meanwhile is
    // aborted rather than completed short.
    uint64_t left = length;
    uint32_t partNumber = 1;
    while (left > 0) {
        // Each part has its own buffer: the client holds the body until the
        // part is answered, and a retry sends the same bytes again.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, PartSize));
        SharedBuffer body;
        char* data = body.__reserve(PartSize, __FUNCTION__, __LINE__);
        const int64_t got = data ? readFull(file, data, wanted) : -1;
        if (got < 0) {
            logerror("S3UploadItem::start: %s read failed", path);
            abortUpload();
            break;
        }
        if (static_cast<size_t>(got) < wanted) {
            logerror("S3UploadItem::start: %s shrank below %llu bytes while read, upload aborted", path, length);
            abortUpload();
            break;
        }
        body.__resize(static_cast<unsigned long>(got), __FUNCTION__, __LINE__);
        left -= static_cast<uint64_t>(got);

        while (partsInFlight > 1 && !errorFlag && !cancelledFlag) Thread::sleep(10);
        if (errorFlag || cancelledFlag) break;

        PartRequest request;
        request.bucket = bucketName;
        request.key = key;
        request.uploadId = created.value;
        request.partNumber = partNumber;
        request.body = body;
        {
            std::lock_guard<std::mutex> lock(itemMutex);
            pendingParts.insert(partNumber);
        }
        uploadPart(request);
        ++partNumber;
    }
    file.close();

    // Nothing was sent: there is nothing to complete.
    if (partNumber == 1 && !errorFlag) abortUpload();

    {
        std::lock_guard<std::mutex> lock(itemMutex);
        allSent = true;
    }
    // The last part may have been answered before allSent was set.
    completeIfDone();
}

void S3UploadItem::uploadPart(const PartRequest& request)
{
    ++partsInFlight;
    sendPart(request);
}

void S3UploadItem::sendPart(const PartRequest& request)
{
    std::weak_ptr<S3UploadItem> weak = shared_from_this();
    client->uploadPartAsync(request.bucket, request.key, request.uploadId, request.partNumber, request.body,
                            [weak, request](const S3Outcome<std::string>& outcome) {
                                if (std::shared_ptr<S3UploadItem> self = weak.lock()) {
                                    self->uploadPartAsyncCallback(request, outcome);
                                }
                            });
}

void S3UploadItem::uploadPartAsyncCallback(const PartRequest& request, const S3Outcome<std::string>& outcome)
{
    if (outcome.ok) {
        loginfo("Upload Part Complete: %d %s", request.partNumber, baseName());
        {
            std::lock_guard<std::mutex> lock(itemMutex);
            S3CompletedPart part;
            part.partNumber = request.partNumber;
            part.etag = outcome.value;
            completedParts.push_back(part);
            pendingParts.erase(request.partNumber);
        }
        --partsInFlight;
        completeIfDone();
        return;
    }

    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        count = ++retries[getKeyByRequest(request)];
    }
    // An upload already aborted or cancelled fails every part: no retry.
    if (errorFlag || cancelledFlag) {
        --partsInFlight;
        return;
    }
    if (count > MaxPartRetries) {
        logerror("Upload Part Failed: %s", baseName());
        // Aborted before the slot is freed, so the sending loop sees the
        // error before it could send another part.
        abortUpload();
        --partsInFlight;
        return;
    }
    logwarn("Upload Part Failed, Retry: %d : %d : %s : %s", count, request.partNumber, baseName(),
            outcome.error.message);
    // The retry keeps the part's slot in flight.
    sendPart(request);
}

void S3UploadItem::completeIfDone()
{
    std::vector<S3CompletedPart> parts;
    std::string key;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        // An aborted or cancelled upload is never completed: the parts that
        // arrived may not be the whole file.
        if (!allSent || !pendingParts.empty() || completedParts.empty() || completionSent || errorFlag ||
            cancelledFlag) {
            return;
        }
        completionSent = true;
        parts = completedParts;
        key = cloud;
        id = uploadId;
    }
    std::sort(parts.begin(), parts.end(),
              [](const S3CompletedPart& a, const S3CompletedPart& b) { return a.partNumber < b.partNumber; });

    std::weak_ptr<S3UploadItem> weak = shared_from_this();
    client->completeMultipartUploadAsync(bucketName, key, id, parts, [weak](const S3Outcome<S3Empty>& outcome) {
        if (std::shared_ptr<S3UploadItem> self = weak.lock()) self->completeUploadPartCallback(outcome);
    });
}

void S3UploadItem::completeUploadPartCallback(const S3Outcome<S3Empty>& outcome)
{
    if (!outcome.ok) {
        logerror("Complete Part Failed: %s %s", baseName(), outcome.error.message);
        abortUpload();
        return;
    }

    loginfo("Upload Complete: %s", baseName());
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        completionDone = true;
        removed = cancelledFlag;
    }
    if (removed) {
        // The server removed the file while the completion was on its way;
        // the object it made must not stay. Its list entry went with the
        // removal (and may belong to a new file of the same name by now).
        client->deleteObject(bucketName, cloudPath());
        loginfo("S3UploadItem::cancel: %s object deleted", localPath());
        finishedFlag = true;
        uploading = false;
        notifyFinished();
        return;
    }
    uploadFinished();
}

void S3UploadItem::abortUpload()
{
    // Set first, so that no further part leaves while the abort is on its way.
    errorFlag = true;
    std::string key;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        // Parts that run out of retries together abort the upload once.
        if (!abortSent) {
            key = cloud;
            id = uploadId;
            abortSent = !id.empty();
        }
    }
    if (!id.empty()) client->abortMultipartUpload(bucketName, key, id);
    logerror("Upload Error, Abort: %s", File::baseName(localPath()));
}

void S3UploadItem::cancel()
{
    bool abortNow = false;
    bool deleteNow = false;
    {
        std::lock_guard<std::mutex> lock(itemMutex);
        if (cancelledFlag) return;
        cancelledFlag = true;
        if (completionDone) {
            deleteNow = true;
        } else if (!completionSent) {
            abortNow = uploading.load();
        }
        // Otherwise the completion is on its way; its answer deletes the
        // object.
    }
    if (abortNow) abortUpload();
    if (deleteNow) {
        client->deleteObject(bucketName, cloudPath());
        loginfo("S3UploadItem::cancel: %s object deleted", localPath());
    }
}
