/*
 * Answers S3 requests from maps in memory and lets a caller inject failures, delays and held
 * answers. A synchronous request is checked, then begin() numbers and logs it and settles its
 * fault and delay, and only then are the maps read or changed. An async request is begun on the
 * caller's thread, then passes through dispatch() to a worker of the S3Executor or into the held
 * list. One mutex guards the shared state; delays, sinks and callbacks run without it, so they may
 * call the client again.
 */
#include "s3/S3FakeClient.h"

#include "s3/S3Executor.h"
#include "s3/S3Text.h"

#include "Base/File.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using Public::Base::SharedBuffer;

namespace {

const char kTokenTag[] = "fake-token:";

S3Error makeError(S3ErrorKind kind, int status, const std::string& name, const std::string& message)
{
    S3Error error;
    error.kind = kind;
    error.httpStatus = status;
    error.name = name;
    error.message = message;
    return error;
}

S3Error httpError(int status, const std::string& name, const std::string& message)
{
    return makeError(S3ErrorKind::Http, status, name, message);
}

S3Error invalid(const std::string& message)
{
    return makeError(S3ErrorKind::Invalid, 0, "InvalidRequest", message);
}

S3Error cancelled()
{
    return makeError(S3ErrorKind::Cancelled, 0, "Cancelled", "the S3 client was released before the request finished");
}

// The double quotes are part of the stored value, as in an HTTP ETag header, so comparisons have
// to go through unquoted().
std::string etagOf(const std::string& data)
{
    return "\"" + s3Md5Hex(data.data(), data.size()) + "\"";
}

// Strips one pair of quotes and only when both ends have one, so a part's ETag matches whether or
// not the caller kept the quotes. A lone quote character is returned unchanged.
std::string unquoted(const std::string& etag)
{
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// compare() stops at the end of a text shorter than the prefix and then reports a difference, so
// short texts need no check of their own. An empty prefix matches everything.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The key goes through s3ObjectKey(), as it does in putObject() and addFault(), so that requests,
// stored objects and faults are compared in the same form.
S3FakeClient::Request keyRequest(S3Op op, const std::string& bucket, const std::string& key)
{
    S3FakeClient::Request request;
    request.op = op;
    request.bucket = bucket;
    request.key = s3ObjectKey(key);
    return request;
}

}  // namespace

struct S3FakeClient::S3FakeClientInternal {
    struct Object {
        std::string data;
        std::string etag;
    };
    struct Upload {
        std::string bucket;
        std::string key;
        std::map<uint32_t, Object> parts;
    };
    struct ActiveFault {
        Fault fault;
        // Number of the first call of the operation that the fault may hit, counted from 1.
        int firstCall = 1;
        int left = 1;  // -1: no end
    };
    // What a call met when it was made: its number, its fault, its delay.
    struct Call {
        int number = 0;
        bool failed = false;
        S3Error error;
        std::chrono::milliseconds delay{0};
    };
    typedef std::function<void(bool cancelled)> Task;

    // Guards the maps, lists and counters below. The executor pointer is set once in the
    // constructor and used without the lock.
    mutable std::mutex mutex;
    mutable std::condition_variable asyncChanged;
    // Bucket name, then object key. The inner map's sorted order is what listObjectsV2() relies on
    // for paging and for grouping common prefixes.
    std::map<std::string, std::map<std::string, Object>> buckets;
    std::map<std::string, Upload> uploads;
    uint64_t nextUpload = 1;
    // 5,242,880 bytes. It is applied when an upload is completed, not when a part arrives.
    uint64_t minPartSize = 5u << 20;
    std::vector<ActiveFault> faults;
    std::map<std::string, std::string> deleteFailures;
    std::map<S3Op, std::chrono::milliseconds> delays;
    // Requests begun for each operation, including those a fault made fail. Neither
    // clearRequests() nor clearFaults() resets it, so fault call numbers keep counting over the
    // client's whole life.
    std::map<S3Op, int> calls;
    std::vector<Request> log;
    bool holding = false;
    std::vector<Task> held;
    int asyncRunning = 0;  // posted to the executor and not finished
    std::unique_ptr<S3Executor> executor;

