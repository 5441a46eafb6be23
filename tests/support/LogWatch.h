#pragma once
// Collects the log entries (level and message) made while it exists, and
// lets a test wait for one, or act the moment one arrives (on the log's
// console thread, before anything later is logged).

#include "Base/PrintLog.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class LogWatch {
public:
    struct Line {
        Public::Base::LOG_Level level;
        std::string message;
    };

    // onLine, when given, sees every entry as it arrives.
    explicit LogWatch(std::function<void(const Line&)> onLine = nullptr) : state(std::make_shared<State>())
    {
        state->onLine = std::move(onLine);
        std::shared_ptr<State> shared = state;
        Public::Base::setlogprinter(
            this, Public::Base::LogPrinterProc([shared](const std::shared_ptr<Public::Base::LogPrintInfo>& info) {
                const Line line{info->level, info->message};
                if (shared->onLine) shared->onLine(line);
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->lines.push_back(line);
                shared->changed.notify_all();
            }));
    }
    ~LogWatch() { Public::Base::cleanlogprinter(this); }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Every entry so far (waits until the console thread has passed them on).
    std::vector<Line> lines()
    {
        const std::string marker = "log watch marker " + std::to_string(++markers);
        loginfo("%s", marker);
        // The console thread passes entries on in order; a loaded machine
        // may hold it back, only a hang for minutes.
        waitUntil([&](const Line& line) { return line.message == marker; }, std::chrono::minutes(10));
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->lines;
    }

    // Waits until an entry whose message starts with prefix has arrived.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        return waitUntil([&](const Line& line) { return line.message.compare(0, prefix.size(), prefix) == 0; },
                         timeout);
    }

    // Number of entries so far whose message equals text.
    int count(const std::string& text)
    {
        int n = 0;
        for (const Line& line : lines()) n += line.message == text ? 1 : 0;
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Line> lines;
        std::function<void(const Line&)> onLine;
    };

    bool waitUntil(const std::function<bool(const Line&)>& match, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, timeout, [&] {
            for (const Line& line : state->lines) {
                if (match(line)) return true;
            }
            return false;
        });
    }

    std::shared_ptr<State> state;
    int markers = 0;
};

}  // namespace TestSupport
