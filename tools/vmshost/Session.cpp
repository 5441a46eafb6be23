/*
 * Runs one recording session against a storage plug-in and checks that nothing written gets lost
 * or changed. Camera threads write files through the storage and record them with size and SHA-256
 * in files_, while a reader thread compares uploaded files with those records and the main thread
 * prints progress. A file counts as uploaded once its cache path has left the plug-in's upload
 * list on disk. When the cameras end, the uploads must drain before anything is removed and before
 * the bucket, the index and the upload list are checked from outside the plug-in. Collected errors
 * decide the exit status, and a session without cameras just waits for the upload list to empty.
 */
#include "Session.h"

#include "CallErrors.h"
#include "PluginHost.h"
#include "PluginPaths.h"

#include "Base/JsonValue.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <deque>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vmshost {

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kBlock = 64 * 1024;  // what the server writes at a time
const uint64_t MiB = 1ULL << 20;
const uint64_t GiB = 1ULL << 30;
const char kPython[] = "/usr/bin/python3";  // Debian's, with python3-boto3

// Wall-clock time, used for names, because file names must differ between runs. Durations and
// deadlines use the steady Clock instead, which a clock change cannot move.
int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The attribute makes the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not accept it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer results are cut to 1023 characters; vsnprintf still ends them with a null. Text that
    // may be long has to be shortened by the caller first, as the bucket check does with its last
    // 600 characters.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// Makes one shell word of any text. Inside single quotes just the quote itself is special, so it
// is written as: close the quotes, an escaped quote, open them again. For example it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Output of a shell command (standard error joined) and its exit status.
std::string runCommand(const std::string& command, int& status)
{
    std::string out;
    // Stays -1 when the shell cannot be started, so a caller that tests for 0 sees a failure and
    // not an empty success.
    status = -1;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command to end, and the pipe has been read to its end before, so a
    // command with much output does not block on a full pipe. A command ended by a signal has no
    // exit status and is reported as -1.
    const int raw = ::pclose(pipe);
    status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Running SHA-256 over the bytes passed to update(). hex() finalises the context, so it may be
// called once, after the last update(). The object owns the context and is therefore not copyable.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        std::string out;
        // Two lower-case digits for each byte, 64 characters for the 32 bytes of SHA-256. This is
        // also the form of Python's hexdigest(), with which the bucket check compares it as text.
        for (unsigned int i = 0; i < size; ++i) out += format("%02x", digest[i]);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Bytes of one file, following from the seed and the file's number alone,
// so a run can be repeated byte for byte.
class Content {
public:
    explicit Content(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
    void fill(char* data, size_t size)
    {
        // Takes one 8-byte word per step and cuts the last one short. For 16385 bytes that is 2049
        // words, with one byte used of the last. Blocks of kBlock are a multiple of 8, so cutting
        // a file into such blocks loses no part of the stream before its final piece.
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t word = next();
            std::memcpy(data + i, &word, std::min<size_t>(8, size - i));
        }
    }

private:
    uint64_t next()  // splitmix64
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// Cache copy of an archive path, named as the plug-in names it.
std::string cachePathOf(const std::string& cloudPath)
{
    std::string flat = cloudPath;
    std::replace(flat.begin(), flat.end(), '/', '_');
    return GetCacheFile(flat);
}

// What the session knows of one closed file. The flags go from false to true and are not taken
// back. verified means that the reader has picked the file, not that the comparison succeeded; a
// failed comparison is found in errors_. localPath must match the name in the upload list, as the
// uploaded flag is derived from it.
struct StoredFile {
    std::string cloudPath;
    std::string localPath;
    uint64_t size = 0;
    std::string sha256;
    bool recording = false;
    bool uploaded = false;
    bool verified = false;
    bool removed = false;
    int camera = 0;  // 1..N; 0 for files of no camera
    Clock::time_point closedAt;
};

// The plug-in's error entry for a closed file it will not upload: its cache
// copy is missing, empty, or not as long as the file was closed.
bool isUploadLoss(const std::string& message)
{
    // 21 is the length of the prefix with its trailing space. A shorter message does not compare
    // equal, so no length test is needed first.
    return message.compare(0, 21, "S3UploadItem::start: ") == 0 && message.find(": not uploaded") != std::string::npos;
}

// Adds a plain "s" unless the count is 1, so 0 gives "0 files". The noun has to form its plural
// that way.
std::string plural(size_t count, const char* noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A file that waits longer than this from its close to its object means
// the uploads no longer keep up with the cameras.
double behindLimitSec(int chunkSec) { return std::max(10.0, 2.0 * chunkSec); }

// State shared by the main thread, the camera threads and the reader. mutex_ guards files_,
// errors_ and the upload figures, while the plain counters are atomics. error() locks mutex_
// itself, so it must not be called with mutex_ held, or the thread would deadlock. Storage calls
// are made without the lock, so a slow plug-in call does not hold up the other threads.
class Session {
public:
    explicit Session(const SessionOptions& options) : options_(options), endpoint_(options.storageUrl) {}
    int run();

private:
    void error(const std::string& text);
    bool writeFile(const std::string& path, uint64_t size, uint64_t contentSeed, int pacingMs, StoredFile& out);
    void camera(int number);
    void addFile(const StoredFile& file);
    void checker();
    bool readBack(StoredFile file, bool download);
    void checkListings();
    // Returns an empty set both for an empty list and for one that cannot be read; a caller to
    // whom the difference matters passes readable.
    std::set<std::string> queuedPaths(bool* readable = nullptr);
    size_t refreshUploaded();
    void progress();
    bool drain();
    int drainOnly();
    void removeSome();
    void externalChecks();
    void journal(const StoredFile& file);
    void reportConsoleLog();
    void reportErrors(const std::vector<std::string>& errors);
    int finish();
    std::vector<std::pair<std::string, uint64_t>> list(const std::string& dir, bool& ok);

    SessionOptions options_;
    StorageUrl endpoint_;
    // The plug-in's error entries over the whole session: those of closed
    // files it could not upload (a cache copy lost or cut short) are the
    // session's errors too.
    CallErrors pluginErrors_;
    PluginHost host_;
    // Declared after host_ and so destroyed before it: the storage reference goes while the host
    // still holds the factory and the entry object. finish() keeps the same order explicitly.
    PluginRef<nx_spl::Storage> storage_;
    std::string listPath_;
    // Wall-clock milliseconds taken once in run(). It goes into the names of the info files and of
    // the notes folder, so that runs on the same bucket do not meet in them.
    std::string sessionTag_;

    std::mutex mutex_;
    // Grows at the end and is never shortened; removed files stay with their flag set.
    // refreshUploaded() depends on this when it keeps a count across an unlocked stretch, and
    // removeSome() when it takes the first live recording as the oldest.
    std::vector<StoredFile> files_;
    std::vector<std::string> errors_;
    std::atomic<bool> camerasStop_{false};
    std::atomic<bool> checkerStop_{false};
    std::atomic<uint64_t> bytesWritten_{0};
    std::atomic<int> filesWritten_{0};
    std::atomic<int> reads_{0};
    std::atomic<int> downloads_{0};
    std::atomic<int> listings_{0};
    std::atomic<int64_t> maxRenameMs_{0};
    // Entries in the upload list when it was last readable; an unreadable list leaves the old
    // figure standing.
    size_t queued_ = 0;
    uint64_t uploadedBytes_ = 0;
    int uploadedFiles_ = 0;
    // How the uploads kept up, from the upload list (under mutex_).
    size_t peakQueue_ = 0;
    double peakQueueAt_ = 0;
    double longestWait_ = 0;
    std::string longestWaitPath_;
    bool behind_ = false;
    // Seconds from start_ to the first time the uploads lagged, or -1 if they never did. Later
    // lags do not change it; their lengths are added to behindSec_ as each one ends.
    double fellBehindAt_ = -1;
    double behindSec_ = 0;
    Clock::time_point behindSince_;
    // These hold a meaning once anyClose_ or anyUpload_ is true. lastUpload_ is the moment an
    // upload was noticed, not the moment the object was complete.
    Clock::time_point firstClose_, lastClose_, lastUpload_;
    bool anyClose_ = false, anyUpload_ = false;
    std::string removedNote_ = "nothing";

    uint64_t totalSpace_ = 0;
    uint64_t freeStart_ = 0;
    uint64_t lastFree_ = 0;
    Clock::time_point start_;
    Clock::time_point lastProgress_;
    // progress() runs on the main thread alone, so this, samples_, lastFree_ and lastProgress_
    // need no lock. start_ is read by the camera threads too, but is set before they are created.
    int progressTick_ = 0;  // seconds printed so far
    struct Sample {
        Clock::time_point at;
        uint64_t written, uploaded;
    };
    std::deque<Sample> samples_;  // last seconds, for averaged rates

    std::mutex journalMutex_;
    int journalFd_ = -1;

    // Report figures from outside the plug-in.
    std::string bucketObjects_ = "?";
    std::string indexRows_ = "?";
};

void Session::error(const std::string& text)
{
    // Printing under the lock keeps lines of different threads in the same order as in errors_.
    // One entry here is enough to turn the exit status to 1.
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(text);
    std::fprintf(options_.report, "ERROR: %s\n", text.c_str());
}

// Writes size bytes to path through a write-mode device in 64 KiB blocks,
// spread over pacingMs, and closes it.
bool Session::writeFile(const std::string& path, uint64_t size, uint64_t contentSeed, int pacingMs, StoredFile& out)
{
    // Preset to a failure before the call, so that a plug-in that leaves the code untouched does
    // not pass for a success. The other storage and device calls of the session use the same
    // preset wherever they test the code.
    int code = -1;
    // Taken before the open, so the time the open needs counts as part of the pacing and does not
    // lengthen the recording.
    const Clock::time_point opened = Clock::now();
    nx_spl::IODevice* device = storage_->open(path.c_str(), nx_spl::io::WriteAccess, &code);
    if (!device || code != 0) {
        error(format("open %s for writing: code %d", path.c_str(), code));
        if (device) device->releaseRef();
        return false;
    }
    Content content(contentSeed);
    Sha256 sha;
    std::vector<char> block(kBlock);
    // Rounded up, so a started block counts whole: 16385 bytes make 1 block, 1 MiB makes 16. An
    // empty file gives 0, but the loop that divides by it does not run then.
    const uint64_t blocks = (size + kBlock - 1) / kBlock;
    bool ok = true;
    uint64_t done = 0;
    for (uint64_t i = 0; done < size; ++i) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - done));
        content.fill(block.data(), piece);
        sha.update(block.data(), piece);
        code = -1;
        const uint32_t written = device->write(block.data(), piece, &code);
        // A short write is an error even with code 0. The loop ends there, but the device is still
        // released below, and out holds the number of bytes from the complete blocks before it.
        if (written != piece || code != 0) {
            error(format("write %s at %" PRIu64 ": %u of %u bytes, code %d", path.c_str(), done, written, piece, code));
            ok = false;
            break;
        }
        done += piece;
        bytesWritten_ += piece;
        if (pacingMs > 0) {
            // Deadlines are counted from the opening, not from the previous block, so delays do
            // not add up. With 1 MiB over 2000 ms the first block waits until 125 ms and the
            // sixteenth until 2000 ms. A late block finds its deadline past and goes on at once,
            // which lets the writer catch up.
            std::this_thread::sleep_until(opened + std::chrono::milliseconds(pacingMs * (i + 1) / blocks));
        }
    }
    // Releasing the last reference is what closes the file, so closedAt is taken after it.
    // References left over would mean that the device is still open; this is reported, but does
    // not change the result of the write.
    const int left = device->releaseRef();
    out.closedAt = Clock::now();
    if (left != 0) error(format("device of %s still has %d references after release", path.c_str(), left));
    out.cloudPath = path;
    out.localPath = cachePathOf(path);
    out.size = done;
    out.sha256 = sha.hex();
    return ok;
}