    // Logs the request and decides its fate.
    Call begin(Request request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Call call;
        call.number = ++calls[request.op];
        request.callNumber = call.number;
        for (ActiveFault& active : faults) {
            // Skips faults for another operation, used-up ones and those whose first call is still
            // to come. With firstCall 3 and left 2, calls 1 and 2 pass, calls 3 and 4 fail and
            // bring left to 0, and call 5 passes again.
            if (active.fault.op != request.op || active.left == 0 || call.number < active.firstCall) continue;
            // A fault without a key hits any request of its operation. DeleteObjects lists its
            // keys in a separate field, so a fault with a key does not match it.
            if (!active.fault.key.empty() && active.fault.key != request.key) continue;
            // A negative count is left alone, which is how a fault without end stays active.
            if (active.left > 0) --active.left;
            call.failed = true;
            call.error = active.fault.error;
            // A failed call must carry a real error kind, so a fault added without one is answered
            // as a 500.
            if (call.error.kind == S3ErrorKind::None)
                call.error = httpError(500, "InternalError", "injected failure");
            // One call uses up one fault at most. Two faults added for the next call therefore hit
            // two calls in a row, in the order they were added.
            break;
        }
        request.failedByFault = call.failed;
        // The delay is looked up whether or not a fault hit, so injected failures are slow as
        // well.
        auto delay = delays.find(request.op);
        if (delay != delays.end()) call.delay = delay->second;
        log.push_back(std::move(request));
        return call;
    }

    // A synchronous request on one object: refused when no bucket or key is
    // named, then with refusal (if set); else logged and delayed as run()
    // does. objectKey gets the key the request names.
    bool runOnObject(Request request, S3Error& error, std::string& objectKey, const S3Error& refusal = S3Error())
    {
        // Refused requests return before begin(): they are not logged, do not advance the call
        // count and use up no fault.
        if (request.bucket.empty() || request.key.empty()) {
            error = invalid("no bucket or key named");
            return false;
        }
        if (refusal.kind != S3ErrorKind::None) {
            error = refusal;
            return false;
        }
        // Copied now because the request is moved away on the next line.
        objectKey = request.key;
        return run(std::move(request), error);
    }

    static void pause(const Call& call)
    {
        // Sleeps on the calling thread without the mutex, so other requests go on meanwhile.
        if (call.delay.count() > 0) std::this_thread::sleep_for(call.delay);
    }

    // Logs a synchronous request and waits its delay; false with the
    // injected error when a fault hits it.
    bool run(Request request, S3Error& error)
    {
        Call call = begin(std::move(request));
        pause(call);
        if (call.failed) error = call.error;
        return !call.failed;
    }

    // The stored object under bucket and key, or null with the error S3
    // gives; needs the lock.
    const Object* findObject(const std::string& bucket, const std::string& key, S3Error& error)
    {
        auto* objects = bucketOf(bucket);
        if (!objects) {
            error = noBucket(bucket);
            return nullptr;
        }
        auto object = objects->find(key);
        if (object == objects->end()) {
            error = httpError(404, "NoSuchKey", "The specified key does not exist.");
            return nullptr;
        }
        // Points into the map, so it is good only while the lock is held. Callers copy out what
        // they need before they release it.
        return &object->second;
    }

    // Logs an async request (unless refused) and answers it on a worker:
    // Cancelled when the client went first, the refusal, the injected fault,
    // or what work gives.
    template <class Outcome, class Work>
    static void runAsync(const std::shared_ptr<S3FakeClientInternal>& state, Request request, const S3Error& refusal,
                         std::function<void(const Outcome&)> done, Work work)
    {
        Call call;
        // Begun on the caller's thread, so call numbers, log order and faults follow the order in
        // which requests were made, not the order in which workers pick them up. A refused request
        // keeps the default Call: no number, no delay, no fault.
        if (refusal.kind == S3ErrorKind::None) call = state->begin(std::move(request));
        state->dispatch([state, call, refusal, done, work](bool isCancelled) {
            Outcome outcome;
            // Cancellation comes before the refusal and the fault, and it skips the delay, so
            // releasing a client does not wait for the delays of requests that have not started.
            if (isCancelled) {
                outcome = Outcome::failure(cancelled());
            } else if (refusal.kind != S3ErrorKind::None) {
                outcome = Outcome::failure(refusal);
            } else {
                pause(call);
                // The maps are read and changed only here. A request that was held back or delayed
                // sees the state at the time it runs, although its fault was fixed when it was
                // made.
                outcome = call.failed ? Outcome::failure(call.error) : work(*state);
            }
            // The callback runs before the request is counted as finished, so when waitAsyncIdle()
            // returns true the callbacks of the counted requests have returned too.
            if (done) done(outcome);
            state->asyncFinished();
        });
    }

    // Runs an async request now or keeps it back.
    void dispatch(Task task)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (holding) {
            // Held requests are not part of asyncRunning; they are counted once they are released.
            held.push_back(std::move(task));
            return;
        }
        // Counted before the post, so that waitAsyncIdle() cannot see zero while the task is on
        // its way to a worker.
        ++asyncRunning;
        // The lock must be gone before post(): after a shutdown the executor runs the task on this
        // very thread, and asyncFinished() takes the same mutex.
        lock.unlock();
        executor->post(std::move(task));
    }

