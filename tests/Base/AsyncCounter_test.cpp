// ctest-labels: threaded
#include "Base/AsyncCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// Records every completion the counter reports.
struct Recorder {
    std::mutex mutex;
    std::vector<ErrorInfo> results;

    AsyncCounter::FinishCallback callback()
    {
        return [this](const ErrorInfo& result) {
            std::lock_guard<std::mutex> guard(mutex);
            results.push_back(result);
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return results.size();
    }
};

}  // namespace

// Each script is a string of calls: 'a' initAdd, 'f' initFinish, 's' runInc
// with success, 'x' runInc with a failure. reportAfter is the index of the
// call after which the one completion must have come (-1: never).
TEST(AsyncCounter, CallSequences)
{
    struct Case {
        const char* script;
        int reportAfter;
        ErrorCode code;
    };
    const Case cases[] = {
        {"f", 0, Error_Code_Success},           // nothing registered: at once
        {"aaafss", -1, Error_Code_Success},     // one result missing
        {"aaafsss", 6, Error_Code_Success},
        {"aaafsxs", 6, Error_Code_Fail},
        {"aaasss", -1, Error_Code_Success},     // registration still open
        {"aaasssf", 6, Error_Code_Success},     // results first, finish reports
        {"aaxssf", 5, Error_Code_Fail},
        {"afsss", 2, Error_Code_Success},       // more results than registered
        {"afsfsxf", 2, Error_Code_Success},     // nothing after the report
        {"ffaf", 0, Error_Code_Success},
        {"aafsaxs", 6, Error_Code_Fail},        // late registration still counts
    };
    for (const Case& c : cases) {
        Recorder recorder;
        AsyncCounter counter(recorder.callback());
        const std::string script = c.script;
        for (size_t i = 0; i < script.size(); ++i) {
            switch (script[i]) {
                case 'a': counter.initAdd(); break;
                case 'f': counter.initFinish(); break;
                case 's': counter.runInc(ErrorInfo(Error_Code_Success)); break;
                case 'x': counter.runInc(ErrorInfo(Error_Code_Timeout, "timed out")); break;
            }
            const size_t expected = c.reportAfter >= 0 && static_cast<int>(i) >= c.reportAfter ? 1 : 0;
            ASSERT_EQ(recorder.count(), expected) << script << " after call " << i;
        }
        if (c.reportAfter < 0) continue;
        const ErrorInfo& result = recorder.results[0];
        EXPECT_EQ(result.errorCode(), c.code) << script;
        // The failing result's own code and text are not passed on.
        EXPECT_EQ(result.errorMessage(), c.code == Error_Code_Success ? "成功" : "失败") << script;
    }
}

TEST(AsyncCounter, EmptyCallbackRecordsCompletion)
{
    AsyncCounter counter{AsyncCounter::FinishCallback()};
    counter.initAdd();
    counter.initFinish();
    counter.runInc(ErrorInfo());
    counter.runInc(ErrorInfo());
    counter.initFinish();
}

TEST(AsyncCounter, DestroyedBeforeCompletionReportsNothing)
{
    Recorder recorder;
    {
        AsyncCounter counter(recorder.callback());
        counter.initAdd();
        counter.initFinish();
    }
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(AsyncCounter, CallbackMayCallBackIntoTheCounter)
{
    int calls = 0;
    AsyncCounter* self = nullptr;
    AsyncCounter counter([&](const ErrorInfo&) {
        ++calls;
        // Runs outside the lock: these must neither deadlock nor report again.
        self->runInc(ErrorInfo(Error_Code_Fail));
        self->initFinish();
    });
    self = &counter;
    counter.initAdd();
    counter.runInc(ErrorInfo());
    counter.initFinish();
    EXPECT_EQ(calls, 1);
}

// 8 threads report 10^4 results each while a ninth closes registration at a
// random moment: exactly one report, and only once every result is in.
TEST(AsyncCounter, ReportsOnceUnderRacingThreads)
{
    const int kThreads = 8;
    const int kPerThread = 10000;
    std::mt19937 rng(118);
    for (int round = 0; round < 6; ++round) {
        const bool withFailure = round % 2 == 1;
        std::atomic<int> entered{0};
        std::atomic<int> reports{0};
        std::atomic<int> enteredAtReport{-1};
        std::atomic<int> codeAtReport{1};

        AsyncCounter counter([&](const ErrorInfo& result) {
            enteredAtReport = entered.load();
            codeAtReport = result.errorCode();
            ++reports;
        });
        for (int i = 0; i < kThreads * kPerThread; ++i) counter.initAdd();

        const int finishAfter = static_cast<int>(rng() % (kThreads * kPerThread + 1));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kPerThread; ++i) {
                    const bool fail = withFailure && t == 3 && i == kPerThread / 2;
                    entered.fetch_add(1);
                    counter.runInc(ErrorInfo(fail ? Error_Code_Param : Error_Code_Success));
                }
            });
        }
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            while (entered.load() < finishAfter) std::this_thread::yield();
            counter.initFinish();
        });
        go = true;
        for (std::thread& thread : threads) thread.join();

        EXPECT_EQ(reports.load(), 1) << "round " << round;
        EXPECT_EQ(enteredAtReport.load(), kThreads * kPerThread) << "round " << round;
        EXPECT_EQ(codeAtReport.load(), withFailure ? Error_Code_Fail : Error_Code_Success) << "round " << round;
    }
}