void Session::journal(const StoredFile& file)
{
    // Without a journal option the descriptor stays -1 and nothing is written.
    if (journalFd_ < 0) return;
    const std::string line = file.cloudPath + " " + std::to_string(file.size) + " " + file.sha256 + "\n";
    // Held for the whole line, so lines of several cameras do not mix when a write takes more than
    // one step. error() locks mutex_ while this lock is held; the order is journalMutex_ first,
    // then mutex_, and must not be reversed anywhere.
    std::lock_guard<std::mutex> lock(journalMutex_);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(journalFd_, data, left);
        // An interrupted write has written nothing, so it is repeated with the same data. A
        // partial one moves data forward by what was taken and the loop writes the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error(format("journal write failed: %s", std::strerror(errno)));
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Forces the line to disk before the camera goes on, so the journal can still name the file if
    // the process or the machine stops right afterwards.
    if (::fsync(journalFd_) != 0) error(format("journal fsync failed: %s", std::strerror(errno)));
}

// Body of one camera thread: it writes recording after recording until the duration is over. A
// failed write or rename ends this camera, while the others go on. The time is tested between
// recordings, so a started one is completed: with 60 s and chunks of 25 s the third begins near 50
// s and ends near 75 s.
void Session::camera(int number)
{
    const std::string folder = "/hi/cam" + std::to_string(number);
    const uint64_t size = options_.fileSizeMiB * MiB;
    int64_t lastTs = 0;
    for (uint64_t index = 0; !camerasStop_; ++index) {
        if (secondsSince(start_) >= options_.durationSec) break;
        // The recording is named after its start; two never share a name.
        const int64_t ts = std::max(epochMs(), lastTs + 1);
        // The name moves on even when the wall clock stands still or steps back. With a last name
        // of 5000 and a clock at 4990 the next one is 5001.
        lastTs = ts;
        const std::string path = folder + "/" + std::to_string(ts) + ".mkv";
        StoredFile file;
        const Clock::time_point began = Clock::now();
        // Puts the camera above bit 40 and the recording's index below it, so within a run no two
        // recordings get the same seed while the index stays under 2^40. Camera 2 with its first
        // recording gives the seed XOR 0x20000000001. The result depends on neither time nor name,
        // which lets a run with the same seed repeat its bytes.
        const uint64_t contentSeed = options_.seed ^ (static_cast<uint64_t>(number) << 40) ^ (index + 1);
        if (!writeFile(path, size, contentSeed, options_.chunkSec * 1000, file)) return;
        const Clock::time_point closed = file.closedAt;

        // The server renames a closed chunk to "<start>_<duration ms>.mkv"
        // at once.
        const int64_t durationMs =
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(closed - began).count());
        // The underscore is what tells a finished name from an unrenamed one: 1000.mkv becomes
        // 1000_2000.mkv after two seconds. checkListings() and drainOnly() both test for it.
        const std::string finalPath = folder + "/" + std::to_string(ts) + "_" + std::to_string(durationMs) + ".mkv";
        const Clock::time_point renaming = Clock::now();
        // Measures this program, not the plug-in: if the thread was held up between close and
        // rename, the run no longer imitates a prompt server, and that is reported as an error.
        const int64_t delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(renaming - closed).count();
        if (delayMs > 100) error(format("rename of %s came %" PRId64 " ms after the close", path.c_str(), delayMs));
        int code = -1;
        storage_->renameFile(path.c_str(), finalPath.c_str(), &code);
        const int64_t renameMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - renaming).count();
        int64_t seen = maxRenameMs_;
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // seen, so the test is made afresh: with 8 ms against a seen 5, another camera storing 9
        // meanwhile ends the loop and leaves 9 in place.
        while (renameMs > seen && !maxRenameMs_.compare_exchange_weak(seen, renameMs)) {
        }
        if (code != 0) {
            error(format("rename %s -> %s: code %d", path.c_str(), finalPath.c_str(), code));
            return;
        }
        // The rename also moves the entry in the upload list to the new cache path. Both paths
        // have to follow, or refreshUploaded() would miss the old path in the list and take the
        // file for uploaded.
        file.cloudPath = finalPath;
        file.localPath = cachePathOf(finalPath);
        file.recording = true;
        file.camera = number;
        journal(file);
        // Added after the rename, so no other thread sees the recording under its first name. The
        // journal line is on disk by then.
        addFile(file);
    }
}