    void asyncFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --asyncRunning;
        asyncChanged.notify_all();
    }

    // The object map of a bucket, or null; needs the lock.
    std::map<std::string, Object>* bucketOf(const std::string& bucket)
    {
        auto found = buckets.find(bucket);
        return found == buckets.end() ? nullptr : &found->second;
    }

    static S3Error noBucket(const std::string& bucket)
    {
        return httpError(404, "NoSuchBucket", "The specified bucket does not exist: " + bucket);
    }

    S3Outcome<std::string> uploadPart(const std::string& uploadId, uint32_t partNumber, const SharedBuffer& body)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto upload = uploads.find(uploadId);
        if (upload == uploads.end())
            return S3Outcome<std::string>::failure(httpError(404, "NoSuchUpload", "The specified upload does not exist"));
        Object part;
        // The empty literal stands in for a null buffer, because string::assign() needs a valid
        // pointer.
        part.data.assign(body.buf() ? body.buf() : "", body.size());
        part.etag = etagOf(part.data);
        std::string etag = part.etag;
        // A part number sent again replaces the earlier part. Completing the upload then needs the
        // new ETag unless the bytes were the same.
        upload->second.parts[partNumber] = std::move(part);
        return S3Outcome<std::string>::success(etag);
    }

    S3Outcome<S3Empty> complete(const std::string& uploadId, const std::vector<S3CompletedPart>& parts)
    {
        // Checks every part before it changes anything, so after a failure the upload is still
        // open with its parts and can be completed again or aborted.
        typedef S3Outcome<S3Empty> Outcome;
        std::lock_guard<std::mutex> lock(mutex);
        auto upload = uploads.find(uploadId);
        if (upload == uploads.end()) return Outcome::failure(httpError(404, "NoSuchUpload", "The specified upload does not exist"));
        std::map<std::string, Object>* objects = bucketOf(upload->second.bucket);
        if (!objects) return Outcome::failure(noBucket(upload->second.bucket));
        if (parts.empty()) return Outcome::failure(httpError(400, "MalformedXML", "no parts"));
        std::string data;
        std::string digests;
        for (size_t i = 0; i < parts.size(); ++i) {
            // Strictly ascending: a repeated number is refused, while gaps are allowed, so 1, 3, 7
            // passes and 1, 3, 3 does not.
            if (i > 0 && parts[i].partNumber <= parts[i - 1].partNumber)
                return Outcome::failure(httpError(400, "InvalidPartOrder", "The list of parts was not in ascending order"));
            auto part = upload->second.parts.find(parts[i].partNumber);
            if (part == upload->second.parts.end() || unquoted(part->second.etag) != unquoted(parts[i].etag))
                return Outcome::failure(httpError(400, "InvalidPart", "One or more of the specified parts could not be found"));
            // The last part in the list is exempt from the minimum size, so an upload with a
            // single part may be of any size.
            if (i + 1 < parts.size() && part->second.data.size() < minPartSize)
                return Outcome::failure(httpError(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size"));
            data += part->second.data;
            std::string hex = unquoted(part->second.etag);
            // Turns the hex digits back into raw bytes, two at a time: "0a" becomes the byte 10.
            // The 32 digits of one MD5 give 16 bytes.
            for (size_t at = 0; at + 1 < hex.size(); at += 2)
                digests += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        }
        Object object;
        object.data = std::move(data);
        // As S3 does for multipart objects, the ETag is the MD5 of the joined part digests plus
        // the number of parts. Three parts give 48 digest bytes and an ETag ending in "-3", so it
        // is not the MD5 of the object's data.
        object.etag = "\"" + s3Md5Hex(digests.data(), digests.size()) + "-" + std::to_string(parts.size()) + "\"";
        (*objects)[upload->second.key] = std::move(object);
        // Last, because the bucket and key were read from this entry. Parts that were uploaded but
        // not listed disappear with it.
        uploads.erase(upload);
        return Outcome::success(S3Empty());
    }
};

S3FakeClient::S3FakeClient(int asyncThreads) : internal(std::make_shared<S3FakeClientInternal>())
{
    internal->executor.reset(new S3Executor(asyncThreads));
}

S3FakeClient::~S3FakeClient()
{
    std::vector<S3FakeClientInternal::Task> held;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        // Held tasks own a reference to the internal record. Left in its list, they would keep the
        // record and themselves alive for good.
        held.swap(internal->held);
        // A request dispatched from here on goes to the executor rather than into a list that
        // nobody empties any more.
        internal->holding = false;
        internal->asyncRunning += static_cast<int>(held.size());
    }
    // Held requests are answered Cancelled, on the workers like any answer.
    for (S3FakeClientInternal::Task& task : held) {
        // The wrapper ignores the executor's flag and passes true. Until shutdown() below, a
        // worker would get false and carry the request out.
        internal->executor->post([task](bool) { task(true); });
    }
    // Called explicitly because tasks share the internal record, so the executor inside it can
    // outlive this client and its own destructor would come too late.
    internal->executor->shutdown();
}

