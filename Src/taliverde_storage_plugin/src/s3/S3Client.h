#ifndef __TALIVERDE_S3CLIENT_H__
#define __TALIVERDE_S3CLIENT_H__

#include "ObjectInfo.h"

#include "Base/SharedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The requests the storage makes of an S3-compatible store.
enum class S3Op {
    ListBuckets,
    ListObjectsV2,
    HeadObject,
    GetObject,
    PutObject,
    DeleteObject,
    DeleteObjects,
    CreateMultipartUpload,
    UploadPart,
    CompleteMultipartUpload,
    AbortMultipartUpload,
    ListMultipartUploads,
};

// "ListBuckets", "HeadObject", ... (for logs).
const char* s3OpName(S3Op op);

enum class S3ErrorKind {
    None,
    Http,       // the store answered with an error: a status >= 300, or an
                // <Error> document in a 200 answer
    Transport,  // no usable answer: connect, TLS, time-out, reset
    Response,   // an answer that cannot be used (bad XML, missing fields,
                // a range other than the one asked for)
    Local,      // a local file could not be read or written, or a body
                // sink refused the data
    Invalid,    // refused before sending: empty key or bucket, too many keys
    Cancelled,  // the client was released before the request finished
};

struct S3Error {
    S3ErrorKind kind = S3ErrorKind::None;
    int httpStatus = 0;    // 0 when there was no HTTP answer
    std::string name;      // the store's <Code> ("NoSuchKey",
                           // "SignatureDoesNotMatch"...); for answers without
                           // a body a name from the status ("NotFound",
                           // "Forbidden"...); otherwise "NetworkError",
                           // "InvalidResponse", "LocalFileError",
                           // "InvalidRequest", "Cancelled"
    std::string message;   // readable text; never holds the secret key

    bool notFound() const { return httpStatus == 404; }
    bool transport() const { return kind == S3ErrorKind::Transport; }
};

template <class T>
struct S3Outcome {
    bool ok = false;
    T value{};
    S3Error error;  // kind None when ok

    static S3Outcome success(T v)
    {
        S3Outcome outcome;
        outcome.ok = true;
        outcome.value = std::move(v);
        return outcome;
    }
    static S3Outcome failure(S3Error e)
    {
        S3Outcome outcome;
        outcome.error = std::move(e);
        return outcome;
    }
};

struct S3Empty {};

struct S3ClientConfig {
    std::string endpoint;               // host[:port], as URL::getHost() gives it
    std::string region = "us-east-1";
    std::string accessKey;
    std::string secretKey;              // never logged, never in a URL or error text
    bool virtualAddressing = true;      // bucket.host/key; IP literals, "localhost"
                                        // and names unfit for a host name use host/bucket/key
    std::string caFile;                 // empty: OpenSSL's default verify paths
                                        // (SSL_CERT_FILE, SSL_CERT_DIR, system store)
    long connectTimeoutMs = 10000;
    long lowSpeedBytes = 1024;          // a body sent or received slower than this many
    long lowSpeedSeconds = 60;          // bytes a second for this long is given up
    long answerWaitSeconds = 120;       // longest wait for an answer once the request
                                        // is sent; bulk requests (DeleteObjects, Complete)
                                        // get answerWaitPerItemMs more for each key or part,
                                        // also while their answer arrives
    long answerWaitPerItemMs = 250;
    int maxAttempts = 5;                // tries of an idempotent request (listings, heads,
                                        // GETs, deletes, aborts of uploads) on 500/502/503/504,
                                        // resets and time-outs; 1: no retry
    long retryBaseDelayMs = 100;        // the wait before retry n is between half and all
    long retryMaxDelayMs = 20000;       // of min(base * 2^(n-1), max)
    int asyncThreads = 4;               // threads running async requests and their callbacks
};

struct S3ListOptions {
    std::string prefix;
    std::string delimiter;
    std::string continuationToken;      // empty for the first page
    int maxKeys = 1000;
};

struct S3ListPage {
    std::vector<ObjectInfo> objects;           // key order
    std::vector<std::string> commonPrefixes;   // with a delimiter only
    bool truncated = false;
    std::string nextToken;                     // may be empty even when truncated
};

struct S3UploadListOptions {
    std::string prefix;
    std::string keyMarker;              // empty for the first page
    std::string uploadIdMarker;
    int maxUploads = 1000;
};