void Session::addFile(const StoredFile& file)
{
    ++filesWritten_;
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(file);
    // Cameras reach this lock in any order, not in the order of their closes, so both the earliest
    // and the latest close are found by comparison.
    if (!anyClose_ || file.closedAt < firstClose_) firstClose_ = file.closedAt;
    if (!anyClose_ || file.closedAt > lastClose_) lastClose_ = file.closedAt;
    anyClose_ = true;
}

// Local paths in the bucket's upload list (every entry, whatever its state).
std::set<std::string> Session::queuedPaths(bool* readable)
{
    std::set<std::string> out;
    Public::Base::JsonValue list;
    // A missing file, one that does not parse and one that holds something other than an array are
    // all treated as not readable.
    const bool ok = !list.readFile(listPath_).error() && list.isArray();
    if (readable) *readable = ok;
    if (!ok) return out;
    for (unsigned long i = 0; i < list.size(); ++i) {
        const Public::Base::JsonValue entry = list[i];
        // Collected in a set, so entries with the same cache path count once in the queue length.
        out.insert(static_cast<std::string>(entry["localPath"].data()));
    }
    return out;
}

// Marks the closed files that left the upload list as uploaded; returns
// how many entries the list holds.
size_t Session::refreshUploaded()
{
    size_t known = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A file closed after this point may be absent from files_ now and from the list read
        // below for the wrong reason. It is left for the next call: with 4 known files, a fifth
        // added during the read is not looked at. The lock is dropped while the file is read so
        // that the cameras are not held up.
        known = files_.size();
    }
    // Only files closed before the list is read: their entries were written
    // at the close (or moved by the rename), so a missing entry means done.
    // The list is never deleted once written; while it cannot be read
    // nothing counts as uploaded.
    bool readable = false;
    const std::set<std::string> queued = queuedPaths(&readable);
    const Clock::time_point now = Clock::now();
    // Twice the chunk length but at least 10 s: chunks of 3 s give a limit of 10 s, chunks of 60 s
    // one of 120 s.
    const double limit = behindLimitSec(options_.chunkSec);
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the previous count and leaves the flags alone. drain() therefore cannot finish on an
    // unreadable list while a file still lacks its uploaded flag.
    if (!readable) return queued_;
    bool lagging = false;
    for (size_t i = 0; i < known && i < files_.size(); ++i) {
        StoredFile& file = files_[i];
        if (file.uploaded || file.removed) continue;
        // Time from the close to this look at the list, so it exceeds the true wait by up to the
        // pause between two looks.
        const double waited = std::chrono::duration<double>(now - file.closedAt).count();
        if (queued.count(file.localPath) == 0) {
            // The flag makes the file skip this loop from now on, so its bytes are added once
            // although the reader and the main thread both call this method.
            file.uploaded = true;
            uploadedBytes_ += file.size;
            ++uploadedFiles_;
            lastUpload_ = now;
            anyUpload_ = true;
            if (waited > longestWait_) {
                longestWait_ = waited;
                longestWaitPath_ = file.cloudPath;
            }
        } else if (waited > limit) {
            lagging = true;
        }
    }
    queued_ = queued.size();
    if (queued_ > peakQueue_) {
        peakQueue_ = queued_;
        peakQueueAt_ = std::chrono::duration<double>(now - start_).count();
    }
    const double at = std::chrono::duration<double>(now - start_).count();
    // Prints and counts just at the change of state, not on each look. A lag noticed at 40 s and
    // gone at 55 s adds 15 s to behindSec_; a second one adds to that, while fellBehindAt_ stays
    // at 40.
    if (lagging && !behind_) {
        behind_ = true;
        behindSince_ = now;
        if (fellBehindAt_ < 0) fellBehindAt_ = at;
        std::fprintf(options_.report,
                     "[%4.0fs] uploads fell behind: a file closed over %.0f s ago is not uploaded yet (%s queued)\n", at,
                     limit, plural(queued_, "file").c_str());
    } else if (!lagging && behind_) {
        behind_ = false;
        behindSec_ += std::chrono::duration<double>(now - behindSince_).count();
        std::fprintf(options_.report, "[%4.0fs] uploads caught up (%s queued)\n", at, plural(queued_, "file").c_str());
    }
    return queued_;
}


// Reads a file back through a read-mode device and compares its bytes. With
// download the cache copy is deleted first, so the device fetches the
// object from the bucket again.
bool Session::readBack(StoredFile file, bool download)
{
    if (download) {
        // A copy that is already gone serves as well as one deleted here. Any other failure ends
        // the check, because a read could then come from the old copy and prove nothing about the
        // bucket.
        if (::unlink(file.localPath.c_str()) != 0 && errno != ENOENT) {
            error(format("cannot delete the cache copy of %s: %s", file.cloudPath.c_str(), std::strerror(errno)));
            return false;
        }
    }
    int code = -1;
    nx_spl::IODevice* device = storage_->open(file.cloudPath.c_str(), nx_spl::io::ReadAccess, &code);
    if (!device || code != 0) {
        error(format("open %s for reading: code %d", file.cloudPath.c_str(), code));
        if (device) device->releaseRef();
        return false;
    }
    bool ok = true;
    code = -1;
    const uint64_t size = device->size(&code);
    // Compared before reading, so a wrong length is reported as such and the read loop is skipped.
    // The code needs no test of its own, since a wrong size is what matters here.
    if (size != file.size) {
        error(format("%s: device size %" PRIu64 ", written %" PRIu64, file.cloudPath.c_str(), size, file.size));
        ok = false;
    }
    Sha256 sha;
    std::vector<char> block(kBlock);
    uint64_t done = 0;
    while (ok && done < file.size) {
        code = -1;
        const uint32_t n = device->read(block.data(), kBlock, &code);
        // No bytes before the recorded size is reached means that the file ended early. A count
        // below kBlock is fine: the hash takes what came and the loop asks again.
        if (n == 0) {
            error(format("%s: read stopped at %" PRIu64 " of %" PRIu64 " bytes, code %d", file.cloudPath.c_str(), done,
                         file.size, code));
            ok = false;
            break;
        }
        sha.update(block.data(), n);
        done += n;
    }
    device->releaseRef();
    // Compares the whole content by its hash. An empty file passes too, as the hash of no bytes
    // was recorded when it was written.
    if (ok && sha.hex() != file.sha256) {
        error(format("%s: bytes read back differ from the bytes written", file.cloudPath.c_str()));
        ok = false;
    }
    // A download has to leave the cache copy behind again. Its absence would mean that the bytes
    // came from somewhere else than the refilled cache.
    if (ok && download && !pathExists(file.localPath)) {
        error(format("%s: no cache copy after the download", file.cloudPath.c_str()));
        ok = false;
    }
    // Counts successes alone. The reader derives its next kind of read from the sum, and run()
    // uses both counters to see which kind is still owed.
    if (ok) ++(download ? downloads_ : reads_);
    return ok;
}