void S3FakeClient::createBucket(const std::string& bucket)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    // Creates the bucket if it is missing and leaves the objects of an existing one alone.
    internal->buckets[bucket];
}

// Fills the store directly: no log entry, call count, fault or delay. It creates a missing bucket,
// whereas putObjectFromFile() answers NoSuchBucket.
void S3FakeClient::putObject(const std::string& bucket, const std::string& key, const std::string& data)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    S3FakeClientInternal::Object object;
    object.data = data;
    object.etag = etagOf(data);
    internal->buckets[bucket][s3ObjectKey(key)] = std::move(object);
}

bool S3FakeClient::hasObject(const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto found = internal->buckets.find(bucket);
    return found != internal->buckets.end() && found->second.count(s3ObjectKey(key)) != 0;
}

// A missing bucket, a missing key and an empty object all give an empty string; hasObject() tells
// them apart.
std::string S3FakeClient::objectData(const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto found = internal->buckets.find(bucket);
    if (found == internal->buckets.end()) return std::string();
    auto object = found->second.find(s3ObjectKey(key));
    return object == found->second.end() ? std::string() : object->second.data;
}

// Empty only when the object is missing, since a stored ETag has at least its quotes.
std::string S3FakeClient::objectEtag(const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto found = internal->buckets.find(bucket);
    if (found == internal->buckets.end()) return std::string();
    auto object = found->second.find(s3ObjectKey(key));
    return object == found->second.end() ? std::string() : object->second.etag;
}

std::vector<std::string> S3FakeClient::keys(const std::string& bucket) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    std::vector<std::string> keys;
    auto found = internal->buckets.find(bucket);
    if (found != internal->buckets.end()) {
        for (const auto& object : found->second) keys.push_back(object.first);
    }
    return keys;
}

size_t S3FakeClient::openUploads() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->uploads.size();
}

void S3FakeClient::setMinPartSize(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    // Takes effect for uploads that are already open, because complete() reads it at the end.
    internal->minPartSize = bytes;
}

void S3FakeClient::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    S3FakeClientInternal::ActiveFault active;
    active.fault = fault;
    active.fault.key = s3ObjectKey(fault.key);
    // A positive onCall is an absolute call number; otherwise the fault starts with the next call.
    // After four calls of the operation, onCall 0 gives firstCall 5. A number already passed makes
    // the fault active at once, as begin() only skips calls before it.
    active.firstCall = fault.onCall > 0 ? fault.onCall : internal->calls[fault.op] + 1;
    active.left = fault.times;
    internal->faults.push_back(active);
}

void S3FakeClient::failNext(S3Op op, int httpStatus, const std::string& name, int times)
{
    Fault fault;
    fault.op = op;
    fault.times = times;
    fault.error = httpError(httpStatus, name, "injected failure");
    // Status 0 stands for a request that got no HTTP answer, so the error becomes a transport
    // error.
    if (httpStatus == 0) fault.error = makeError(S3ErrorKind::Transport, 0, name, "injected failure");
    addFault(fault);
}

// Read only by deleteObjects(), which reports the code for this key and keeps the object. A single
// deleteObject() is not affected. The entry stays until clearFaults(), and a later code for the
// same key replaces it.
void S3FakeClient::failDeleteOfKey(const std::string& key, const std::string& code)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->deleteFailures[s3ObjectKey(key)] = code;
}

// Delays set with setDelay() and the call counts stay as they are.
void S3FakeClient::clearFaults()
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->faults.clear();
    internal->deleteFailures.clear();
}

void S3FakeClient::setDelay(S3Op op, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    // Read when a request begins, so requests already begun keep their old delay. Zero turns the
    // delay off.
    internal->delays[op] = delay;
}

void S3FakeClient::holdAsync(bool hold)
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    // Affects only requests made from now on. Switching it off does not release what is already
    // held; that takes releaseHeld() or releaseAllHeld().
    internal->holding = hold;
}

size_t S3FakeClient::heldCount() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->held.size();
}

// The index counts the requests still held, oldest first, and later ones move down: after
// releasing 0, the former 1 is the new 0. Picking indexes out of order lets answers arrive in
// another order than the requests were made.
bool S3FakeClient::releaseHeld(size_t index)
{
    S3FakeClientInternal::Task task;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        if (index >= internal->held.size()) return false;
        task = std::move(internal->held[index]);
        internal->held.erase(internal->held.begin() + static_cast<std::ptrdiff_t>(index));
        // Counted in the same locked step that takes the task off the list, so the request is at
        // no moment missing from both heldCount() and asyncRunning.
        ++internal->asyncRunning;
    }
    internal->executor->post(std::move(task));
    return true;
}

