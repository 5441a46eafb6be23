#ifndef __QKBASE_BASESYSTEM_H__
#define __QKBASE_BASESYSTEM_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/PrintLog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// Process-wide facilities, used without an object.
//
// A program frames its life with init, waitSystemClose and uninit: init
// stores the close callback and installs the signal handlers, the main
// thread blocks in waitSystemClose until a close event is raised (SIGINT,
// SIGTERM, SIGQUIT, the console's "exit", exitAndSaveDump) and the callback
// then runs on that thread.
class BASE_API BaseSystem {
public:
    // Why the process closes.
    enum CloseEvent : int32_t {
        CloseEvent_ConsoleExit = 0,  // the console's "exit" command
        CloseEvent_Interrupt = 1,    // SIGINT or SIGTERM
        CloseEvent_Quit = 2,         // SIGQUIT, or exitAndSaveDump
    };

    typedef Function<void(void*, CloseEvent)> CloseEventProc;

    // ---- process life ----

    // Stores the close callback and its parameter, ignores SIGPIPE, installs
    // the handler of SIGINT, SIGTERM and SIGQUIT, starts the global timer
    // objects' timer, the host hooks and the console log. A second call
    // replaces the callback and parameter; nothing is started twice.
    static void init(const CloseEventProc& closeEvent, void* param);

    // Stops log saving, the resource monitor, logging (for good), the host
    // hooks and the global timer objects' timer. The handlers and the close
    // callback stay.
    static void uninit();

    // Waits for a close event; then, when one was raised, calls the close
    // callback with (param, event) on this thread. Does not call uninit.
    static void waitSystemClose();

    // True once the first close event was raised.
    static bool systemIsClose();

    // Raises a close event: records it and wakes waitSystemClose. Every call
    // wakes once, also after an earlier event.
    static void consoleCommandClose(CloseEvent event);

    // Writes a core dump (nothing on this platform), then raises event 2.
    static void exitAndSaveDump();

    // Logs the library's version banner at INFO.
    static void printVersion();

    // Has the process killed (SIGKILL) seconds from now unless it has ended
    // by then; a process that ends first takes the killer with it. A killer
    // that cannot be started is not reported. The killer is bound to the
    // calling thread's life (parent-death signal): call it from a thread that
    // lives as long as the process, such as the main thread.
    static void autoExitDelayer(uint64_t seconds);

    // ---- log saving ----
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

// The handler that init installs for SIGINT, SIGTERM and SIGQUIT: raises
// close event 1 (SIGINT, SIGTERM) or 2 (SIGQUIT) unless a close event was
// raised already; other signals are ignored. Async-signal-safe.
BASE_API void consoleHandler(int signal);

// Hands the entry to the running log-file writer, if any. The hook that
// startSaveLog registers does the same, but only while its own writer runs.
BASE_API void printlog(const std::shared_ptr<LogPrintInfo>& info);

}  // namespace Base
}  // namespace Public

#endif
