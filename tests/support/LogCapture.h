#pragma once
// Collects the messages of the log entries made while it exists.

#include "Base/PrintLog.h"
#include "Eventually.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// The hook may still run once after it is removed, so what it touches is
// shared with it.
class LogCapture {
public:
    LogCapture() : state(std::make_shared<State>())
    {
        std::shared_ptr<State> shared = state;
        Public::Base::setlogprinter(
            this, Public::Base::LogPrinterProc([shared](const std::shared_ptr<Public::Base::LogPrintInfo>& info) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->lines.push_back(info->message);
                shared->changed.notify_all();
            }));
    }
    ~LogCapture() { Public::Base::cleanlogprinter(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message so far (waits until the console thread has seen them).
    std::vector<std::string> flush()
    {
        const std::string marker = "log capture marker " + std::to_string(++markers);
        loginfo("%s", marker);
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&] {
            for (const std::string& line : state->lines) {
                if (line == marker) return true;
            }
            return false;
        });
        return state->lines;
    }

    // True when some message so far holds text.
    bool contains(const std::string& text)
    {
        for (const std::string& line : flush()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Number of messages equal to text.
    int count(const std::string& text)
    {
        int n = 0;
        for (const std::string& line : flush()) {
            if (line == text) ++n;
        }
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state;
    int markers = 0;
};

}  // namespace TestSupport