// Posts the tasks oldest first, but with several workers they may finish in another order. Holding
// stays on if it was on, so newer requests are still kept back.
void S3FakeClient::releaseAllHeld()
{
    std::vector<S3FakeClientInternal::Task> tasks;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        tasks.swap(internal->held);
        internal->asyncRunning += static_cast<int>(tasks.size());
    }
    for (auto& task : tasks) internal->executor->post(std::move(task));
}

// Returns false when the timeout passes first. Held requests are not waited for. Called from a
// request's own callback it can only time out, because that request is still counted as running.
bool S3FakeClient::waitAsyncIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(internal->mutex);
    return internal->asyncChanged.wait_for(lock, timeout, [&]() { return internal->asyncRunning == 0; });
}

std::vector<S3FakeClient::Request> S3FakeClient::requests() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return internal->log;
}

// Includes calls that a fault made fail, but not refused ones. Unlike requests(), the number
// survives clearRequests().
int S3FakeClient::callCount(S3Op op) const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto found = internal->calls.find(op);
    return found == internal->calls.end() ? 0 : found->second;
}

void S3FakeClient::clearRequests()
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    internal->log.clear();
}

S3Outcome<std::vector<std::string>> S3FakeClient::listBuckets()
{
    typedef S3Outcome<std::vector<std::string>> Outcome;
    Request request;
    request.op = S3Op::ListBuckets;
    S3Error error;
    if (!internal->run(std::move(request), error)) return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    std::vector<std::string> names;
    for (const auto& bucket : internal->buckets) names.push_back(bucket.first);
    return Outcome::success(std::move(names));
}

S3Outcome<S3ListPage> S3FakeClient::listObjectsV2(const std::string& bucket, const S3ListOptions& options)
{
    typedef S3Outcome<S3ListPage> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    S3Error error;
    if (!internal->run(keyRequest(S3Op::ListObjectsV2, bucket, std::string()), error)) return Outcome::failure(error);

    std::lock_guard<std::mutex> lock(internal->mutex);
    auto* objects = internal->bucketOf(bucket);
    if (!objects) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    // A token is the last item returned, marked "p" for a common prefix or
    // "k" for a key.
    std::string after;
    bool afterPrefix = false;
    if (!options.continuationToken.empty()) {
        const std::string& token = options.continuationToken;
        // The tag without its final zero byte is 11 characters long. The check below asks for a
        // marker and at least one more character, so "fake-token:pphotos/" is taken apart into the
        // marker p and the item "photos/".
        size_t tag = sizeof(kTokenTag) - 1;
        if (!startsWith(token, kTokenTag) || token.size() < tag + 2 || (token[tag] != 'p' && token[tag] != 'k'))
            return Outcome::failure(httpError(400, "InvalidArgument", "The continuation token provided is incorrect"));
        afterPrefix = token[tag] == 'p';
        after = token.substr(tag + 1);
    }
    const std::string& prefix = options.prefix;
    const std::string& delimiter = options.delimiter;
    // Zero or less means the default of 1000, and larger values are cut to 1000.
    size_t maxKeys = options.maxKeys > 0 ? std::min(options.maxKeys, 1000) : 1000;

    S3ListPage page;
    std::string last;  // the last key or common prefix returned
    bool lastIsPrefix = false;
    // Keys with the same prefix lie next to each other in the sorted map, so the loop can begin at
    // the first candidate and stop at the first key without the prefix. A token resumes just
    // behind the item it names.
    auto it = after.empty() ? objects->lower_bound(prefix) : objects->upper_bound(after);
    for (; it != objects->end() && startsWith(it->first, prefix); ++it) {
        const std::string& key = it->first;
        // A page that ended on a common prefix resumes after all its keys.
        if (afterPrefix && startsWith(key, after)) continue;
        std::string item = key;
        bool isPrefix = false;
        if (!delimiter.empty()) {
            // The search begins behind the prefix, so delimiters inside the prefix do not count.
            // With prefix "a/" and delimiter "/", the key "a/b/c.txt" is grouped under "a/b/",
            // while "a/c.txt" is listed as a key.
            size_t at = key.find(delimiter, prefix.size());
            if (at != std::string::npos) {
                item = key.substr(0, at + delimiter.size());
                isPrefix = true;
            }
        }
        // Keys of one common prefix follow each other, so comparing with the last item is enough
        // to list it once. This has to come before the check for a full page, or further keys of
        // the last prefix would make a finished listing look truncated.
        if (isPrefix && item == last) continue;
        // Keys and common prefixes share one limit. The check is made only when another item is
        // waiting, so a last page that is exactly full is not marked truncated.
        if (page.objects.size() + page.commonPrefixes.size() == maxKeys) {
            page.truncated = true;
            // With keys "a/1", "a/2" and "b", delimiter "/" and a limit of 1, the first page holds
            // the prefix "a/" and the token "fake-token:pa/". The next page starts at "a/1", skips
            // both keys under "a/" and returns "b".
            page.nextToken = kTokenTag + std::string(lastIsPrefix ? "p" : "k") + last;
            break;
        }
        if (isPrefix) {
            page.commonPrefixes.push_back(item);
        } else {
            ObjectInfo info;
            info.key = key;
            info.size = it->second.data.size();
            page.objects.push_back(std::move(info));
        }
        last = item;
        lastIsPrefix = isPrefix;
    }
    return Outcome::success(std::move(page));
}

