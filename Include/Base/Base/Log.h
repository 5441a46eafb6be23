#ifndef __QKBASE_LOG_H__
#define __QKBASE_LOG_H__

#include "Base/Defs.h"
#include "Base/PrintLog.h"
#include "Base/Thread.h"

#include <memory>
#include <string>

namespace Public {
namespace Base {

// Keeps the log on disk: a thread ("LogInternal") that appends queued
// entries to files of one folder.
//
// Files are named "<folder>/logFile_<yyyy-MM-dd_HHmmss>_<NN>_<pid>.log". A
// new file starts every hour and whenever the current one has grown past
// 1 MiB; a file left empty by an hour change is removed. Once a day the
// writer removes its own files that are empty or older than 30 days, and it
// keeps at most 10000 of them. Only names of that form directly in the
// folder are ever removed; other files of the folder are left alone.
//
// Folders are made 0755 and files 0644 (less the umask), and a file name
// that is a symbolic link is not opened.
class BASE_API Log : public Thread {
public:
    // Starts nothing; until init every entry is ignored (level 0).
    Log();
    // uninit.
    ~Log() override;

    // Stores the settings and starts the writer thread (once). The folder
    // is logPath, or the running program's folder when logPath is empty,
    // followed by "/" and subDir; it is created when the writer first opens
    // a file. Always true.
    bool init(const std::string& appName, const std::string& logPath, LOG_Level level,
              const std::string& subDir);

    // Queues an entry unless its level is above the writer's. At most 10000
    // entries wait; beyond that the oldest is dropped.
    void print(const std::shared_ptr<LogPrintInfo>& info);

    // Stops the thread, waiting for it, and drops what is still queued.
    // Always true.
    bool uninit();

    // The log folder; empty before init.
    std::string getLogPath();

    struct LogInternal;

private:
    void threadProc() override;

    LogInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
