#ifndef __VMSHOST_SESSION_H__
#define __VMSHOST_SESSION_H__

// A recording session against one storage of the storage plug-in, driven
// the way the VMS server drives it: camera threads write recordings in
// 64 KiB blocks, close them and rename them to their final name; info files
// are written beside them; files are read back (from the cache copy, and
// downloaded again after the copy is deleted) and compared; folders are
// listed; a file and a folder are removed; free space is polled. At the
// end the upload queue is drained and the bucket, the upload list and the
// index are checked from outside the plug-in (boto3, sqlite3).

#include "StoragePluginInterface.h"
#include "StorageUrl.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vmshost {

struct SessionOptions {
    std::string pluginPath;   // the storage plug-in
    std::string url;          // storage URL, credentials inside: never printed
    StorageUrl storageUrl;    // the same, checked and taken apart
    int cameras = 3;          // 0: records nothing, only drains the upload queue
    int durationSec = 40;     // how long the cameras record
    uint64_t fileSizeMiB = 4; // size of one recording
    int chunkSec = 4;         // time a camera takes to write one recording (0: at once)
    uint64_t seed = 1;        // content of every file follows from it
    std::string journal;      // one line per closed and renamed recording
    int drainTimeoutSec = 180;
    uint64_t expectQuotaGiB = 0;  // total space the storage must report (0: not checked)
    std::FILE* report = stdout;   // progress and report
    std::string consoleLog;       // file the plug-ins' console log goes to, if any
};

// The storage's free space once it is known: a storage answers "Space info
// not available" until its first listing of the bucket has completed.
// Waits at most timeoutSec, saying so on note; false with code set when
// the space is still unknown then.
bool waitForFreeSpace(nx_spl::Storage* storage, int timeoutSec, uint64_t& bytes, int& code, std::FILE* note);

// Runs the session in the current working folder; prints progress and the
// report on options.report. Returns the process exit status: 0 when every
// check passed.
int runSession(const SessionOptions& options);

}  // namespace vmshost

#endif
