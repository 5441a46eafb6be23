#include "S3UploadManager.h"

#include "DurableFiles.h"
#include "PluginPaths.h"
#include "S3UploadItem.h"
#include "UploadList.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"

#include <algorithm>
#include <vector>

using namespace Public::Base;

namespace {

// The upload list is read back this long after the queue was created.
const uint64_t kListDelayMs = 5000;

std::atomic<S3UploadManager::Clock> gClock{nullptr};
std::atomic<bool> gStartAtClose{true};

uint64_t nowMs()
{
    const S3UploadManager::Clock clock = gClock.load();
    return clock ? clock() : Time::getCurrentMilliSecond();
}

// Whether the server's rename of a recording at earlier ("<folder>/<ts>.mkv")
// may have given it the name renamed ("<folder>/<ts>_<...>").
bool isFinalNameOf(const std::string& renamed, const std::string& earlier)
{
    if (!S3UploadItem::awaitsRename(earlier)) return false;
    const std::string prefix = earlier.substr(0, earlier.rfind(".mkv")) + "_";
    return renamed.compare(0, prefix.size(), prefix) == 0 && renamed.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

void S3UploadManager::setClockForTest(Clock clock) { gClock = clock; }

void S3UploadManager::setStartAtCloseForTest(bool enabled) { gStartAtClose = enabled; }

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
    : bucket(bucket_), client(client_), createdMs(nowMs()), startAtClose(gStartAtClose)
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

void S3UploadManager::startSoon()
{
    if (!startAtClose || !sameTickStart) return;
    // Held weakly: a queue gone meanwhile starts nothing.
    std::weak_ptr<S3UploadManager> self = weak_from_this();
    starter.post([self](bool cancelled) {
        if (cancelled) return;
        if (std::shared_ptr<S3UploadManager> queue = self.lock()) queue->startNext();
    });
}

bool S3UploadManager::updateLocalUploadList(const std::string& bucket_, const std::string& localPath,
                                            const std::string& cloudPath, uint64_t closedLength)
{
    UploadListEntry entry;
    entry.bucket = bucket_;
    entry.localPath = localPath;
    entry.cloudPath = cloudPath;
    entry.length = closedLength;
    return UploadList::add(uploadListPath(bucket), entry);
}

std::shared_ptr<S3UploadItem> S3UploadManager::makeItem(const std::string& bucket_, const std::string& localPath,
                                                        const std::string& cloudPath, bool awaitRename,
                                                        bool abortLeftovers, uint64_t closedLength)
{
    std::shared_ptr<S3UploadItem> item =
        std::make_shared<S3UploadItem>(client, bucket_, localPath, cloudPath, awaitRename, closedLength);
    // Held weakly: a queue gone meanwhile starts nothing.
    std::weak_ptr<S3UploadManager> self = weak_from_this();
    item->setOnFinished([self] {
        if (std::shared_ptr<S3UploadManager> queue = self.lock()) queue->startNext();
    });
    item->setAbortLeftovers(abortLeftovers);
    return item;
}

void S3UploadManager::append(const std::string& bucket_, const std::string& localPath, const std::string& cloudPath,
                             uint64_t closedLength)
{
    // From its entry's write to its item's push, the list read-back leaves
    // the file to this call.
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        ++appending[localPath];
    }
    // Recorded first: a crash after queuing must not lose the file.
    updateLocalUploadList(bucket_, localPath, cloudPath, closedLength);

    std::shared_ptr<S3UploadItem> item = makeItem(bucket_, localPath, cloudPath, true, false, closedLength);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        const auto pending = appending.find(localPath);
        if (--pending->second == 0) appending.erase(pending);
        // Written anew: it waits for its rename again.
        givenUp.erase(localPath);
        queue.push_back(item);
    }
    // Starts only when it is the front item and ready; otherwise the
    // completion in front or a tick starts it, in order.
    startSoon();
}

bool S3UploadManager::heldAlready(const std::string& localPath) const
{
    // A recording left unrenamed in the first seconds has had its wait.
    if (givenUp.count(localPath) != 0) return true;
    // Listed by a release still on its way: that release queues it.
    if (appending.count(localPath) != 0) return true;
    // A file released in the first seconds is queued by its device already.
    for (const std::shared_ptr<S3UploadItem>& item : queue) {
        if (item->localPath() == localPath) return true;
    }
    return false;
}

