// ctest-labels: threaded
#include "Base/LogSeam.h"
#include "Base/PrintLog.h"
#include "Base/SharedBuffer.h"
#include "Base/SharedBufferRegistry.h"

#include "Eventually.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Public::Base::LogPrintInfo;
using Public::Base::SharedBuffer;
using Public::Base::sharedBufferRegistrySnapshot;
using Public::Base::SharedBufferRegistrySnapshot;
namespace LogSeam = Public::Base::LogSeam;

namespace {

// Far from any reading of the real clock, so earlier reports do not matter.
const uint64_t kBase = 1000000000000ULL;

std::atomic<uint64_t> gClock{kBase};

uint64_t fakeClock()
{
    return gClock.load();
}

// Collects the report entries the console log hands to its hooks. A marker
// entry logged after an allocation proves every entry made before it has
// been delivered (the console keeps order).
class ReportCapture {
public:
    ReportCapture() { Public::Base::setlogprinter(this, Public::Base::LogPrinterProc(&ReportCapture::onEntry, this)); }
    ~ReportCapture() { Public::Base::cleanlogprinter(this); }

    // Reports delivered so far, once every earlier entry has arrived.
    std::vector<std::shared_ptr<LogPrintInfo>> reports()
    {
        int marker = ++markers;
        loginfo("report test marker %d", marker);
        std::unique_lock<std::mutex> lock(mutex);
        bool seen = changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&] { return lastMarker >= marker; });
        EXPECT_TRUE(seen);
        return entries;
    }

private:
    void onEntry(const std::shared_ptr<LogPrintInfo>& info)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (info->funcName == "ShareBufferObject") {
            entries.push_back(info);
        } else if (sscanf(info->message.c_str(), "report test marker %d", &lastMarker) == 1) {
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<LogPrintInfo>> entries;
    int lastMarker = 0;
    int markers = 0;
};

// The report as it should read for a registry state, built with libc.
std::string expectedMessage(const SharedBufferRegistrySnapshot& registry, uint64_t count)
{
    char line[128];
    snprintf(line, sizeof(line), "ShareBuffer totalcount %llu ShareBuffer totalbuffersize %lluMB\r\n",
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(registry.size >> 20));
    std::string text = std::string("onPoolPrintSharedBuffer \r\n") + line;

    std::multimap<uint64_t, std::string> bySize;
    for (const auto& item : registry.perTag) bySize.emplace(item.second, item.first);
    int rank = 0;
    for (auto it = bySize.rbegin(); it != bySize.rend() && rank < 30; ++it) {
        snprintf(line, sizeof(line), "-- %d:flag:%s size:%lluMB\r\n", ++rank, it->second.c_str(),
                 static_cast<unsigned long long>(it->first >> 20));
        text += line;
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();  // the console trims
    return text;
}

class SharedBufferReportTest : public ::testing::Test {
protected:
    void SetUp() override { LogSeam::setMilliSecondSource(&fakeClock); }
    void TearDown() override { LogSeam::setMilliSecondSource(nullptr); }
};

TEST_F(SharedBufferReportTest, ListsTheThirtyLargestCallSitesAtMostEveryTenMinutes)
{
    ReportCapture capture;
    gClock = kBase;
    std::vector<SharedBuffer> held;
    auto hold = [&](unsigned long size, const char* name, int line) {
        held.emplace_back();
        held.back().__reserve(size, name, line);
    };
    hold(16, "warmup", 1);  // takes this period's report
    size_t before = capture.reports().size();

    // 40 sites of distinct sizes below 1 MiB; a tie; one site above 3 MiB;
    // one just below 1 MiB; one with a flag too long for a line.
    for (int i = 1; i <= 40; ++i) hold(1000 + 37 * i, "site", i);
    hold(50000, "tie_a", 7);
    hold(50000, "tie_b", 7);
    hold(3 * 1048576 + 5, "big", 1);
    hold(1048576 - 200, "almost", 1);
    const std::string longName(200, 'L');
    hold(40000, longName.c_str(), 1);
    EXPECT_EQ(capture.reports().size(), before);  // same period: no report

    gClock = kBase + 600000;
    hold(8, "trigger", 1);
    SharedBufferRegistrySnapshot registry = sharedBufferRegistrySnapshot();
    std::vector<std::shared_ptr<LogPrintInfo>> reports = capture.reports();
    ASSERT_EQ(reports.size(), before + 1);
    const LogPrintInfo& report = *reports.back();
    EXPECT_EQ(report.level, Public::Base::LOG_Level_INFO);
    EXPECT_EQ(report.fileName, "SharedBuffer.cpp");
    EXPECT_EQ(report.line, 96);
    // The count does not include the storage being made.
    EXPECT_EQ(report.message, expectedMessage(registry, registry.count - 1));

    // Spot checks that do not lean on the expectation builder.
    const std::string& text = report.message;
    EXPECT_NE(text.find("\r\n-- 1:flag:big_1 size:3MB\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("-- 2:flag:almost_1 size:0MB\r\n"), std::string::npos) << text;
    size_t tieB = text.find(":flag:tie_b_7 size:0MB");
    size_t tieA = text.find(":flag:tie_a_7 size:0MB");
    ASSERT_NE(tieB, std::string::npos);
    ASSERT_NE(tieA, std::string::npos);
    EXPECT_LT(tieB, tieA);
    EXPECT_NE(text.find("-- 30:flag:"), std::string::npos);
    EXPECT_EQ(text.find("-- 31:flag:"), std::string::npos);
    size_t longLine = text.find(":flag:LLLL");
    ASSERT_NE(longLine, std::string::npos);
    size_t lineStart = text.rfind("--", longLine);
    size_t lineEnd = text.find("--", longLine);
    EXPECT_EQ(text.substr(lineStart, lineEnd - lineStart).size(), 127u);  // cut, no line end

    // 599999 ms later: nothing; 600000 ms: the next one.
    gClock = kBase + 600000 + 599999;
    hold(8, "trigger", 2);
    EXPECT_EQ(capture.reports().size(), before + 1);
    gClock = kBase + 1200000;
    hold(8, "trigger", 3);
    EXPECT_EQ(capture.reports().size(), before + 2);
}

TEST_F(SharedBufferReportTest, FailedAllocationNeverReports)
{
    ReportCapture capture;
    gClock = kBase + 10000000;
    size_t before = capture.reports().size();
    Public::Base::SharedBufferMalloc previous =
        Public::Base::setSharedBufferMalloc([](size_t) -> void* { return nullptr; });
    SharedBuffer failed;
    failed.__reserve(100, "failing", 1);
    Public::Base::setSharedBufferMalloc(previous);
    EXPECT_EQ(capture.reports().size(), before);

    SharedBuffer ok;
    ok.__reserve(100, "working", 1);
    EXPECT_EQ(capture.reports().size(), before + 1);
}

TEST_F(SharedBufferReportTest, EightAllocatingThreadsDoNotDeadlock)
{
    // Every clock reading is ten minutes after the last: each allocation
    // reports, from all threads at once.
    struct Racing {
        static uint64_t clock() { return gClock.fetch_add(600000); }
    };
    LogSeam::setMilliSecondSource(&Racing::clock);
    TestSupport::StdStreamCapture quiet(stdout, true);
    ReportCapture capture;
    size_t before = capture.reports().size();

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                SharedBuffer buffer;
                buffer.__append("payload", "racer", t);
                buffer.__append(std::string(200 + i, 'x'), "racer", t);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each allocation reported (the console may drop some under the burst).
    EXPECT_GT(capture.reports().size(), before);
}

}  // namespace