// Lists one folder through the storage's iterator. On failure it records the error itself and sets
// ok to false, so callers just return. The iterator is released on both ways out.
std::vector<std::pair<std::string, uint64_t>> Session::list(const std::string& dir, bool& ok)
{
    std::vector<std::pair<std::string, uint64_t>> out;
    int code = -1;
    nx_spl::FileInfoIterator* iterator = storage_->getFileIterator(dir.c_str(), &code);
    ok = iterator && code == 0;
    if (!ok) {
        error(format("file iterator of \"%s\": code %d", dir.c_str(), code));
        if (iterator) iterator->releaseRef();
        return out;
    }
    while (nx_spl::FileInfo* info = iterator->next(&code)) {
        // Folders are told apart by a trailing "/" here.
        out.emplace_back(std::string(info->url) + (info->type == nx_spl::isDir ? "/" : ""), info->size);
    }
    iterator->releaseRef();
    return out;
}

// Every file written so far is listed in its folder with its size, its
// folder in "/hi" and "/hi" at the top.
void Session::checkListings()
{
    // Works on a copy, so that the slow listing calls run without the lock. Files closed after the
    // copy may appear in the listings as extra entries; extras are accepted, missing ones are not.
    std::vector<StoredFile> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = files_;
    }
    std::map<std::string, std::map<std::string, uint64_t>> byFolder;
    for (const StoredFile& file : snapshot) {
        const std::string folder = file.cloudPath.substr(0, file.cloudPath.rfind('/'));
        // Creates the folder's entry even if all its files are removed. Such a folder stays empty
        // and is skipped below, because the storage need not list it any more.
        byFolder[folder];
        if (!file.removed) byFolder[folder][file.cloudPath] = file.size;
    }
    bool ok = true;
    const auto top = list("", ok);
    if (!ok) return;
    // list() marks a folder with a trailing slash, and it is expected with size 0, so the whole
    // pair can be searched for.
    if (std::find(top.begin(), top.end(), std::make_pair(std::string("/hi/"), uint64_t(0))) == top.end()) {
        error("the top folder does not list \"/hi\"");
    }
    const auto hi = list("/hi", ok);
    if (!ok) return;
    std::set<std::string> subFolders;
    for (const auto& entry : hi) subFolders.insert(entry.first);
    for (const auto& folder : byFolder) {
        if (folder.second.empty()) continue;
        if (subFolders.count(folder.first + "/") == 0) error("\"/hi\" does not list " + folder.first);
        const auto entries = list(folder.first, ok);
        if (!ok) return;
        std::map<std::string, uint64_t> listed(entries.begin(), entries.end());
        for (const auto& file : folder.second) {
            auto found = listed.find(file.first);
            if (found == listed.end()) {
                error(format("%s does not list %s", folder.first.c_str(), file.first.c_str()));
            } else if (found->second != file.second) {
                error(format("%s lists %s with %" PRIu64 " bytes, written %" PRIu64, folder.first.c_str(),
                             file.first.c_str(), found->second, file.second));
            }
        }
        for (const auto& entry : listed) {
            // A recording's name before its rename must be gone.
            const std::string& name = entry.first;
            // The search for the underscore starts at the last slash, so one in a folder's name
            // does not count. /hi/cam1/1000_2000.mkv passes, while /hi/cam1/1000.mkv and
            // /hi/a_b/1000.mkv are reported.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mkv") == 0 &&
                name.find('_', name.rfind('/')) == std::string::npos) {
                error(format("%s still lists the unrenamed %s", folder.first.c_str(), name.c_str()));
            }
        }
    }
    // Counts passes that got through all folders, including those that reported differences. A
    // pass cut short by a failed iterator is not counted.
    ++listings_;
}

// The server's reader: reads uploaded files back and lists folders while the
// cameras record.
void Session::checker()
{
    // Handles at most one file per round, the oldest uploaded one first, and sleeps half a second
    // in between. It goes on through drain() until run() stops it.
    for (int round = 0; !checkerStop_; ++round) {
        refreshUploaded();
        StoredFile next;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (StoredFile& file : files_) {
                if (file.recording && file.uploaded && !file.verified && !file.removed) {
                    // Set under the lock before the read, so the file is taken once even if the
                    // comparison fails. The copy in next lets the read run unlocked.
                    file.verified = true;
                    next = file;
                    found = true;
                    break;
                }
            }
        }
        // An even number of successful reads makes the next one a cache read, an odd number a
        // download, so the two kinds alternate. After a failure the same kind is tried with the
        // next file.
        if (found) readBack(next, (reads_ + downloads_) % 2 == 1);
        // True in rounds 5, 11, 17 and so on, which puts at least three seconds between two
        // listing checks.
        if (round % 6 == 5) checkListings();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// One line a second, numbered by the second it is due at; rates are
// averaged over the last five seconds.
void Session::progress()
{
    const Clock::time_point now = Clock::now();
    // Returns until the next second is due, so callers may call as often as they like. When a call
    // comes late the seconds missed are skipped: with tick 3 printed and 6.2 s gone, the next line
    // is numbered 6 and none appear for 4 and 5.
    if (now < start_ + std::chrono::seconds(progressTick_ + 1)) return;
    while (now >= start_ + std::chrono::seconds(progressTick_ + 1)) ++progressTick_;
    refreshUploaded();
    int code = -1;
    const uint64_t freeNow = storage_->getFreeSpace(&code);
    // While the free space is unknown the last known figure is kept and printed.
    if (code == nx_spl::error::NoError) {
        lastFree_ = freeNow;
        if (lastFree_ > totalSpace_) error(format("free space %" PRIu64 " above total %" PRIu64, lastFree_, totalSpace_));
    }
    size_t queued, peak;
    uint64_t uploaded;
    int uploadedFiles;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued = queued_;
        peak = peakQueue_;
        uploaded = uploadedBytes_;
        uploadedFiles = uploadedFiles_;
    }
    const uint64_t written = bytesWritten_;
    // Samples come about a second apart, and those older than 5.5 s are dropped. The extra half
    // second keeps the one from five seconds ago when a line is slightly late. The newest sample
    // always stays, so front() is valid, and a span of 0 gives a rate of 0.
    samples_.push_back({now, written, uploaded});
    while (samples_.size() > 1 && now - samples_.front().at > std::chrono::milliseconds(5500)) samples_.pop_front();
    const Sample& first = samples_.front();
    const double span = std::chrono::duration<double>(now - first.at).count();
    const double writeRate = span > 0 ? (written - first.written) / 1e6 / span : 0;
    const double uploadRate = span > 0 ? (uploaded - first.uploaded) / 1e6 / span : 0;
    std::fprintf(options_.report,
                 "[%4ds] written %s %.1f MiB (%.1f MB/s) | queued %zu (peak %zu) | uploaded %s %.1f MiB (%.1f MB/s)"
                 " | read back %d, downloaded %d | free %.3f GiB\n",
                 progressTick_, plural(filesWritten_.load(), "file").c_str(), written / double(MiB), writeRate, queued,
                 peak, plural(uploadedFiles, "file").c_str(), uploaded / double(MiB), uploadRate, reads_.load(),
                 downloads_.load(), lastFree_ / double(GiB));
    lastProgress_ = now;
}

