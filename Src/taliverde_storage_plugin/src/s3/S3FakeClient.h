#ifndef __TALIVERDE_S3FAKECLIENT_H__
#define __TALIVERDE_S3FAKECLIENT_H__

#include "s3/S3Client.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// An S3 store in memory behind the S3Client interface, for the storage's
// class tests: buckets, objects and multipart uploads kept as S3 keeps them
// (byte-ordered listings with continuation tokens, 404s, part ETags, the
// minimum part size), plus injected failures, delays, async answers held back
// and released in any order, and a log of every request.
//
// Async requests run on worker threads of the fake, as with the real client,
// and a fake released with requests still held answers them Cancelled.
class S3FakeClient : public S3Client {
public:
    // One logged request.
    struct Request {
        S3Op op = S3Op::ListBuckets;
        int callNumber = 0;          // 1 for the first call of this op, 2 ...
        std::string bucket;
        std::string key;             // object key (leading "/" dropped)
        std::string uploadId;
        uint32_t partNumber = 0;
        uint64_t rangeFirst = 0;     // GetObject ranges
        uint64_t rangeLast = 0;
        uint64_t bodySize = 0;       // bytes sent (PutObject, UploadPart)
        std::vector<std::string> keys;  // DeleteObjects
        std::vector<S3CompletedPart> parts;  // CompleteMultipartUpload
        bool failedByFault = false;
    };

    // Calls of op fail with error: the onCall-th call of op (counted from 1
    // over the fake's life; 0 means the next call) and the (times - 1) calls
    // after it; times -1 means every call from then on. With a key set, only
    // calls for that key count toward the fault (they still get their call
    // number from all calls of op).
    struct Fault {
        S3Op op = S3Op::ListBuckets;
        int onCall = 0;
        int times = 1;
        std::string key;
        S3Error error;   // kind None: an HTTP 500 "InternalError"
    };

    explicit S3FakeClient(int asyncThreads = 2);
    ~S3FakeClient() override;

    S3FakeClient(const S3FakeClient&) = delete;
    S3FakeClient& operator=(const S3FakeClient&) = delete;

    // The store.
    void createBucket(const std::string& bucket);
    void putObject(const std::string& bucket, const std::string& key, const std::string& data);
    bool hasObject(const std::string& bucket, const std::string& key) const;
    std::string objectData(const std::string& bucket, const std::string& key) const;  // "" when missing
    std::string objectEtag(const std::string& bucket, const std::string& key) const;  // "" when missing
    std::vector<std::string> keys(const std::string& bucket) const;
    size_t openUploads() const;  // multipart uploads neither completed nor aborted
    // Parts but the last below this size make the completion fail
    // ("EntityTooSmall"); 5 MiB by default, as on S3.
    void setMinPartSize(uint64_t bytes);

    // Failures and delays.
    void addFault(const Fault& fault);
    // The next `times` calls of op fail with this status and name.
    void failNext(S3Op op, int httpStatus = 500, const std::string& name = "InternalError", int times = 1);
    // DeleteObjects reports this key as not deleted (and keeps it).
    void failDeleteOfKey(const std::string& key, const std::string& code = "AccessDenied");
    void clearFaults();
    // Every call of op sleeps this long before it runs.
    void setDelay(S3Op op, std::chrono::milliseconds delay);

    // Async answers. While holding, async requests wait, unexecuted, in call
    // order; releaseHeld(i) runs the i-th waiting one on a worker.
    void holdAsync(bool hold);
    size_t heldCount() const;
    bool releaseHeld(size_t index);
    void releaseAllHeld();
    // Waits until no async request is waiting to run or running (held ones
    // do not count); false when the time ran out.
    bool waitAsyncIdle(std::chrono::milliseconds timeout) const;

    // The request log.
    std::vector<Request> requests() const;
    int callCount(S3Op op) const;
    void clearRequests();

    S3Outcome<std::vector<std::string>> listBuckets() override;
    S3Outcome<S3ListPage> listObjectsV2(const std::string& bucket, const S3ListOptions& options) override;
    S3Outcome<S3ObjectHead> headObject(const std::string& bucket, const std::string& key) override;
    S3Outcome<uint64_t> getObjectRange(const std::string& bucket, const std::string& key, uint64_t first,
                                       uint64_t lastInclusive, const S3BodySink& sink) override;
    S3Outcome<uint64_t> getObjectToFile(const std::string& bucket, const std::string& key,
                                        const std::string& path) override;
    S3Outcome<S3Empty> putObjectFromFile(const std::string& bucket, const std::string& key,
                                         const std::string& path) override;
    S3Outcome<S3Empty> deleteObject(const std::string& bucket, const std::string& key) override;
    S3Outcome<std::vector<S3DeleteFailure>> deleteObjects(const std::string& bucket,
                                                          const std::vector<std::string>& keys, bool quiet) override;
    S3Outcome<std::string> createMultipartUpload(const std::string& bucket, const std::string& key) override;
    void uploadPartAsync(const std::string& bucket, const std::string& key, const std::string& uploadId,
                         uint32_t partNumber, const Public::Base::SharedBuffer& body, S3PartCallback done) override;
    void completeMultipartUploadAsync(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                      const std::vector<S3CompletedPart>& parts, S3CompleteCallback done) override;
    S3Outcome<S3Empty> abortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& uploadId) override;
    S3Outcome<S3UploadListPage> listMultipartUploads(const std::string& bucket,
                                                     const S3UploadListOptions& options) override;

private:
    struct S3FakeClientInternal;
    std::shared_ptr<S3FakeClientInternal> internal;
};

#endif
