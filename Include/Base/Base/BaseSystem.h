#ifndef __QKBASE_BASESYSTEM_H__
#define __QKBASE_BASESYSTEM_H__

#include "Base/Defs.h"
#include "Base/PrintLog.h"

#include <memory>
#include <string>

namespace Public {
namespace Base {

// Process-wide facilities, used without an object.
class BASE_API BaseSystem {
public:
    // ---- log saving ----

    // Starts saving every console log line of the process to rotating log
    // files in logPath (or the program's folder when empty) + "/" + subDir,
    // keeping lines of level <= level. Only the first call acts, until
    // stopSaveLog; later calls return at once and change nothing.
    static void startSaveLog(const std::string& appName, const std::string& logPath, LOG_Level level,
                             const std::string& subDir);

    // Unhooks the log-file writer, waits for its thread to end and releases
    // it. A later startSaveLog starts a new writer.
    static void stopSaveLog();

    // The folder of the running writer; empty when none runs.
    static std::string getlogPath();

private:
    BaseSystem() = delete;
};

// The console-log hook that startSaveLog registers: hands the entry to the
// running writer, if any.
BASE_API void printlog(const std::shared_ptr<LogPrintInfo>& info);

}  // namespace Base
}  // namespace Public

#endif