// Waits until the upload list is empty and every file has left it.
bool Session::drain()
{
    const Clock::time_point began = Clock::now();
    for (;;) {
        progress();
        // Both conditions are needed. The list may be empty before a file just closed has been
        // looked at, and it may hold entries from earlier runs that files_ does not know.
        bool all = refreshUploaded() == 0;
        size_t queued;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const StoredFile& file : files_) all = all && (file.uploaded || file.removed);
            queued = queued_;
        }
        if (all) {
            std::lock_guard<std::mutex> lock(mutex_);
            const double afterClose =
                anyClose_ && anyUpload_ ? std::chrono::duration<double>(lastUpload_ - lastClose_).count() : 0;
            std::fprintf(options_.report, "uploads drained %.1f s after the last close\n", std::max(0.0, afterClose));
            return true;
        }
        // Counted from the beginning of the drain, not of the session, and tested after the look
        // at the list, so one look is made even with a limit of 0.
        if (secondsSince(began) > options_.drainTimeoutSec) {
            error(format("uploads not drained after %d s (%s queued)", options_.drainTimeoutSec,
                         plural(queued, "file").c_str()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The run of a server that records nothing: the storage uploads what its
// upload list holds from earlier runs. Drained once only recordings still
// waiting for their final name are listed (those wait for a rename that
// the server of this run never makes).
int Session::drainOnly()
{
    bool drained = false;
    size_t waiting = 0;
    size_t left = 0;
    size_t atStart = 0;
    bool first = true;
    for (;;) {
        Public::Base::JsonValue list;
        const bool readable = !list.readFile(listPath_).error() && list.isArray();
        // A list file that does not exist is no error: the storage then has nothing to upload, and
        // the loop ends at once with both counts at 0.
        if (!readable && pathExists(listPath_)) error("the upload list does not parse");
        waiting = 0;
        left = 0;
        for (unsigned long i = 0; readable && i < list.size(); ++i) {
            const std::string cloudPath = static_cast<std::string>(list[i]["cloudPath"].data());
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
            // taken as the name.
            const std::string base = cloudPath.substr(cloudPath.rfind('/') + 1);
            // 1000.mkv waits for a rename. 1000_2000.mkv and files without .mkv in their name,
            // such as the info files, count as left to upload.
            const bool unrenamed = base.find(".mkv") != std::string::npos && base.find('_') == std::string::npos;
            ++(unrenamed ? waiting : left);
        }
        if (first) {
            // The first look sets the base for the figure in the report. Entries uploaded earlier,
            // while run() waited for the free space, are not part of it.
            atStart = left;
            first = false;
            std::fprintf(options_.report, "upload list: %s to upload, %zu waiting for a rename\n",
                         plural(left, "file").c_str(), waiting);
        }
        if (left == 0) {
            drained = true;
            break;
        }
        if (secondsSince(start_) > options_.drainTimeoutSec) break;
        if (Clock::now() - lastProgress_ >= std::chrono::seconds(1)) {
            std::fprintf(options_.report, "[%4.0fs] upload list: %s to upload, %zu waiting for a rename\n",
                         secondsSince(start_), plural(left, "file").c_str(), waiting);
            lastProgress_ = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!drained) {
        error(format("uploads not drained after %d s (%s listed)", options_.drainTimeoutSec,
                     plural(left, "file").c_str()));
    }
    std::fprintf(options_.report, "\n==== session report ====\n");
    std::fprintf(options_.report, "run time          : %.1f s (no cameras: uploads only)\n", secondsSince(start_));
    // Entries that left the list because their copy could not be uploaded
    // are no uploads; they are listed under the errors below.
    size_t lost = 0;
    for (const std::string& line : pluginErrors_.finish()) lost += isUploadLoss(line) ? 1 : 0;
    // With 10 entries at the start, none left and 2 lost, 10 are gone and 8 count as uploaded. The
    // two min() calls keep the unsigned subtractions from wrapping when the list has grown or more
    // losses were logged than entries went.
    const size_t gone = atStart - std::min(atStart, left);
    std::fprintf(options_.report, "uploaded          : %s of the %zu listed at the start\n",
                 plural(gone - std::min(gone, lost), "file").c_str(), atStart);
    if (lost > 0) std::fprintf(options_.report, "not uploaded      : %s (see the errors)\n", plural(lost, "file").c_str());
    std::fprintf(options_.report, "still listed      : %zu unrenamed recordings wait for a rename\n", waiting);
    return finish();
}

// The report's last lines; closes the storage as the server does at its
// end. The exit status.
int Session::finish()
{
    if (!options_.consoleLog.empty()) reportConsoleLog();
    std::vector<std::string> errors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors = errors_;
    }
    // Of the plug-in's own error entries just the lost uploads become errors of the session; the
    // others do not affect the exit status.
    for (const std::string& line : pluginErrors_.finish()) {
        if (isUploadLoss(line)) errors.push_back("the plug-in did not upload a closed file: " + line);
    }
    reportErrors(errors);
    std::fprintf(options_.report, "closing the storage (waits for its upload, backup and timer threads)\n");
    const Clock::time_point closing = Clock::now();
    // The storage goes before host_.stop() lets the factory and the entry object go. The errors
    // were printed before this, so they can be read even if the closing takes long.
    storage_.reset();
    host_.stop();
    std::fprintf(options_.report, "storage closed in %.1f s\n", secondsSince(closing));
    if (journalFd_ >= 0) ::close(journalFd_);
    return errors.empty() ? 0 : 1;
}

void Session::reportErrors(const std::vector<std::string>& errors)
{
    if (errors.empty()) {
        std::fprintf(options_.report, "errors            : none\n");
        return;
    }
    std::fprintf(options_.report, "errors            : %zu\n", errors.size());
    for (const std::string& text : errors) std::fprintf(options_.report, "  %s\n", text.c_str());
}

// What the server does when it frees space: removes the oldest recording
// and a whole folder.
void Session::removeSome()
{
    StoredFile victim;
    std::string folder = "/hi/tmp_" + sessionTag_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // files_ is in the order of closing and renaming, so the first live recording is the
        // oldest. If there is none, victim keeps its empty path and just the folder is removed.
        for (const StoredFile& file : files_) {
            if (file.recording && !file.removed) {
                victim = file;
                break;
            }
        }
    }
    if (!victim.cloudPath.empty()) {
        int code = -1;
        storage_->removeFile(victim.cloudPath.c_str(), &code);
        if (code != 0) error(format("removeFile %s: code %d", victim.cloudPath.c_str(), code));
        code = -1;
        if (storage_->fileExists(victim.cloudPath.c_str(), &code) != 0) {
            error("the removed " + victim.cloudPath + " still exists");
        }
        // Removing a file has to take the cache copy along with the object, not just hide the
        // name.
        if (pathExists(victim.localPath)) error("the cache copy of the removed " + victim.cloudPath + " stayed");
        // Taken after the last error() of this block and released at its end, before the folder
        // checks, which may call error() again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (StoredFile& file : files_) {
            if (file.cloudPath == victim.cloudPath) file.removed = true;
        }
        std::fprintf(options_.report, "removed %s\n", victim.cloudPath.c_str());
        removedNote_ = "1 recording, ";
    }

    int code = -1;
    if (storage_->dirExists(folder.c_str(), &code) != 1) error("dirExists " + folder + " before its removal is not 1");
    code = -1;
    storage_->removeDir(folder.c_str(), &code);
    if (code != 0) error(format("removeDir %s: code %d", folder.c_str(), code));
    code = -1;
    if (storage_->dirExists(folder.c_str(), &code) != 0) error("the removed folder " + folder + " still exists");
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (StoredFile& file : files_) {
        // The slash is part of the comparison, so removing /hi/tmp_5 does not mark files of
        // /hi/tmp_50 as removed.
        if (file.cloudPath.compare(0, folder.size() + 1, folder + "/") == 0) {
            file.removed = true;
            ++count;
        }
    }
    std::fprintf(options_.report, "removed %s (%s)\n", folder.c_str(), plural(count, "file").c_str());
    // The first part ends in a comma and a space, so the two join to "1 recording, folder
    // /hi/tmp_5 (3 files)". Without a removed recording the initial "nothing" is dropped.
    removedNote_ = (removedNote_ == "nothing" ? std::string() : removedNote_) + "folder " + folder + " (" +
                   plural(count, "file") + ")";
}

// Compares the session's records with three sources that do not go through the storage's calls:
// the bucket, the index database and the upload list. Objects and rows the session did not write
// are accepted, as the bucket may hold some from earlier runs. It has to run after the removals,
// since removed files are expected to be absent.
void Session::externalChecks()
{
    std::vector<StoredFile> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = files_;
    }

    // The bucket, through boto3: every live file with its size and bytes,
    // no removed one. Credentials go through the environment, never argv.
    const std::string expectPath = "vmshost_expect.txt";
    const std::string scriptPath = "vmshost_check.py";
    {
        std::FILE* out = std::fopen(expectPath.c_str(), "w");
        std::FILE* script = std::fopen(scriptPath.c_str(), "w");
        if (!out || !script) {
            error("cannot write the check files in the working folder");
            if (out) std::fclose(out);
            if (script) std::fclose(script);
            return;
        }
        for (const StoredFile& file : snapshot) {
            // One line per file with tab-separated kind, key, size and hash. The key is the path
            // without its leading slash: /hi/cam1/5_6.mkv is stored as hi/cam1/5_6.mkv.
            std::fprintf(out, "%s\t%s\t%" PRIu64 "\t%s\n", file.removed ? "absent" : "present",
                         file.cloudPath.substr(1).c_str(), file.size, file.sha256.c_str());
        }
        std::fclose(out);
        // The script first prints "objects", their number and their total size, then one line for
        // each difference, so a good run prints a single line. It lists the bucket once and
        // downloads just the files whose size agrees. The bodies are hashed in pieces of 1 MiB to
        // keep memory use low.
        std::fputs(
            "import hashlib, os, sys\n"
            "import boto3\n"
            "from botocore.config import Config\n"
            "e = os.environ\n"
            "s3 = boto3.client('s3', endpoint_url=e['VMSHOST_S3_ENDPOINT'], region_name=e['VMSHOST_S3_REGION'],\n"
            "                  aws_access_key_id=e['VMSHOST_S3_KEY'], aws_secret_access_key=e['VMSHOST_S3_SECRET'],\n"
            "                  verify=e.get('SSL_CERT_FILE') or True,\n"
            "                  config=Config(s3={'addressing_style': e['VMSHOST_S3_STYLE']},\n"
            "                                retries={'max_attempts': 3}))\n"
            "bucket = e['VMSHOST_S3_BUCKET']\n"
            "objects = {}\n"
            "for page in s3.get_paginator('list_objects_v2').paginate(Bucket=bucket):\n"
            "    for o in page.get('Contents', []):\n"
            "        objects[o['Key']] = o['Size']\n"
            "print('objects', len(objects), sum(objects.values()))\n"
            "for line in open(sys.argv[1], encoding='utf-8'):\n"
            "    kind, key, size, sha = line.rstrip('\\n').split('\\t')\n"
            "    if kind == 'absent':\n"
            "        if key in objects:\n"
            "            print('removed but present:', key)\n"
            "        continue\n"
            "    if key not in objects:\n"
            "        print('missing:', key)\n"
            "        continue\n"
            "    if objects[key] != int(size):\n"
            "        print('size differs:', key, objects[key], size)\n"
            "        continue\n"
            "    h = hashlib.sha256()\n"
            "    body = s3.get_object(Bucket=bucket, Key=key)['Body']\n"
            "    for chunk in iter(lambda: body.read(1 << 20), b''):\n"
            "        h.update(chunk)\n"
            "    if h.hexdigest() != sha:\n"
            "        print('bytes differ:', key)\n",
            script);
        std::fclose(script);
    }
    ::setenv("VMSHOST_S3_ENDPOINT", endpoint_.endpoint.c_str(), 1);
    ::setenv("VMSHOST_S3_REGION", endpoint_.region.c_str(), 1);
    ::setenv("VMSHOST_S3_KEY", endpoint_.accessKey.c_str(), 1);
    ::setenv("VMSHOST_S3_SECRET", endpoint_.secretKey.c_str(), 1);
    ::setenv("VMSHOST_S3_BUCKET", endpoint_.bucket.c_str(), 1);
    ::setenv("VMSHOST_S3_STYLE", endpoint_.style.c_str(), 1);
    int status = -1;
    // The child process inherits the variables set above. The secret is taken out of the
    // environment right after, so the sqlite3 commands further down do not get it. Both file names
    // are constants without special characters and need no quoting.
    const std::string out = runCommand(std::string(kPython) + " " + scriptPath + " " + expectPath, status);
    ::unsetenv("VMSHOST_S3_SECRET");
    std::remove(scriptPath.c_str());
    std::remove(expectPath.c_str());
    std::stringstream lines(out);
    std::string line;
    bool counted = false;
    while (std::getline(lines, line)) {
        unsigned long long count = 0, bytes = 0;
        // The summary line is taken once; after it each line of a successful run is a difference.
        // Lines of a failed run are not recorded one by one, because its output is reported as a
        // whole below.
        if (!counted && std::sscanf(line.c_str(), "objects %llu %llu", &count, &bytes) == 2) {
            bucketObjects_ = format("%llu objects, %.1f MiB", count, bytes / double(MiB));
            counted = true;
        } else if (status == 0) {
            error("bucket check: " + line);
        }
    }
    // A run that ended with 0 but printed no summary counts as failed too, since nothing shows
    // then that the bucket was listed.
    if (status != 0 || !counted) {
        // The output of a failed run may quote the request, never the secret.
        error(format("bucket check with boto3 failed (status %d): %s", status,
                     out.substr(out.size() > 600 ? out.size() - 600 : 0).c_str()));
    }

    // The index, through sqlite3 on a read-only connection.
    const std::string db = GetCacheFile(endpoint_.bucket + "_cache.db");
    // Standard error is joined to the rows, so the status has to be tested before the text is
    // taken for data.
    const std::string rows = runCommand("sqlite3 -readonly " + shellQuote(db) +
                                            " 'SELECT key, size FROM objects WHERE deleted = 0;'",
                                        status);
    if (status != 0) {
        error("sqlite3 on " + db + " failed: " + rows);
        return;
    }
    std::map<std::string, uint64_t> live;
    std::stringstream rowLines(rows);
    while (std::getline(rowLines, line)) {
        // sqlite3 separates columns with a bar. The last one is searched for, because the size
        // comes last and a key might hold a bar itself: hi/cam1/5_6.mkv|1048576 gives the key and
        // 1048576.
        const size_t bar = line.rfind('|');
        if (bar != std::string::npos) live[line.substr(0, bar)] = std::strtoull(line.c_str() + bar + 1, nullptr, 10);
    }
    // Stays -1 in the report if the count cannot be read; this alone is not an error.
    int deleted = -1;
    const std::string deletedText = runCommand(
        "sqlite3 -readonly " + shellQuote(db) + " 'SELECT count(*) FROM objects WHERE deleted = 1;'", status);
    if (status == 0) deleted = std::atoi(deletedText.c_str());
    for (const StoredFile& file : snapshot) {
        auto found = live.find(file.cloudPath.substr(1));
        if (file.removed) {
            // A removed file may keep a row marked as deleted, and such rows are not in live. A
            // live row for it means that the removal did not reach the index.
            if (found != live.end()) error("index: the removed " + file.cloudPath + " is still a live row");
        } else if (found == live.end()) {
            error("index: no live row for " + file.cloudPath);
        } else if (found->second != file.size) {
            error(format("index: %s has %" PRIu64 " bytes, written %" PRIu64, file.cloudPath.c_str(), found->second,
                         file.size));
        }
    }
    indexRows_ = format("%zu live, %d deleted", live.size(), deleted);

    // The upload list, byte for byte.
    std::FILE* list = std::fopen(listPath_.c_str(), "rb");
    std::string text;
    if (list) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), list)) > 0) text.append(buffer, n);
        std::fclose(list);
    }
    // A list file that cannot be opened leaves the text empty and is reported here as well. After
    // a drain that timed out this check reports the entries still waiting.
    if (text != "[]") error("the upload list is not \"[]\" at the end: " + text.substr(0, 200));
}