S3Outcome<S3ObjectHead> S3FakeClient::headObject(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<S3ObjectHead> Outcome;
    S3Error error;
    std::string objectKey;
    if (!internal->runOnObject(keyRequest(S3Op::HeadObject, bucket, key), error, objectKey))
        return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    // HEAD answers carry no body, so S3 can only give the status.
    const S3FakeClientInternal::Object* object = internal->findObject(bucket, objectKey, error);
    // Replaces whatever findObject() put in error, so a missing bucket and a missing key look the
    // same to the caller.
    if (!object) return Outcome::failure(httpError(404, "NotFound", "HTTP status 404"));
    S3ObjectHead head;
    head.contentLength = object->data.size();
    head.etag = object->etag;
    return Outcome::success(std::move(head));
}

S3Outcome<uint64_t> S3FakeClient::getObjectRange(const std::string& bucket, const std::string& key, uint64_t first,
                                                 uint64_t lastInclusive, const S3BodySink& sink)
{
    typedef S3Outcome<uint64_t> Outcome;
    Request request = keyRequest(S3Op::GetObject, bucket, key);
    request.rangeFirst = first;
    request.rangeLast = lastInclusive;
    S3Error refusal;
    // Only prepared here: runOnObject() reports a missing bucket or key first.
    if (lastInclusive < first || !sink) refusal = invalid("an empty range or no receiver");
    S3Error error;
    std::string objectKey;
    if (!internal->runOnObject(std::move(request), error, objectKey, refusal)) return Outcome::failure(error);
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        const S3FakeClientInternal::Object* object = internal->findObject(bucket, objectKey, error);
        if (!object) return Outcome::failure(error);
        const std::string& data = object->data;
        // Any range of an empty object ends here as well, which keeps size() - 1 below from
        // wrapping around.
        if (first >= data.size())
            return Outcome::failure(httpError(416, "InvalidRange", "The requested range is not satisfiable"));
        // A range reaching past the end is shortened. For a 10-byte object, first 4 and last 99
        // give end 9 and thus 6 bytes.
        uint64_t end = std::min<uint64_t>(lastInclusive, data.size() - 1);
        bytes = data.substr(first, end - first + 1);
    }
    // Delivered outside the lock, in pieces, as a transfer would.
    const size_t piece = 64 * 1024;
    // An object part of 150,000 bytes arrives as pieces of 65,536, 65,536 and 18,928 bytes. When
    // the sink returns false the transfer ends there, and the pieces before it have already been
    // delivered.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!sink(bytes.data() + at, std::min(piece, bytes.size() - at)))
            return Outcome::failure(makeError(S3ErrorKind::Local, 0, "LocalFileError", "the object's bytes could not be stored"));
    }
    return Outcome::success(bytes.size());
}

S3Outcome<uint64_t> S3FakeClient::getObjectToFile(const std::string& bucket, const std::string& key,
                                                  const std::string& path)
{
    typedef S3Outcome<uint64_t> Outcome;
    S3Error error;
    std::string objectKey;
    // Logged as GetObject just like a range request, so faults, delays and call counts for that
    // operation cover both.
    if (!internal->runOnObject(keyRequest(S3Op::GetObject, bucket, key), error, objectKey))
        return Outcome::failure(error);
    std::string data;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        const S3FakeClientInternal::Object* object = internal->findObject(bucket, objectKey, error);
        if (!object) return Outcome::failure(error);
        data = object->data;
    }
    // File, not std::ofstream: its streams are close-on-exec.
    if (!Public::Base::File::save(path, Public::Base::SharedBuffer(data))) {
        // A failed save may leave part of the file behind, so it is removed before the error is
        // returned.
        std::remove(path.c_str());
        return Outcome::failure(makeError(S3ErrorKind::Local, 0, "LocalFileError", "cannot write the file " + path));
    }
    return Outcome::success(data.size());
}

