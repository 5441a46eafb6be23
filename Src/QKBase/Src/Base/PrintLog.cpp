#include "Base/PrintLog.h"
#include "Base/Process.h"
#include "Base/StringEx.h"
#include "Base/Thread.h"
#include "Base/Semaphore.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>

namespace Public {
namespace Base {

namespace {

const size_t kWorkBufferSize = 10240;
const int kFormatLimit = 10239;
const size_t kMaxQueuedEntries = 10000;  // one more may wait: the cap check runs before the append

std::atomic<int32_t> gConsoleStyle{LogConsoleStyle_Auto};

// Asked at each entry: standard output may be redirected while running.
bool colourConsole()
{
    const int32_t style = gConsoleStyle.load();
    if (style == LogConsoleStyle_Auto) return ::isatty(fileno(stdout)) == 1;
    return style == LogConsoleStyle_Colour;
}

// Each CR LF, CR or LF inside the text becomes one space.
std::string foldLineBreaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
    return out;
}

struct LevelStyle {
    const char* name;
    int colour;
};

LevelStyle levelStyle(LOG_Level level)
{
    switch (level) {
        case LOG_Level_FATAL: return {"FATAL", 35};
        case LOG_Level_ERROR: return {"ERROR", 31};
        case LOG_Level_WARN: return {"WARN", 33};
        case LOG_Level_INFO: return {"INFO", 32};
        case LOG_Level_TRACE: return {"TRACE", 37};
        case LOG_Level_DEBUG: return {"DEBUG", 36};
    }
    return {"", 0};
}

// The part of a path after its last '/' or '\'.
std::string baseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

void trimLineEnds(std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    text.resize(end);
}

// Formats into the caller's work buffer and returns the text up to its NUL.
std::string formatText(char* buffer, const char* fmt, const std::vector<Value>& values)
{
    buffer[0] = 0;
    buffer[kWorkBufferSize - 1] = 0;
    StringEx::_snprintf_x(buffer, kFormatLimit, fmt, values);
    return std::string(buffer, strnlen(buffer, kWorkBufferSize));
}

}  // namespace

// The console log: formats entries on the callers' threads and prints them,
// then hands them to the hooks, on its own thread.
class LogPrintInfoInternal : public Thread {
public:
    LogPrintInfoInternal()
        : Thread("LogPrintInfoInternal"), processIdText(Value(Process::getProcessId()).toString())
    {
    }

    ~LogPrintInfoInternal() override
    {
        cancelThread();
        semaphore.post();  // wake the thread now rather than at its next time-out
        destroyThread();
        // What is still queued is dropped unprinted, hooks uncalled.
    }

    void print(LOG_Level level, const char* file, const char* func, int line, const char* fmt,
               const std::vector<Value>& values)
    {
        if (level > printLevel.load()) return;

        std::shared_ptr<LogPrintInfo> info = std::make_shared<LogPrintInfo>();
        LevelStyle style = levelStyle(level);
        info->level = level;
        info->levelName = style.name;
        info->fileName = baseName(file);
        info->funcName = func;
        info->line = line;
        info->time = Time::getCurrentTime();
        info->timeText = info->time.format("yyyy-MM-dd HH:mm:ss.SSS");

        {
            std::unique_ptr<char[]> buffer(new (std::nothrow) char[kWorkBufferSize]);
            if (!buffer) return;

            info->message = formatText(buffer.get(), fmt, values);
            trimLineEnds(info->message);

            std::vector<Value> headValues;
            processFristValues(headValues, "%s - %s", info->levelName.c_str(), info->message.c_str());
            std::string head = formatText(buffer.get(), "%s - %s", headValues);

            std::vector<Value> tailValues;
            processFristValues(tailValues, "[%s:%d]", info->fileName.c_str(), line);
            std::string tail = formatText(buffer.get(), "[%s:%d]", tailValues);

            info->printText = head + "  " + tail;
        }

        std::lock_guard<std::mutex> guard(mutex);
        if (logQueue.size() > kMaxQueuedEntries) return;
        logQueue.push_back(QueuedEntry{info, registrations});
        semaphore.post();
    }

    // A new key is numbered; replacing the hook of a key keeps its number,
    // so entries queued before still reach that key.
    void setPrinter(void* key, const LogPrinterProc& proc)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::map<void*, Printer>::iterator it = logPrinters.find(key);
        if (it == logPrinters.end()) {
            logPrinters.emplace(key, Printer{++registrations, proc});
        } else {
            it->second.proc = proc;
        }
    }

    void cleanPrinter(void* key)
    {
        std::lock_guard<std::mutex> guard(mutex);
        logPrinters.erase(key);
    }

    void setLevel(LOG_Level level)
    {
        std::lock_guard<std::mutex> guard(mutex);
        printLevel = level;
    }

private:
    // A hook and the number of its registration.
    struct Printer {
        uint64_t registration = 0;
        LogPrinterProc proc;
    };

