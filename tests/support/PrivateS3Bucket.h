#pragma once
// A bucket on an S3 server of the test's own, for tests that stop and start
// the server on purpose (the shared one must keep running for the tests
// beside them).

#include "S3TestServer.h"
#include "StorageUrl.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace TestSupport {

class PrivateS3Bucket {
public:
    // Starts the server in a temporary folder, trusts its CA and creates a
    // bucket named after hint; fails the test and returns when either
    // fails. Call under ASSERT_NO_FATAL_FAILURE. The server stops when the
    // object goes.
    void start(const std::string& hint)
    {
        server_ = S3TestServer::startPrivate(dir_.path() + "/s3");
        ASSERT_TRUE(server_);
        server_->trustCa();
        bucket_ = server_->createBucket(hint);
        ASSERT_FALSE(bucket_.empty());
    }

    S3TestServer* server() const { return server_.get(); }
    const std::string& bucket() const { return bucket_; }
    // The storage URL of the bucket (storageUrl).
    std::string url() const { return storageUrl(server_->info(), bucket_); }

private:
    TempDir dir_;
    std::unique_ptr<S3TestServer> server_;
    std::string bucket_;
};

}  // namespace TestSupport