S3Outcome<S3Empty> S3FakeClient::putObjectFromFile(const std::string& bucket, const std::string& key,
                                                   const std::string& path)
{
    typedef S3Outcome<S3Empty> Outcome;
    Request request = keyRequest(S3Op::PutObject, bucket, key);
    std::string data;
    S3Error refusal;
    // Read before the request begins because the log entry carries the body size. An unreadable
    // file becomes a refusal, so nothing is logged and no fault is used up.
    if (Public::Base::File::access(path, Public::Base::File::AccessMode_Read)) {
        data = Public::Base::File::load(path).toStdString();
    } else {
        refusal = makeError(S3ErrorKind::Local, 0, "LocalFileError", "cannot read the file " + path);
    }
    request.bodySize = data.size();
    S3Error error;
    std::string objectKey;
    if (!internal->runOnObject(std::move(request), error, objectKey, refusal)) return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto* objects = internal->bucketOf(bucket);
    if (!objects) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    S3FakeClientInternal::Object object;
    // Computed before the data is moved into the object.
    object.etag = etagOf(data);
    object.data = std::move(data);
    (*objects)[objectKey] = std::move(object);
    return Outcome::success(S3Empty());
}

S3Outcome<S3Empty> S3FakeClient::deleteObject(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<S3Empty> Outcome;
    S3Error error;
    std::string objectKey;
    if (!internal->runOnObject(keyRequest(S3Op::DeleteObject, bucket, key), error, objectKey))
        return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto* objects = internal->bucketOf(bucket);
    if (!objects) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    // Erasing a key that is not there also counts as success, as it does in S3.
    objects->erase(objectKey);
    return Outcome::success(S3Empty());
}

S3Outcome<std::vector<S3DeleteFailure>> S3FakeClient::deleteObjects(const std::string& bucket,
                                                                    const std::vector<std::string>& keys, bool)
{
    typedef S3Outcome<std::vector<S3DeleteFailure>> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    if (keys.size() > 1000) return Outcome::failure(invalid("at most 1000 keys a request"));
    // Nothing to delete is a success without a request: it is not logged, and the bucket need not
    // exist.
    if (keys.empty()) return Outcome::success({});
    Request request;
    request.op = S3Op::DeleteObjects;
    request.bucket = bucket;
    for (const std::string& key : keys) {
        request.keys.push_back(s3ObjectKey(key));
        // One empty key refuses the whole request before anything is logged or deleted.
        if (request.keys.back().empty()) return Outcome::failure(invalid("no object key named"));
    }
    // The request is moved into the log below, so the keys are copied first.
    std::vector<std::string> objectKeys = request.keys;
    S3Error error;
    if (!internal->run(std::move(request), error)) return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    auto* objects = internal->bucketOf(bucket);
    if (!objects) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    std::vector<S3DeleteFailure> failures;
    for (const std::string& key : objectKeys) {
        // A key marked by failDeleteOfKey() is reported and its object stays; the remaining keys
        // are still deleted. Keys that do not exist are not reported as failures.
        auto failure = internal->deleteFailures.find(key);
        if (failure != internal->deleteFailures.end()) {
            failures.push_back(S3DeleteFailure{key, failure->second, "injected failure"});
            continue;
        }
        objects->erase(key);
    }
    return Outcome::success(std::move(failures));
}

S3Outcome<std::string> S3FakeClient::createMultipartUpload(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<std::string> Outcome;
    S3Error error;
    std::string objectKey;
    if (!internal->runOnObject(keyRequest(S3Op::CreateMultipartUpload, bucket, key), error, objectKey))
        return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (!internal->bucketOf(bucket)) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    // The counter only grows, so an id is not used twice, and several uploads for one key can be
    // open side by side. The object itself appears only when complete() succeeds.
    std::string uploadId = "fake-upload-" + std::to_string(internal->nextUpload++);
    S3FakeClientInternal::Upload& upload = internal->uploads[uploadId];
    upload.bucket = bucket;
    upload.key = objectKey;
    return Outcome::success(uploadId);
}

void S3FakeClient::uploadPartAsync(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                   uint32_t partNumber, const SharedBuffer& body, S3PartCallback done)
{
    Request request = keyRequest(S3Op::UploadPart, bucket, key);
    request.uploadId = uploadId;
    request.partNumber = partNumber;
    request.bodySize = body.size();
    S3Error refusal;
    // A bad argument is not reported on return: the refusal travels through runAsync(), so the
    // callback gets it on a worker like any other answer.
    if (bucket.empty() || request.key.empty() || uploadId.empty() || partNumber < 1 || partNumber > 10000) {
        refusal = invalid("a bucket, key, upload id and part number 1..10000 are needed");
    }
    // The work captures its arguments by value because the caller's references may be gone when a
    // worker runs it. It finds the upload by id alone; bucket and key serve the check above, the
    // log and the faults.
    S3FakeClientInternal::runAsync<S3Outcome<std::string>>(
        internal, std::move(request), refusal, std::move(done),
        [uploadId, partNumber, body](S3FakeClientInternal& state) { return state.uploadPart(uploadId, partNumber, body); });
}

