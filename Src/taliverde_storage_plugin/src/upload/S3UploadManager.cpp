#include "S3UploadManager.h"

#include "PluginPaths.h"
#include "S3UploadItem.h"
#include "UploadList.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"

#include <vector>

using namespace Public::Base;

namespace {

// The upload list is read back this long after the queue was created.
const uint64_t kListDelayMs = 5000;

std::atomic<S3UploadManager::Clock> gClock{nullptr};

uint64_t nowMs()
{
    const S3UploadManager::Clock clock = gClock.load();
    return clock ? clock() : Time::getCurrentMilliSecond();
}

}  // namespace

void S3UploadManager::setClockForTest(Clock clock) { gClock = clock; }

std::string S3UploadManager::cachePathOf(const std::string& cloudPath)
{
    std::string flat = cloudPath;
    for (char& c : flat) {
        if (c == '/') c = '_';
    }
    return GetCacheDir() + "/" + flat;
}

std::string S3UploadManager::uploadListPath(const std::string& bucket)
{
    return GetCacheDir() + "/" + bucket + "_" + "upload.json";
}

S3UploadManager::S3UploadManager(const std::shared_ptr<S3Client>& client_, const std::string& bucket_)
    : bucket(bucket_), client(client_), createdMs(nowMs())
{
}

S3UploadManager::~S3UploadManager() = default;

size_t S3UploadManager::queueSize() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

bool S3UploadManager::listLoaded() const { return loaded; }

void S3UploadManager::setSameTickStart(bool enabled) { sameTickStart = enabled; }

bool S3UploadManager::updateLocalUploadList(const std::string& bucket_, const std::string& localPath,
                                            const std::string& cloudPath)
{
    UploadListEntry entry;
    entry.bucket = bucket_;
    entry.localPath = localPath;
    entry.cloudPath = cloudPath;
    return UploadList::add(uploadListPath(bucket), entry);
}

void S3UploadManager::append(const std::string& bucket_, const std::string& localPath, const std::string& cloudPath)
{
    // Recorded first: a crash after queuing must not lose the file.
    updateLocalUploadList(bucket_, localPath, cloudPath);

    std::shared_ptr<S3UploadItem> item = std::make_shared<S3UploadItem>(client, bucket_, localPath, cloudPath);
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(item);
}

void S3UploadManager::initUploadList()
{
    for (const UploadListEntry& entry : UploadList::load(uploadListPath(bucket))) {
        // Only the cache copy of the entry's own archive path may be
        // uploaded: a list edited or damaged must not send other files of
        // the machine, or put a file under another key.
        if (entry.cloudPath.empty() || entry.cloudPath[0] != '/' || entry.localPath != cachePathOf(entry.cloudPath)) {
            logerror("S3UploadManager::initUploadList entry %s -> %s refused", entry.localPath, entry.cloudPath);
            continue;
        }

        std::lock_guard<std::mutex> lock(queueMutex);
        bool queued = false;
        for (const std::shared_ptr<S3UploadItem>& item : queue) {
            if (item->localPath() == entry.localPath) {
                queued = true;
                break;
            }
        }
        // A file released in the first seconds is queued by its device
        // already; a second item would upload it twice.
        if (queued) continue;
        queue.push_back(std::make_shared<S3UploadItem>(client, bucket, entry.localPath, entry.cloudPath));
    }
}

void S3UploadManager::onPoolTimerProc()
{
    if (const std::shared_ptr<S3UploadItem> item = takeItemToStart()) item->start();
}

std::shared_ptr<S3UploadItem> S3UploadManager::takeItemToStart()
{
    if (!loaded && nowMs() - createdMs > kListDelayMs) {
        initUploadList();
        loaded = true;
    }

    std::lock_guard<std::mutex> lock(queueMutex);
    // A front item that is done leaves; with sameTickStart the loop then
    // looks at the next one, so a finished upload does not cost the
    // queue a tick. Still one upload at a time, in order: only an item
    // no longer on the way is popped.
    for (;;) {
        if (queue.empty()) return nullptr;
        const std::shared_ptr<S3UploadItem>& front = queue.front();
        bool done = false;
        if (front->cancelled()) {
            // A removed file: it leaves once nothing of its upload is on
            // the way any more, and is not tried again.
            if (!front->finished() && !front->error() && front->downloading()) return nullptr;
            done = true;
        } else if (front->finished()) {
            done = true;
        }
        if (!done) break;
        queue.pop_front();
        if (!sameTickStart) return nullptr;
    }
    const std::shared_ptr<S3UploadItem> front = queue.front();
    if (front->downloading()) {
        if (front->error()) {
            // The whole file again, as a new multipart upload from part 1,
            // behind everything queued meanwhile. Its list entry is still
            // there.
            queue.pop_front();
            queue.push_back(std::make_shared<S3UploadItem>(client, front->bucket(), front->localPath(),
                                                           front->cloudPath(), false));
        }
        return nullptr;
    }

    // A recording whose cache copy is gone has nothing to wait for:
    // start() drops it with its list entry at once.
    if (File::access(front->localPath()) && front->needRename()) {
        // Not renamed in time: it leaves without an upload; its list
        // entry stays, so the next start of the plug-in queues it again.
        if (front->renameWaitTimeout()) queue.pop_front();
        return nullptr;
    }
    front->markUploading();
    return front;
}