    // An entry and the number of the last registration made before it was
    // queued: a hook registered later does not see it.
    struct QueuedEntry {
        std::shared_ptr<LogPrintInfo> info;
        uint64_t registrations = 0;
    };

    void threadProc() override
    {
        while (looping()) {
            semaphore.pend(10);
            if (!looping()) break;

            QueuedEntry entry;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (logQueue.empty()) continue;
                entry = logQueue.front();
                logQueue.pop_front();
            }

            writeConsole(*entry.info);

            // Only the hooks that were registered when the entry was queued
            // and still are: a line logged while a hook was absent never
            // reaches it, however late the entry is handed over.
            std::map<void*, Printer> printers;
            {
                std::lock_guard<std::mutex> guard(mutex);
                printers = logPrinters;
            }
            for (auto& item : printers) {
                if (item.second.registration <= entry.registrations) item.second.proc(entry.info);
            }
        }
    }

    void writeConsole(const LogPrintInfo& info)
    {
        std::string text = StringEx::string2ansi(info.printText);
        if (text.empty()) text = info.printText;
        trimLineEnds(text);
        if (text.empty()) return;

        const bool colour = colourConsole();
        char colourCode[32];
        snprintf(colourCode, sizeof(colourCode), "\33[%d;40m", levelStyle(info.level).colour);

        // One write, so lines of other writers to stdout cannot split it.
        std::string out;
        out.reserve(text.size() + info.timeText.size() + processIdText.size() + 32);
        if (colour) out += colourCode;
        out += info.timeText;
        out += " [";
        out += processIdText;
        out += "] ";
        out += colour ? text : foldLineBreaks(text);
        out += colour ? "\r\n\33[0m" : "\n";
        fwrite(out.data(), 1, out.size(), stdout);
    }

    std::atomic<LOG_Level> printLevel{LOG_Level_DEBUG};
    std::map<void*, Printer> logPrinters;
    uint64_t registrations = 0;  // keys registered so far
    std::mutex mutex;            // printLevel writes, logPrinters, registrations, logQueue
    std::list<QueuedEntry> logQueue;
    const std::string processIdText;
    Semaphore semaphore{0};
};

namespace {

// Module state. Held by a never-freed record, so that a log call made while
// the process is being torn down finds a valid (switched off) state.
struct LogModule {
    std::mutex s_logMutex;
    std::shared_ptr<LogPrintInfoInternal> s_logManager;
    bool s_logInit = true;
    // The print level, read without a lock before arguments are packed.
    std::atomic<int> s_printLevel{LOG_Level_DEBUG};
};

LogModule& logModule()
{
    static LogModule* module = new LogModule;
    return *module;
}

// At unload, stop the console thread; a later log call must not start a new
// one in a half-destroyed process.
struct LogModuleRelease {
    LogModuleRelease() { logModule(); }
    ~LogModuleRelease()
    {
        LogModule& module = logModule();
        std::lock_guard<std::mutex> guard(module.s_logMutex);
        module.s_logManager.reset();
        module.s_logInit = false;
    }
} s_logModuleRelease;

std::shared_ptr<LogPrintInfoInternal> sGetInfoInternal()
{
    LogModule& module = logModule();
    std::lock_guard<std::mutex> guard(module.s_logMutex);
    if (module.s_logManager) return module.s_logManager;
    if (!module.s_logInit) return nullptr;

    std::shared_ptr<LogPrintInfoInternal> manager = std::make_shared<LogPrintInfoInternal>();
    manager->createThread();
    module.s_logManager = manager;
    return manager;
}

}  // namespace

void printer(LOG_Level level, const char* file, const char* func, int line, const char* fmt,
             const std::vector<Value>& values)
{
    std::shared_ptr<LogPrintInfoInternal> manager = sGetInfoInternal();
    if (manager) manager->print(level, file, func, line, fmt, values);
}

void printLogInit()
{
    sGetInfoInternal();
}

void printLogUninit()
{
    LogModule& module = logModule();
    std::lock_guard<std::mutex> guard(module.s_logMutex);
    module.s_logManager.reset();
    module.s_logInit = false;
}

void setlogprinter(void* key, const LogPrinterProc& proc)
{
    std::shared_ptr<LogPrintInfoInternal> manager = sGetInfoInternal();
    if (manager) manager->setPrinter(key, proc);
}

void cleanlogprinter(void* key)
{
    std::shared_ptr<LogPrintInfoInternal> manager = sGetInfoInternal();
    if (manager) manager->cleanPrinter(key);
}

void setlogconsolestyle(LogConsoleStyle style) { gConsoleStyle = style; }

void setprintloglevel(LOG_Level level)
{
    std::shared_ptr<LogPrintInfoInternal> manager = sGetInfoInternal();
    if (manager) manager->setLevel(level);
    logModule().s_printLevel = level;
}

bool printlogwanted(LOG_Level level)
{
    return level <= logModule().s_printLevel.load(std::memory_order_relaxed);
}

}  // namespace Base
}  // namespace Public