void S3FakeClient::completeMultipartUploadAsync(const std::string& bucket, const std::string& key,
                                                const std::string& uploadId, const std::vector<S3CompletedPart>& parts,
                                                S3CompleteCallback done)
{
    Request request = keyRequest(S3Op::CompleteMultipartUpload, bucket, key);
    request.uploadId = uploadId;
    request.parts = parts;
    S3Error refusal;
    if (bucket.empty() || request.key.empty() || uploadId.empty() || parts.empty())
        refusal = invalid("a bucket, key, upload id and parts are needed");
    // Stops at the first pair out of order. An unordered list is thus refused without being
    // logged, before complete() would make the same check.
    for (size_t i = 1; i < parts.size() && refusal.kind == S3ErrorKind::None; ++i) {
        if (parts[i].partNumber <= parts[i - 1].partNumber) refusal = invalid("the parts are not in ascending order");
    }
    S3FakeClientInternal::runAsync<S3Outcome<S3Empty>>(
        internal, std::move(request), refusal, std::move(done),
        [uploadId, parts](S3FakeClientInternal& state) { return state.complete(uploadId, parts); });
}

S3Outcome<S3Empty> S3FakeClient::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                                      const std::string& uploadId)
{
    typedef S3Outcome<S3Empty> Outcome;
    Request request = keyRequest(S3Op::AbortMultipartUpload, bucket, key);
    request.uploadId = uploadId;
    if (bucket.empty() || request.key.empty() || uploadId.empty())
        return Outcome::failure(invalid("a bucket, key and upload id are needed"));
    S3Error error;
    if (!internal->run(std::move(request), error)) return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    // The uploaded parts go with the entry. A second abort, or a part that runs after this, is
    // answered with NoSuchUpload.
    if (internal->uploads.erase(uploadId) == 0)
        return Outcome::failure(httpError(404, "NoSuchUpload", "The specified upload does not exist"));
    return Outcome::success(S3Empty());
}

S3Outcome<S3UploadListPage> S3FakeClient::listMultipartUploads(const std::string& bucket,
                                                               const S3UploadListOptions& options)
{
    typedef S3Outcome<S3UploadListPage> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    S3Error error;
    if (!internal->run(keyRequest(S3Op::ListMultipartUploads, bucket, std::string()), error))
        return Outcome::failure(error);
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (!internal->bucketOf(bucket)) return Outcome::failure(S3FakeClientInternal::noBucket(bucket));
    // Key order, then upload id, as S3 lists them; the markers name the last
    // upload of the previous page.
    std::vector<S3OpenUpload> open;
    for (const auto& upload : internal->uploads) {
        if (upload.second.bucket != bucket || !startsWith(upload.second.key, options.prefix)) continue;
        open.push_back(S3OpenUpload{upload.second.key, upload.first});
    }
    // The map is sorted by id only, so the list has to be put in key order. Ids compare as text,
    // which places "fake-upload-10" before "fake-upload-2"; the markers below use the same
    // comparison.
    std::sort(open.begin(), open.end(), [](const S3OpenUpload& a, const S3OpenUpload& b) {
        return a.key != b.key ? a.key < b.key : a.uploadId < b.uploadId;
    });
    const size_t maxUploads = options.maxUploads > 0 ? std::min(options.maxUploads, 1000) : 1000;
    S3UploadListPage page;
    for (const S3OpenUpload& upload : open) {
        // Skips everything up to and including the upload the markers name. After key "a" with id
        // "fake-upload-1", the next page can begin with "fake-upload-2" of the same key.
        if (!options.keyMarker.empty() &&
            (upload.key < options.keyMarker ||
             (upload.key == options.keyMarker && upload.uploadId <= options.uploadIdMarker)))
            continue;
        // Reached only when one more upload is waiting, so an exactly full last page is not marked
        // truncated. The markers name the last upload returned, not the one left out.
        if (page.uploads.size() == maxUploads) {
            page.truncated = true;
            page.nextKeyMarker = page.uploads.back().key;
            page.nextUploadIdMarker = page.uploads.back().uploadId;
            break;
        }
        page.uploads.push_back(upload);
    }
    return Outcome::success(std::move(page));
}