void S3UploadManager::finishCutRenames(std::vector<UploadListEntry>& entries)
{
    const std::string listPath = uploadListPath(bucket);
    for (const UploadListEntry& renamed : entries) {
        if (renamed.length == UploadListEntry::kUnknownLength || renamed.length == 0) continue;
        if (!ownsItsCopy(renamed) || heldAlready(renamed.localPath)) continue;
        // The cut came before the move (the copy is still under the earlier
        // name) or after it (only the old entry's removal was lost).
        const bool moved = File::access(renamed.localPath);
        // The earlier name: closed as long, one the new name is the final
        // name of, its copy where the cut left it. Only one such entry is
        // taken: two would leave the choice to chance.
        auto earlier = entries.end();
        int candidates = 0;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->bucket != renamed.bucket || it->length != renamed.length || !ownsItsCopy(*it) ||
                !isFinalNameOf(renamed.cloudPath, it->cloudPath) || heldAlready(it->localPath) ||
                File::access(it->localPath) == moved) {
                continue;
            }
            earlier = it;
            ++candidates;
        }
        if (candidates != 1) continue;

        // Moved as renameQueued would have: the move lasts before the old
        // entry goes.
        if (!moved && !File::rename(earlier->localPath, renamed.localPath)) {
            logerror("S3UploadManager::initUploadList file:%s cannot be moved to %s", earlier->localPath,
                     renamed.localPath);
            continue;
        }
        if (!moved && !DurableFiles::syncFolderOf(renamed.localPath)) {
            logerror("S3UploadManager::initUploadList file:%s: the cache folder cannot be synced", renamed.localPath);
        }
        loginfo("S3UploadManager::initUploadList file:%s -> %s: interrupted rename finished", earlier->cloudPath,
                renamed.cloudPath);
        UploadList::remove(listPath, earlier->localPath);
        // Only the old entry goes: the outer loop's entry is not moved.
        earlier->cloudPath.clear();
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const UploadListEntry& entry) { return entry.cloudPath.empty(); }),
                  entries.end());
}

bool S3UploadManager::ownsItsCopy(const UploadListEntry& entry)
{
    return !entry.cloudPath.empty() && entry.cloudPath[0] == '/' && entry.localPath == cachePathOf(entry.cloudPath);
}

void S3UploadManager::initUploadList()
{
    // The list is read and matched against the queue under one hold of the
    // queue lock. An upload leaves the list before it leaves the queue, so an
    // entry read here whose item is no longer queued is not one that
    // finished meanwhile (it would be uploaded a second time).
    std::lock_guard<std::mutex> lock(queueMutex);
    std::vector<UploadListEntry> entries = UploadList::load(uploadListPath(bucket));
    // A power cut inside a rename leaves both names listed, the copy under
    // the old one.
    finishCutRenames(entries);
    for (const UploadListEntry& entry : entries) {
        // Only the cache copy of the entry's own archive path may be
        // uploaded: a list edited or damaged must not send other files of
        // the machine, or put a file under another key.
        if (!ownsItsCopy(entry)) {
            logerror("S3UploadManager::initUploadList entry %s -> %s refused", entry.localPath, entry.cloudPath);
            continue;
        }
        // A second item would upload it twice.
        if (heldAlready(entry.localPath)) continue;
        // An upload of the last process may still be open for its key.
        queue.push_back(makeItem(bucket, entry.localPath, entry.cloudPath, true, true, entry.length));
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
    return nextToStart(true);
}

void S3UploadManager::stop()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopped = true;
    }
    abort();
    starter.shutdown();
}

void S3UploadManager::startNext()
{
    if (!sameTickStart) return;
    lookAgain = true;
    if (starting.exchange(true)) return;
    for (;;) {
        while (lookAgain.exchange(false)) {
            while (const std::shared_ptr<S3UploadItem> item = nextToStart(false)) {
                item->start();
                // An upload under way: its completion calls again.
                if (!item->finished()) break;
            }
        }
        starting = false;
        // A call that came after the last look and found this run busy.
        if (!lookAgain || starting.exchange(true)) return;
    }
}