// How many warnings and errors the plug-ins logged, and the first errors.
void Session::reportConsoleLog()
{
    std::FILE* log = std::fopen(options_.consoleLog.c_str(), "r");
    // A log that cannot be opened is passed over without an error. The counts below inform the
    // reader of the report and do not change the exit status.
    if (!log) return;
    int warnings = 0, errors = 0;
    std::vector<std::string> first;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), log)) {
        std::string line(buffer);
        const bool isError = line.find("] ERROR - ") != std::string::npos || line.find("] FATAL - ") != std::string::npos;
        if (line.find("] WARN - ") != std::string::npos) ++warnings;
        if (!isError) continue;
        ++errors;
        if (first.size() < 5) {
            // Without the console's colour codes.
            std::string plain;
            // Drops everything from an escape character to the next "m", so a coloured
            // "\x1b[31mtext\x1b[0m" becomes "text". The inner loop stops on the "m" and the outer
            // step moves past it.
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\x1b') {
                    while (i < line.size() && line[i] != 'm') ++i;
                } else if (line[i] != '\n') {
                    plain += line[i];
                }
            }
            first.push_back(plain);
        }
    }
    std::fclose(log);
    std::fprintf(options_.report, "plug-in log       : %d errors, %d warnings (%s)\n", errors, warnings,
                 options_.consoleLog.c_str());
    for (const std::string& line : first) std::fprintf(options_.report, "  %s\n", line.c_str());
}

