#include "Base/BaseSystem.h"
#include "Base/Log.h"

#include <mutex>

namespace Public {
namespace Base {

namespace {

// The one log-file writer of the process. Never destroyed, so a log line
// handed over while the process is being torn down finds a valid state.
struct SaveLogState {
    std::mutex mutex;
    std::shared_ptr<Log> sSaveLog;
};

SaveLogState& saveLogState()
{
    static SaveLogState* state = new SaveLogState;
    return *state;
}

std::shared_ptr<Log> currentWriter()
{
    SaveLogState& state = saveLogState();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.sSaveLog;
}

// The hook of one writer: hands the entry over only while that writer is the
// running one, so a line still in the console queue when its writer stopped
// does not land in the files of the next.
void printlogTo(const std::weak_ptr<Log>& owner, const std::shared_ptr<LogPrintInfo>& info)
{
    std::shared_ptr<Log> writer = currentWriter();
    if (writer && !writer.owner_before(owner) && !owner.owner_before(writer)) writer->print(info);
}

}  // namespace

void BaseSystem::startSaveLog(const std::string& appName, const std::string& logPath, LOG_Level level,
                              const std::string& subDir)
{
    SaveLogState& state = saveLogState();
    // Held across the check and the start: callers on several threads must
    // end up with one writer.
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.sSaveLog) return;

    std::shared_ptr<Log> writer = std::make_shared<Log>();
    writer->init(appName, logPath, level, subDir);
    state.sSaveLog = writer;
    std::weak_ptr<Log> owner = writer;
    setlogprinter(writer.get(),
                  LogPrinterProc([owner](const std::shared_ptr<LogPrintInfo>& info) { printlogTo(owner, info); }));
}

void BaseSystem::stopSaveLog()
{
    std::shared_ptr<Log> writer;
    {
        SaveLogState& state = saveLogState();
        std::lock_guard<std::mutex> guard(state.mutex);
        writer.swap(state.sSaveLog);
        if (writer) cleanlogprinter(writer.get());
    }
    if (writer) writer->uninit();  // stops the thread, woken at once
}

std::string BaseSystem::getlogPath()
{
    std::shared_ptr<Log> writer = currentWriter();
    return writer ? writer->getLogPath() : std::string();
}

void printlog(const std::shared_ptr<LogPrintInfo>& info)
{
    std::shared_ptr<Log> writer = currentWriter();
    if (writer) writer->print(info);
}

}  // namespace Base
}  // namespace Public
