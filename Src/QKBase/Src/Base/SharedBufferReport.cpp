#include "Base/SharedBufferRegistry.h"
#include "Base/LogSeam.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/Value.h"

#include <cstring>
#include <map>
#include <vector>

namespace Public {
namespace Base {

namespace {

const uint64_t kReportPeriod = 599999;  // a report needs more than this many ms since the last
const int kReportSites = 30;
const int kLineBufferSize = 128;

// Millisecond clock reading of the last report; guarded by gMemMutex.
uint64_t gMemPrevTime = 0;

std::string formatLine(const char* fmt, const std::vector<Value>& values)
{
    char line[kLineBufferSize] = {0};
    StringEx::_snprintf_x(line, kLineBufferSize, fmt, values);
    return std::string(line, strnlen(line, kLineBufferSize));
}

// The live buffer count, the total in MiB and the call sites holding the most
// memory, largest first. Nothing here may allocate SharedBuffer storage:
// gMemMutex is held.
std::string buildReport()
{
    std::multimap<uint64_t, std::string> bySize;
    for (const auto& item : sharedBufferAllocInfo()) bySize.emplace(item.second, item.first);

    std::vector<Value> head;
    head.push_back(Value(static_cast<unsigned long long>(gMemCount)));
    head.push_back(Value(static_cast<unsigned long long>(gMemSize >> 20)));
    std::string text = formatLine("ShareBuffer totalcount %llu ShareBuffer totalbuffersize %lluMB\r\n", head);

    int rank = 0;
    for (auto it = bySize.rbegin(); it != bySize.rend() && rank < kReportSites; ++it) {
        std::vector<Value> values;
        values.push_back(Value(++rank));
        values.push_back(Value(it->second));
        values.push_back(Value(static_cast<unsigned long long>(it->first >> 20)));
        text += formatLine("-- %d:flag:%s size:%lluMB\r\n", values);
    }
    return text;
}

}  // namespace

// Runs on every successful storage allocation, with gMemMutex held: at most
// once every ten minutes, logs where the buffer memory is.
void sharedBufferAllocatedHook(uint64_t blockSize, const char* sourceFile)
{
    (void)blockSize;
    uint64_t now = LogSeam::currentMilliSecond();
    if (now - gMemPrevTime <= kReportPeriod) return;
    gMemPrevTime = now;

    std::vector<Value> values;
    values.push_back(Value(buildReport()));
    printer(LOG_Level_INFO, sourceFile != nullptr ? sourceFile : "", "ShareBufferObject", 96,
            "onPoolPrintSharedBuffer \r\n%s", values);
}

}  // namespace Base
}  // namespace Public