// Sets up the plug-in, runs the threads, then checks and reports. A failure before the storage
// exists returns 1 at once with a message on standard error. After that each way out goes through
// finish(), which closes the storage and derives the status from the errors.
int Session::run()
{
    if (!options_.journal.empty()) {
        // Appending keeps the lines of earlier runs. O_CLOEXEC keeps the descriptor out of the
        // child processes that the external checks start.
        journalFd_ = ::open(options_.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (journalFd_ < 0) {
            std::fprintf(stderr, "vmshost: cannot open the journal %s: %s\n", options_.journal.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if (!host_.start(options_.pluginPath)) {
        std::fprintf(stderr, "vmshost: %s\n", host_.lastError().c_str());
        return 1;
    }
    int code = -1;
    {
        // Gathers the error entries logged while the storage is created, so that a failure can be
        // printed with its causes and not just its code.
        CallErrors causes;
        storage_ = host_.createStorage(options_.url, code);
        if (!storage_ || code != 0) {
            const std::vector<std::string> lines = causes.finish();
            const char* text = host_.startedFactory()->lastErrorMessage(code);
            std::fprintf(stderr, "vmshost: createStorage of bucket \"%s\" at %s failed: code %d (%s)\n",
                         endpoint_.bucket.c_str(), endpoint_.host.c_str(), code, text ? text : "no text");
            printCauses(stderr, "vmshost: ", lines, endpoint_);
            // An error code may come with a storage object. Its reference is let go before the
            // factory's, as in finish().
            storage_.reset();
            host_.stop();
            return 1;
        }
    }
    totalSpace_ = storage_->getTotalSpace(nullptr);
    listPath_ = GetCacheFile(endpoint_.bucket + "_upload.json");
    sessionTag_ = std::to_string(epochMs());
    const std::string pace =
        options_.chunkSec == 0 ? std::string("written at once") : format("written over %d s each", options_.chunkSec);
    std::fprintf(options_.report, "session: bucket %s at %s, %s",
                 endpoint_.bucket.c_str(), endpoint_.endpoint.c_str(), plural(options_.cameras, "camera").c_str());
    if (options_.cameras > 0) {
        std::fprintf(options_.report, ", %d s, %" PRIu64 " MiB recordings %s, seed %" PRIu64, options_.durationSec,
                     options_.fileSizeMiB, pace.c_str(), options_.seed);
    }
    std::fprintf(options_.report, "\n");

    // The free space counts the bucket's objects only once the storage has
    // listed them: before that, a bucket that already holds objects would
    // seem to shrink by them during the session.
    int spaceCode = -1;
    // Done before anything is written, because freeStart_ is the base of the comparison at the
    // end. Without it the session has nothing to compare with and ends here.
    if (!waitForFreeSpace(storage_.get(), 300, freeStart_, spaceCode, options_.report)) {
        error(format("the storage's free space stayed unknown (code %d)", spaceCode));
        return finish();
    }
    lastFree_ = freeStart_;
    std::fprintf(options_.report, "storage: total %.2f GiB, free %.2f GiB, cache folder %s\n", totalSpace_ / double(GiB),
                 freeStart_ / double(GiB), GetCacheDir().c_str());
    // An expected quota of 0 turns this comparison off.
    if (options_.expectQuotaGiB != 0 && totalSpace_ != options_.expectQuotaGiB * GiB) {
        error(format("total space %" PRIu64 " bytes, the quota set was %" PRIu64 " GiB", totalSpace_,
                     options_.expectQuotaGiB));
    }

    // Set after the wait for the free space, so that wait takes nothing from the recording time.
    // It must be set before the camera threads start, since they read it without a lock.
    start_ = Clock::now();
    lastProgress_ = start_;
    // Gives the first progress line a point to measure its rates from.
    samples_.push_back({start_, 0, 0});
    if (options_.cameras == 0) return drainOnly();

    // Info files beside the recordings, and a folder of notes removed later.
    for (int camera = 1; camera <= options_.cameras; ++camera) {
        StoredFile file;
        const std::string path = "/hi/cam" + std::to_string(camera) + "/info_" + sessionTag_ + ".txt";
        // The size differs by camera, 16385 bytes for the first, so a mix-up of two info files
        // shows in the listing, and the odd length exercises a short last block. recording stays
        // false, so the reader and the removal of the oldest recording pass these files by.
        if (writeFile(path, 16 * 1024 + camera, options_.seed ^ (0xA000ULL + camera), 0, file)) {
            file.camera = camera;
            addFile(file);
        }
    }
    // Three files of four blocks each, written without pacing. They belong to no camera and give
    // removeSome() a folder with known contents to remove.
    for (int note = 1; note <= 3; ++note) {
        StoredFile file;
        const std::string path = "/hi/tmp_" + sessionTag_ + "/note_" + std::to_string(note) + ".txt";
        if (writeFile(path, 256 * 1024, options_.seed ^ (0xB000ULL + note), 0, file)) addFile(file);
    }

    // Lets the main thread print progress until the last camera has ended, which join() alone
    // would not allow. The threads hold a reference to this local, so they must be joined before
    // the function returns.
    std::atomic<int> recording{options_.cameras};
    std::vector<std::thread> cameras;
    for (int camera = 1; camera <= options_.cameras; ++camera) {
        cameras.emplace_back([this, camera, &recording] {
            this->camera(camera);
            --recording;
        });
    }
    std::thread reader([this] { checker(); });
    while (recording > 0) {
        progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& thread : cameras) thread.join();
    std::fprintf(options_.report, "cameras stopped after %.1f s; waiting for the upload queue to drain (at most %d s)\n",
                 secondsSince(start_), options_.drainTimeoutSec);

    // The reader keeps running meanwhile, so files uploaded late are still read back during the
    // drain.
    const bool drained = drain();
    checkerStop_ = true;
    // Joined before removeSome(), or the reader could open a file while it is being removed and
    // report a false error.
    reader.join();

    if (drained) {
        // At least one read from the cache and one download, whatever the
        // reader managed while the cameras ran.
        for (int kind = 0; kind < 2; ++kind) {
            // Kind 0 is a read from the cache, kind 1 a download. A kind the reader has already
            // managed is skipped.
            if ((kind == 0 ? reads_ : downloads_) > 0) continue;
            StoredFile pick;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const StoredFile& file : files_) {
                    // Runs on without a break and so ends with the newest recording, while
                    // removeSome() takes the oldest.
                    if (file.recording && !file.removed) pick = file;
                }
            }
            if (!pick.cloudPath.empty()) readBack(pick, kind == 1);
        }
        removeSome();
    } else {
        removedNote_ = "nothing (the uploads did not drain)";
    }
    std::fprintf(options_.report, "checking the listings\n");
    checkListings();

    // Free space went down by exactly what this session left in the bucket.
    uint64_t liveBytes = 0;
    size_t liveFiles = 0, recordings = 0;
    uint64_t recordingBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const StoredFile& file : files_) {
            if (file.recording) {
                // Counted before the test for removal: the line on what was written includes
                // removed recordings, while the live figures leave them out.
                ++recordings;
                recordingBytes += file.size;
            }
            if (file.removed) continue;
            ++liveFiles;
            liveBytes += file.size;
        }
    }
    // The difference is compared unsigned but printed signed. From 1000 free to 400 with 600 live
    // bytes agrees, while free space that grew by 5 would wrap and show as -5.
    const uint64_t freeEnd = storage_->getFreeSpace(&spaceCode);
    if (spaceCode != 0) {
        error(format("free space unknown at the end (code %d)", spaceCode));
    } else if (freeStart_ - freeEnd != liveBytes) {
        error(format("free space went down by %" PRId64 " bytes, the session left %" PRIu64,
                     static_cast<int64_t>(freeStart_ - freeEnd), liveBytes));
    }

    std::fprintf(options_.report, "checking the bucket with boto3 (reads %s back) and the index with sqlite3\n",
                 plural(liveFiles, "file").c_str());
    externalChecks();

    const double elapsed = secondsSince(start_);
    // A unique_lock, so that it can be opened by hand before finish().
    std::unique_lock<std::mutex> lock(mutex_);
    std::fprintf(options_.report, "\n==== session report ====\n");
    std::fprintf(options_.report, "run time          : %.1f s\n", elapsed);
    std::fprintf(options_.report, "written           : %s, %.1f MiB (%s, %.1f MiB)\n",
                 plural(filesWritten_.load(), "file").c_str(), bytesWritten_ / double(MiB),
                 plural(recordings, "recording").c_str(), recordingBytes / double(MiB));
    std::fprintf(options_.report, "uploaded          : %s, %.1f MiB\n", plural(uploadedFiles_, "file").c_str(),
                 uploadedBytes_ / double(MiB));
    // Begins at the first close, not at the first upload, and runs to the last upload noticed.
    // With paced recordings it therefore includes the time spent waiting for new files, and the
    // rate is not the top speed of the connection.
    const double uploadSpan =
        anyUpload_ ? std::chrono::duration<double>(lastUpload_ - firstClose_).count() : 0;
    std::fprintf(options_.report, "upload rate       : %.1f MB/s over %.1f s (first close to last upload)\n",
                 uploadSpan > 0 ? uploadedBytes_ / 1e6 / uploadSpan : 0.0, uploadSpan);
    std::fprintf(options_.report, "upload queue      : peak %s at %.0f s\n", plural(peakQueue_, "file").c_str(),
                 peakQueueAt_);
    std::fprintf(options_.report, "close to object   : longest %.1f s%s%s\n", longestWait_,
                 longestWaitPath_.empty() ? "" : ", ", longestWaitPath_.c_str());
    const double limit = behindLimitSec(options_.chunkSec);
    const double drainAfterClose =
        anyUpload_ && anyClose_ ? std::max(0.0, std::chrono::duration<double>(lastUpload_ - lastClose_).count()) : 0;
    // After a complete drain no file is late any more, so the last lag has been closed and
    // behindSec_ covers all of them. After a timeout a lag may still be open, which is why that
    // line prints no such sum.
    if (!drained) {
        std::fprintf(options_.report, "uploads           : fell behind and did not drain within %d s\n",
                     options_.drainTimeoutSec);
    } else if (fellBehindAt_ >= 0) {
        std::fprintf(options_.report,
                     "uploads           : fell behind at %.0f s (a file waited over %.0f s), behind for %.0f s; "
                     "drained %.1f s after the last close\n",
                     fellBehindAt_, limit, behindSec_, drainAfterClose);
    } else {
        std::fprintf(options_.report,
                     "uploads           : kept up (no file waited over %.0f s); drained %.1f s after the last close\n",
                     limit, drainAfterClose);
    }
    std::fprintf(options_.report, "read back         : %d from the cache, %d downloaded again\n", reads_.load(),
                 downloads_.load());
    std::fprintf(options_.report, "listings checked  : %d\n", listings_.load());
    std::fprintf(options_.report, "removed           : %s\n", removedNote_.c_str());
    std::fprintf(options_.report, "left              : %s, %.1f MiB\n", plural(liveFiles, "file").c_str(),
                 liveBytes / double(MiB));
    std::fprintf(options_.report, "bucket (boto3)    : %s\n", bucketObjects_.c_str());
    std::fprintf(options_.report, "index (sqlite3)   : %s rows\n", indexRows_.c_str());
    std::fprintf(options_.report, "free space        : %.3f GiB of %.3f GiB\n", freeEnd / double(GiB),
                 totalSpace_ / double(GiB));
    std::fprintf(options_.report, "slowest rename    : %" PRId64 " ms (renameFile call)\n", maxRenameMs_.load());
    if (!options_.journal.empty()) std::fprintf(options_.report, "journal           : %s\n", options_.journal.c_str());
    // finish() locks mutex_ again, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    return finish();
}

}  // namespace