// A multipart upload neither completed nor aborted.
struct S3OpenUpload {
    std::string key;
    std::string uploadId;
};

struct S3UploadListPage {
    std::vector<S3OpenUpload> uploads;         // key order
    bool truncated = false;
    std::string nextKeyMarker;
    std::string nextUploadIdMarker;
};

struct S3ObjectHead {
    uint64_t contentLength = 0;
    std::string etag;                          // quotes kept
};

struct S3CompletedPart {
    uint32_t partNumber = 0;
    std::string etag;                          // as UploadPart returned it
};

// One key a DeleteObjects request could not delete.
struct S3DeleteFailure {
    std::string key;
    std::string code;
    std::string message;
};

// Receives object bytes as they arrive; returning false stops the transfer
// (the outcome is then a Local error).
typedef std::function<bool(const char* data, size_t size)> S3BodySink;
typedef std::function<void(const S3Outcome<std::string>& etag)> S3PartCallback;
typedef std::function<void(const S3Outcome<S3Empty>& result)> S3CompleteCallback;

// An S3 client. Every operation may be called from any thread at once.
// Synchronous operations run on the caller's thread. Async operations run on
// the client's own worker threads, which also call their callbacks, once
// each; when the client is released first, the callback still comes, with a
// Cancelled error.
// Keys are object keys; one leading "/" is dropped, so an archive path may be
// passed as it is. An empty key (or bucket) is refused without a request.
class S3Client {
public:
    virtual ~S3Client() = default;

    virtual S3Outcome<std::vector<std::string>> listBuckets() = 0;

    virtual S3Outcome<S3ListPage> listObjectsV2(const std::string& bucket, const S3ListOptions& options) = 0;

    // 404 when the object does not exist (error.notFound()).
    virtual S3Outcome<S3ObjectHead> headObject(const std::string& bucket, const std::string& key) = 0;

    // Bytes first..lastInclusive (the end may lie past the object's end; the
    // store then sends up to the end). value = the byte count delivered. A
    // store that does not answer with exactly that range is a failure.
    virtual S3Outcome<uint64_t> getObjectRange(const std::string& bucket, const std::string& key,
                                               uint64_t first, uint64_t lastInclusive,
                                               const S3BodySink& sink) = 0;

    // The whole object into the file at path (created or truncated once the
    // store answers with success; removed again when the transfer fails).
    // value = the byte count.
    virtual S3Outcome<uint64_t> getObjectToFile(const std::string& bucket, const std::string& key,
                                                const std::string& path) = 0;

    virtual S3Outcome<S3Empty> putObjectFromFile(const std::string& bucket, const std::string& key,
                                                 const std::string& path) = 0;

    // Success also when the key did not exist.
    virtual S3Outcome<S3Empty> deleteObject(const std::string& bucket, const std::string& key) = 0;

    // At most 1000 keys. ok means the batch was answered; value lists the
    // keys the store could not delete.
    virtual S3Outcome<std::vector<S3DeleteFailure>> deleteObjects(const std::string& bucket,
                                                                  const std::vector<std::string>& keys,
                                                                  bool quiet) = 0;

    // value = the upload id.
    virtual S3Outcome<std::string> createMultipartUpload(const std::string& bucket, const std::string& key) = 0;

    // Sends body as part partNumber (1..10000); done gets the part's ETag.
    // The client keeps a reference to body: its bytes must not change until
    // done has run.
    virtual void uploadPartAsync(const std::string& bucket, const std::string& key,
                                 const std::string& uploadId, uint32_t partNumber,
                                 const Public::Base::SharedBuffer& body, S3PartCallback done) = 0;

    // parts in ascending part-number order.
    virtual void completeMultipartUploadAsync(const std::string& bucket, const std::string& key,
                                              const std::string& uploadId,
                                              const std::vector<S3CompletedPart>& parts,
                                              S3CompleteCallback done) = 0;

    virtual S3Outcome<S3Empty> abortMultipartUpload(const std::string& bucket, const std::string& key,
                                                    const std::string& uploadId) = 0;

    // One page of the bucket's open multipart uploads whose key starts with
    // options.prefix.
    virtual S3Outcome<S3UploadListPage> listMultipartUploads(const std::string& bucket,
                                                             const S3UploadListOptions& options) = 0;
};

#endif
