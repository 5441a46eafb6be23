#pragma once
// The local S3 server of the storage tests (OpenStack Swift with its S3
// layer, over HTTPS with a throwaway CA; see tools/start-swift-s3.sh).
//
// Tests that use the shared server put "// ctest-fixtures: s3server" near
// the top: ctest then starts one server for the run (test s3server_start)
// and stops it at the end (s3server_stop). Tests that stop the server on
// purpose start a private one of their own instead (startPrivate), so the
// tests running beside them keep theirs.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

struct S3ServerInfo {
    std::string endpoint;   // "https://127.0.0.1:PORT"
    std::string host;       // "127.0.0.1:PORT"
    int port = 0;
    std::string region;     // "us-east-1"
    std::string accessKey;  // "test:tester"
    std::string secretKey;  // a test-only secret
    std::string caFile;     // the CA that signed the server's certificate
    std::string dir;        // the server's folder
};

class S3TestServer {
public:
    // The server of the s3server fixture, read from its env file
    // ($QK_S3_ENV, or <build>/s3server/s3server.env). Trusts its CA for
    // this process (SSL_CERT_FILE). Fails the current test and returns null
    // when no server runs.
    static S3TestServer* shared();

    // Starts a server of its own in dir (free ports chosen); null when it
    // did not start. Stopped when the object goes.
    static std::unique_ptr<S3TestServer> startPrivate(const std::string& dir);

    ~S3TestServer();
    S3TestServer(const S3TestServer&) = delete;
    S3TestServer& operator=(const S3TestServer&) = delete;

    const S3ServerInfo& info() const { return info_; }

    // Sets SSL_CERT_FILE to the server's CA, so OpenSSL's default verify
    // paths (and with them the S3 client) trust it.
    void trustCa() const;

    // Creates a bucket with a fresh name (lower case, from hint, the process
    // id and a counter) and returns the name; "" on failure.
    std::string createBucket(const std::string& hint = "t");

    // Runs a Python program with Debian's python3 and boto3. The program
    // text starts with a ready client "s3" (path-style, region us-east-1,
    // the CA verified) and has "json" and "sys" imported; args are
    // sys.argv[1:]. Returns standard output; exitStatus gets the exit status.
    std::string boto3(const std::string& program, const std::vector<std::string>& args = {},
                      int* exitStatus = nullptr) const;

    // Stops the server, or starts it again on the same port and folder
    // (the data is kept). Only for a private server, or when no other test
    // can be using the shared one. stop() returns once the server's ports
    // are free; start() once the server answers S3 requests. Each fails the
    // current test and returns false when that does not come about within
    // minutes.
    bool stop();
    bool start();

private:
    S3TestServer() = default;
    bool readEnv(const std::string& path);
    // Until an S3 request is answered (true), or the deadline.
    bool waitAnswering(std::chrono::steady_clock::time_point deadline) const;

    S3ServerInfo info_;
    std::string envFile_;
    bool owned_ = false;
    bool running_ = false;
};

}  // namespace TestSupport