// Asks for the free space every 100 ms until it is known. Just the code SpaceInfoNotAvailable is
// worth waiting for; any other error returns false at once and is left in code. bytes holds a
// usable figure when the result is true.
bool waitForFreeSpace(nx_spl::Storage* storage, int timeoutSec, uint64_t& bytes, int& code, std::FILE* note)
{
    const Clock::time_point began = Clock::now();
    Clock::time_point nextNote = began;
    bool waited = false;
    for (;;) {
        code = -1;
        bytes = storage->getFreeSpace(&code);
        if (code == nx_spl::error::NoError) {
            if (waited) std::fprintf(note, "free space known after %.1f s\n", secondsSince(began));
            return true;
        }
        // Tested after the query, so even a limit of 0 asks once.
        if (code != nx_spl::error::SpaceInfoNotAvailable || secondsSince(began) >= timeoutSec) return false;
        // The first note comes with the first failed query, the next ones five seconds apart.
        // waited also decides whether the success is reported, so a storage that knows its free
        // space at once prints nothing.
        if (Clock::now() >= nextNote) {
            if (!waited) {
                std::fprintf(note, "waiting for the storage's first listing of the bucket: free space not known yet "
                                   "(at most %d s)\n", timeoutSec);
            } else {
                std::fprintf(note, "still waiting for the first listing (%.0f s)\n", secondsSince(began));
            }
            waited = true;
            nextNote += std::chrono::seconds(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int runSession(const SessionOptions& options)
{
    // Lives for this one run, so two calls share no files, errors or figures.
    Session session(options);
    return session.run();
}

}  // namespace vmshost
