#ifndef __QKBASE_PRINTLOG_H__
#define __QKBASE_PRINTLOG_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/Time.h"
#include "Base/Value.h"

#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// Log levels; a smaller value is more severe.
enum LOG_Level : int32_t {
    LOG_Level_FATAL = 1,
    LOG_Level_ERROR = 2,
    LOG_Level_WARN = 3,
    LOG_Level_INFO = 4,
    LOG_Level_TRACE = 5,
    LOG_Level_DEBUG = 6,
};

// One log entry. Shared by the console queue, the hooks and the log files;
// never changed once queued.
struct BASE_API LogPrintInfo {
    LOG_Level level = LOG_Level_DEBUG;
    std::string levelName;  // "FATAL" .. "DEBUG", empty for other levels
    std::string fileName;   // base name of the source file
    std::string funcName;
    int line = 0;
    Time time;              // local time when the entry was made
    std::string message;    // UTF-8, trailing CR and LF removed
    std::string timeText;   // "yyyy-MM-dd HH:mm:ss.SSS"
    std::string printText;  // "LEVEL - message  [file:line]", UTF-8
};

typedef Function<void(const std::shared_ptr<LogPrintInfo>&)> LogPrinterProc;

// Formats one entry and queues it for the console thread; never waits for
// output. Entries above the print level are not made. file, func and fmt
// must not be null.
BASE_API void printer(LOG_Level level, const char* file, const char* func, int line, const char* fmt,
                      const std::vector<Value>& values);

// Starts the console log if it is not running yet (it also starts on the
// first use of any call here).
BASE_API void printLogInit();

// Stops the console log for the rest of the process: queued entries are
// dropped, hooks are dropped without being called, and every later call here
// does nothing.
BASE_API void printLogUninit();

// Registers (or replaces) the hook stored under key. Hooks run on the console
// thread after the line is printed, in ascending key order. A key sees the
// entries queued from its registration on (a replaced hook gets those of the
// key); entries queued before, still waiting, do not reach it. A hook must not
// log: printLogUninit waits for the console thread while holding the lock
// that logging needs.
BASE_API void setlogprinter(void* key, const LogPrinterProc& proc);

// Removes the hook stored under key, if any.
BASE_API void cleanlogprinter(void* key);

// Entries with a level above this one are not made. 6 (DEBUG) by default.
BASE_API void setprintloglevel(LOG_Level level);

// How the console log prints an entry: Colour wraps it in the level's
// colour codes and ends it with CR LF; Plain prints no escape codes, folds
// the line breaks inside an entry into spaces and ends it with LF, so a file
// holds one entry a line. Auto, the default, is Colour when standard output
// is a terminal and Plain otherwise.
enum LogConsoleStyle : int32_t {
    LogConsoleStyle_Auto = 0,
    LogConsoleStyle_Colour = 1,
    LogConsoleStyle_Plain = 2,
};
BASE_API void setlogconsolestyle(LogConsoleStyle style);

// Whether the print level lets entries of this level be made; takes no lock.
BASE_API bool printlogwanted(LOG_Level level);

// Packs log arguments into a Value list, in order.
inline void processValues(std::vector<Value>&) {}

template <typename T>
void processValues(std::vector<Value>& values, const T& value)
{
    values.push_back(Value(value));
}

template <typename T, typename... Rest>
void processValues(std::vector<Value>& values, const T& first, Rest... rest)
{
    values.push_back(Value(first));
    processValues(values, rest...);
}

// As processValues, after a format text that is skipped.
inline void processFristValues(std::vector<Value>&, const char*) {}

template <typename T, typename... Rest>
void processFristValues(std::vector<Value>& values, const char*, const T& first, Rest... rest)
{
    values.push_back(Value(first));
    processValues(values, rest...);
}

// Packs the arguments and calls printer; what the log macros expand to.
template <typename... Args>
void printerArgs(LOG_Level level, const char* file, const char* func, int line, const char* fmt,
                 const Args&... args)
{
    // Packing the arguments costs more than the check: skip both for
    // entries that would not be made.
    if (!printlogwanted(level)) return;
    std::vector<Value> values;
    processFristValues(values, fmt, args...);
    printer(level, file, func, line, fmt, values);
}

}  // namespace Base
}  // namespace Public

// Log statements: logdebug("opened %s in %d ms", name, elapsed);
#define logfatal(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_FATAL, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define logerror(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_ERROR, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define logwarn(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_WARN, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define loginfo(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_INFO, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define logtrace(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_TRACE, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define logdebug(...) ::Public::Base::printerArgs(::Public::Base::LOG_Level_DEBUG, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)

#endif
