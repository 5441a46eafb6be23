#pragma once
// The misbehaving HTTPS proxy of s3_fault_proxy.py, run in front of a local
// S3 server: it forwards requests and, once faults are on, answers some with
// 500 or 503, resets some connections and delays others.

#include "S3TestServer.h"

#include <string>
#include <sys/types.h>

namespace TestSupport {

struct FaultRates {
    double fail = 0.1;         // 500 or 503 without reaching the server
    double reset = 0.05;       // connection reset before the server sees it
    double resetAfter = 0.03;  // the server did it, the client sees a reset
    double delay = 0.1;        // answered after delayMs
    double cut = 0;            // half the answer's body, then a reset
    double stall = 0;          // half the answer's body, delayMs of silence, a reset
    int delayMs = 1500;
    // A regular expression (Python's re.search) on "METHOD path": matching
    // requests all fail with 500 or 503. Empty: none.
    std::string failMatch;
    int failMatchCount = 0;  // only the first this many matches fail (0: all)
    // Matching requests reach the server, then the connection is reset
    // before the client has the answer (the first loseMatchCount; 0: all).
    // Checked before failMatch.
    std::string loseMatch;
    int loseMatchCount = 0;
};

class FaultProxy {
public:
    // Starts the proxy for server (faults off); port() is 0 when it did not
    // start. Stopped when the object goes.
    FaultProxy(const S3ServerInfo& server, const std::string& logFile, unsigned seed, const FaultRates& rates = {});
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    void faultsOn();
    void faultsOff();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace TestSupport
