#pragma once
// Power cuts of a recording server, over and over in one working folder:
// vmshost records through the storage plug-in with the power-cut layer
// under its cache folder, is killed 2-10 s in, and the cache folder is put
// back to what a disk would hold after losing power (PowerCut.h). The next
// session starts on the same folder; every few cuts a session that records
// nothing drains the upload queue. After each drain the bucket is checked
// with boto3 against the journal of every recording closed and renamed
// before a cut: each is in the bucket byte for byte (SHA-256), or missing
// with an ERROR of the plug-in naming it.

#include "PowerCut.h"
#include "S3TestServer.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace TestSupport {

struct PowerCutSoakOptions {
    std::string vmshost;        // the vmshost program
    std::string layer;          // the power-cut layer (qk_powercut)
    std::string plugin;         // the storage plug-in; empty: vmshost's own
    std::string work;           // working folder, absolute; kept as it is
    int cuts = 50;
    int drainEvery = 10;        // a draining session after this many cuts (0: never), and after the last
    int minCameras = 1, maxCameras = 4;
    int minFileMiB = 1, maxFileMiB = 8;
    int minChunkSec = 1, maxChunkSec = 3;  // time to write one recording
    int minCutMs = 2000, maxCutMs = 10000;
    // The cut time counts from the cameras' start rather than the program's
    // (a slow start then never leaves a session without a closed recording).
    bool cutAfterRecordingStarts = false;
    int drainTimeoutSec = 600;
    uint64_t seed = 1;
    PowerCutOptions cut;
    std::FILE* report = stdout; // one line a cut, the checks' findings
};

struct PowerCutSoakResult {
    std::string error;          // the run itself failed (a session, the layer, the check)
    std::string failures;       // "FAIL ..." lines of the checks
    int cuts = 0;
    int journalled = 0;         // recordings closed and renamed before a cut
    int inBucket = 0;           // ... in the bucket byte for byte
    int differ = 0;             // ... in the bucket with other bytes
    int missingReported = 0;    // ... missing, an ERROR naming them logged
    int missingSilent = 0;      // ... missing, nothing logged
    int queued = 0;             // ... still listed for upload after the last drain
    int openUploads = 0;        // multipart uploads left open at the end
    long maxLostAgeMs = -1;     // the longest a missing recording was closed before its cut
    std::string summary;        // the last check's SUMMARY line
};

// Runs the cuts against server's bucket; bounded by the cut count, the
// session times and the drain time-out.
PowerCutSoakResult runPowerCutSoak(S3TestServer& server, const std::string& bucket,
                                   const PowerCutSoakOptions& options);

}  // namespace TestSupport