std::shared_ptr<S3UploadItem> S3UploadManager::nextToStart(bool tick)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stopped) return nullptr;
    // A front item that is done leaves; with sameTickStart the loop then
    // looks at the next one. Still one upload at a time, in order: only an
    // item no longer on the way is popped.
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
        // Its object may have been made after a delete now under way.
        if (front->finished() && !front->cancelled() && removing.count(front->localPath()) != 0) {
            finishedWhileRemoving.push_back(front);
        }
        queue.pop_front();
        if (tick && !sameTickStart) return nullptr;
    }
    const std::shared_ptr<S3UploadItem> front = queue.front();
    if (front->downloading()) {
        if (front->error()) {
            // The whole file again, as a new multipart upload from part 1,
            // behind everything queued meanwhile. Its list entry is still
            // there, and the failed upload may be too.
            queue.pop_front();
            queue.push_back(makeItem(front->bucket(), front->localPath(), front->cloudPath(), false, true,
                                     front->closedLength()));
            loginfo("S3UploadManager::nextToStart file:%s queued again after its failed upload", front->localPath());
        }
        return nullptr;
    }

    // Recordings waiting for their rename hold the queue; on a tick every one
    // of them in front of the first ready item counts down, so none holds
    // the items behind it longer than its own wait.
    for (auto it = queue.begin(); it != queue.end();) {
        const std::shared_ptr<S3UploadItem> item = *it;
        // A recording whose cache copy is gone has nothing to wait for:
        // start() drops it with its list entry at once.
        const bool waits =
            tick ? File::access(item->localPath()) && item->needRename() : item->awaitingRename();
        if (!waits) {
            // Ready, but behind recordings still waiting.
            if (it != queue.begin()) return nullptr;
            // A file whose object is being deleted waits for the outcome.
            if (removing.count(item->localPath()) != 0) return nullptr;
            item->markUploading();
            return item;
        }
        if (tick && item->renameWaitTimeout()) {
            // Not renamed in time: it leaves without an upload. Its list
            // entry stays, so the next start of the plug-in tries it again;
            // meanwhile nothing here will upload it, and the cache sweep
            // may take its copy first when room is short.
            loginfo("S3UploadManager::onPoolTimerProc file:%s not renamed in time, left for the next start",
                    item->localPath());
            givenUp.insert(item->localPath());
            it = queue.erase(it);
            continue;
        }
        ++it;
    }
    return nullptr;
}

bool S3UploadManager::gaveUp(const std::string& localPath) const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return givenUp.count(localPath) != 0;
}

bool S3UploadManager::forgetGivenUp(const std::string& localPath)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (givenUp.erase(localPath) == 0) return false;
    UploadList::remove(uploadListPath(bucket), localPath);
    return true;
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
    if (!renameQueued(oldCloudPath, newCloudPath)) return false;
    // Its rename wait is over: it may be the front item, ready.
    startSoon();
    return true;
}

bool S3UploadManager::renameQueued(const std::string& oldCloudPath, const std::string& newCloudPath)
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
    entry.length = item->closedLength();
    uint64_t listedLength = 0;
    if (UploadList::lengthOf(listPath, oldLocalPath, listedLength)) entry.length = listedLength;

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
    // The move lasts through a power cut before the old entry goes.
    if (!DurableFiles::syncFolderOf(newLocalPath)) {
        logerror("S3UploadManager::rename file:%s: the cache folder cannot be synced", newLocalPath);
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
        givenUp.erase(localPath);
        UploadList::remove(uploadListPath(bucket), localPath);
    }
    for (const std::shared_ptr<S3UploadItem>& item : started) item->cancel();
    return held;
}

void S3UploadManager::beginRemoval(const std::string& localPath)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    ++removing[localPath];
}

bool S3UploadManager::endRemoval(const std::string& localPath, bool deleted)
{
    std::vector<std::shared_ptr<S3UploadItem>> finished;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        auto it = removing.find(localPath);
        if (it != removing.end() && --it->second <= 0) removing.erase(it);
        // A failed deletion leaves the uploads it saw to another one still
        // under way.
        const bool keep = !deleted && removing.count(localPath) != 0;
        for (auto item = finishedWhileRemoving.begin(); item != finishedWhileRemoving.end();) {
            if (!keep && (*item)->localPath() == localPath) {
                finished.push_back(*item);
                item = finishedWhileRemoving.erase(item);
            } else {
                ++item;
            }
        }
    }
    if (!deleted) return false;
    const bool held = removeFile(localPath);
    // cancel() of a completed upload deletes its object.
    for (const std::shared_ptr<S3UploadItem>& item : finished) item->cancel();
    return held || !finished.empty();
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
