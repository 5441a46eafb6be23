#pragma once
// Keeps every whole log entry (level, file, function, line, texts) made
// while it exists, for tests of what the log hands to its hooks.

#include "Base/PrintLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// Registered as a hook under its own address. The hook may still run once
// after it is removed, so what it touches is shared with it.
class LogEntries {
public:
    typedef std::shared_ptr<Public::Base::LogPrintInfo> Entry;

    LogEntries() : state(std::make_shared<State>())
    {
        std::shared_ptr<State> shared = state;
        Public::Base::setlogprinter(this, [shared](const Entry& info) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->entries.push_back(info);
            shared->changed.notify_all();
        });
    }
    ~LogEntries() { Public::Base::cleanlogprinter(this); }
    LogEntries(const LogEntries&) = delete;
    LogEntries& operator=(const LogEntries&) = delete;

    // Waits until an entry with this message has arrived (fails the test
    // when none comes within a minute); returns every entry seen so far.
    std::vector<Entry> waitFor(const std::string& message)
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        const bool arrived =
            state->changed.wait_for(lock, std::chrono::minutes(1), [&] { return find(message) != nullptr; });
        EXPECT_TRUE(arrived) << "no log entry \"" << message << "\"";
        return state->entries;
    }

    // The first entry with this message once it has arrived; an empty entry
    // when none comes.
    Entry entry(const std::string& message)
    {
        waitFor(message);
        std::lock_guard<std::mutex> guard(state->mutex);
        Entry found = find(message);
        return found ? found : std::make_shared<Public::Base::LogPrintInfo>();
    }

    // Logs a marker and waits for it, so that everything logged before has
    // been handed over; returns the other entries and forgets them all.
    std::vector<Entry> drain()
    {
        const std::string marker = "log entries marker " + std::to_string(++markers);
        Public::Base::printer(Public::Base::LOG_Level_INFO, "marker.cpp", "drain", 1, "%s",
                              {Public::Base::Value(marker)});
        waitFor(marker);
        std::lock_guard<std::mutex> guard(state->mutex);
        std::vector<Entry> entries;
        for (const Entry& entry : state->entries)
            if (entry->message != marker) entries.push_back(entry);
        state->entries.clear();
        return entries;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Entry> entries;
    };

    // Called with the mutex held.
    Entry find(const std::string& message) const
    {
        for (const Entry& entry : state->entries)
            if (entry->message == message) return entry;
        return nullptr;
    }

    std::shared_ptr<State> state;
    int markers = 0;
};

}  // namespace TestSupport
