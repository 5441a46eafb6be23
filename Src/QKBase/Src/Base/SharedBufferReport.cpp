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

// Millisecond clock reading of the last report.
std::atomic<uint64_t> gMemPrevTime{0};

std::string formatLine(const char* fmt, const std::vector<Value>& values)
{
    char line[kLineBufferSize] = {0};
    StringEx::_snprintf_x(line, kLineBufferSize, fmt, values);
    return std::string(line, strnlen(line, kLineBufferSize));
}

// The live buffer count, the total in MiB and the call sites holding the most
// memory, largest first.
std::string buildReport()
{
    std::multimap<uint64_t, std::string> bySize;
    uint64_t count = 0;
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(gMemMutex);
        count = gMemCount.load(std::memory_order_relaxed);
        size = gMemSize.load(std::memory_order_relaxed);
        forEachSharedBufferSite([&bySize](const SharedBufferSite& site) {
            const uint64_t bytes = site.bytes.load(std::memory_order_relaxed);
            if (bytes != 0) bySize.emplace(bytes, site.flag);
        });
    }

    std::vector<Value> head;
    head.push_back(Value(static_cast<unsigned long long>(count)));
    head.push_back(Value(static_cast<unsigned long long>(size >> 20)));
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

// Runs on every successful storage allocation: at most once every ten
// minutes, logs where the buffer memory is. Of threads that find the period
// over at once, the one that moves the time on reports.
void sharedBufferAllocatedHook(uint64_t blockSize, const char* sourceFile)
{
    (void)blockSize;
    uint64_t now = LogSeam::currentMilliSecond();
    uint64_t previous = gMemPrevTime.load(std::memory_order_relaxed);
    if (now - previous <= kReportPeriod) return;
    if (!gMemPrevTime.compare_exchange_strong(previous, now, std::memory_order_relaxed)) return;

    std::vector<Value> values;
    values.push_back(Value(buildReport()));
    printer(LOG_Level_INFO, sourceFile != nullptr ? sourceFile : "", "ShareBufferObject", 96,
            "onPoolPrintSharedBuffer \r\n%s", values);
}

}  // namespace Base
}  // namespace Public
