#ifndef __TALIVERDE_S3CURLCLIENT_H__
#define __TALIVERDE_S3CURLCLIENT_H__

#include "s3/S3Client.h"

#include <memory>

// The S3 client over libcurl. Requests are signed with AWS Signature V4 by
// curl, with the payload left unsigned ("UNSIGNED-PAYLOAD"); always HTTPS
// with the peer's certificate and host name checked.
//
// Each request takes an idle curl handle of the client (or a new one) and
// gives it back afterwards, so connections are kept alive between requests.
// Releasing the client cancels its async requests: those not started are
// answered Cancelled, transfers in progress are cut short.
// curl_global_init runs once per process and is never undone, since other
// clients may still be alive.
class S3CurlClient : public S3Client {
public:
    explicit S3CurlClient(const S3ClientConfig& config);
    ~S3CurlClient() override;

    S3CurlClient(const S3CurlClient&) = delete;
    S3CurlClient& operator=(const S3CurlClient&) = delete;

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

    // The part of a URL a request for this bucket and key goes to, e.g.
    // "https://127.0.0.1:9000/bucket/a%20b" (for tests and logs; holds no
    // credentials).
    std::string requestUrl(const std::string& bucket, const std::string& key) const;

    // Connections opened so far (a kept-alive one is counted once).
    uint64_t connectionsMade() const;

private:
    struct S3CurlClientInternal;
    std::shared_ptr<S3CurlClientInternal> internal;
};

#endif