bool S3UploadManager::checkFileUsing(const std::string& localPath, bool& drop, std::string& cloudPath)
{
    const bool wantDrop = drop;
    // Only a real drop lets the caller take the file out of the index and
    // the used size.
    drop = false;

    std::lock_guard<std::mutex> lock(queueMutex);
    bool found = false;
    for (const std::shared_ptr<S3UploadItem>& item : queue) {
        if (item->localPath() != localPath) continue;
        // A finished upload no longer needs the file.
        if (item->finished()) continue;
        if (!found) cloudPath = item->cloudPath();
        found = true;
        if (item->downloading() || item->cancelled()) return true;
    }
    if (!found) return false;
    if (!wantDrop) return true;

    logwarn("S3UploadManager::checkFileUsing file:%s not uploading, prepare erase", localPath);
    UploadList::remove(uploadListPath(bucket), localPath);
    for (auto it = queue.begin(); it != queue.end();) {
        if ((*it)->localPath() == localPath && !(*it)->finished()) {
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    drop = true;
    return false;
}

bool S3UploadManager::rename(const std::string& oldCloudPath, const std::string& newCloudPath)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    std::shared_ptr<S3UploadItem> item;
    for (const std::shared_ptr<S3UploadItem>& candidate : queue) {
        if (candidate->cloudPath() == oldCloudPath) {
            item = candidate;
            break;
        }
    }
    if (!item) return false;
    // An upload under way (or done, or cancelled) keeps the name it has.
    if (item->downloading() || item->finished() || item->cancelled()) {
        loginfo("S3UploadManager::rename file:%s in uploading", oldCloudPath);
        return false;
    }

    const std::string oldLocalPath = item->localPath();
    const std::string newLocalPath = cachePathOf(newCloudPath);
    for (const std::shared_ptr<S3UploadItem>& other : queue) {
        if (other != item && other->localPath() == newLocalPath) {
            logerror("S3UploadManager::rename file:%s -> %s taken by a queued file", oldCloudPath, newCloudPath);
            return false;
        }
    }

    loginfo("S3UploadManager::rename file:%s -> %s", oldCloudPath, newCloudPath);
    const std::string listPath = uploadListPath(bucket);
    UploadListEntry entry;
    entry.bucket = item->bucket();
    entry.localPath = newLocalPath;
    entry.cloudPath = newCloudPath;

    if (newLocalPath == oldLocalPath) {
        // Another archive path with the same flattened name: only the entry's
        // archive path changes.
        UploadList::remove(listPath, oldLocalPath);
        UploadList::add(listPath, entry);
        item->rename(newLocalPath, newCloudPath);
        return true;
    }

    // New entry, then the move, then the old entry: whenever the process
    // stops, the list names the file under one name or the other.
    bool added = false;
    UploadList::add(listPath, entry, &added);
    if (!File::rename(oldLocalPath, newLocalPath)) {
        // The file keeps its name, its item and its entry; the server is told.
        if (added) UploadList::remove(listPath, newLocalPath);
        logerror("S3UploadManager::rename file:%s cannot be moved to %s", oldLocalPath, newLocalPath);
        return false;
    }
    item->rename(newLocalPath, newCloudPath);
    UploadList::remove(listPath, oldLocalPath);
    return true;
}

bool S3UploadManager::removeFile(const std::string& localPath)
{
    std::vector<std::shared_ptr<S3UploadItem>> started;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (auto it = queue.begin(); it != queue.end();) {
            const std::shared_ptr<S3UploadItem> item = *it;
            if (item->localPath() != localPath) {
                ++it;
                continue;
            }
            held = true;
            if (item->downloading() || item->finished()) {
                started.push_back(item);
                ++it;
            } else {
                it = queue.erase(it);
            }
        }
        // Also the entries of recordings that left the queue unrenamed, so
        // that the next start does not queue them again.
        UploadList::remove(uploadListPath(bucket), localPath);
    }
    for (const std::shared_ptr<S3UploadItem>& item : started) item->cancel();
    return held;
}

void S3UploadManager::abort()
{
    std::shared_ptr<S3UploadItem> item;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty()) return;
        const std::shared_ptr<S3UploadItem>& front = queue.front();
        if (!front->downloading() || front->finished()) return;
        loginfo("S3UploadManager::abort file:%s uploading", front->localPath());
        item = front;
    }
    item->abortUpload();
}
