#pragma once
// Holds the console log thread inside a hook on one entry until the test
// opens it, so that a test can queue entries and change the hooks while an
// entry is being handed over. Its key is the lowest there is: it runs before
// every other hook of that entry.

#include "Base/PrintLog.h"
#include "Eventually.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "Gate.h"

namespace TestSupport {

class ConsoleHold {
public:
    explicit ConsoleHold(const std::string& message = "hold") : message(message), state(std::make_shared<State>())
    {
        std::shared_ptr<State> shared = state;
        Public::Base::setlogprinter(key(), [shared, message](const std::shared_ptr<Public::Base::LogPrintInfo>& info) {
            if (info->message != message || shared->wasHeld.exchange(true)) return;
            shared->held.set_value();
            shared->gate.wait();
        });
    }
    ~ConsoleHold()
    {
        open();
        Public::Base::cleanlogprinter(key());
    }
    ConsoleHold(const ConsoleHold&) = delete;
    ConsoleHold& operator=(const ConsoleHold&) = delete;

    // Logs the entry and waits until the console thread is held on it; false
    // when it never is. Once only.
    bool hold()
    {
        Public::Base::printer(Public::Base::LOG_Level_INFO, "hold.cpp", "hold", 1, "%s",
                              {Public::Base::Value(message)});
        return heldOnce.wait_for(std::chrono::milliseconds(TestSupport::kHangMs)) == std::future_status::ready;
    }

    void open() { state->gate.release(); }

private:
    static void* key() { return reinterpret_cast<void*>(uintptr_t{1}); }

    // Shared with the hook, which may run once more after it is removed.
    struct State {
        std::atomic<bool> wasHeld{false};
        std::promise<void> held;
        Gate gate;
    };

    const std::string message;
    std::shared_ptr<State> state;
    std::future<void> heldOnce{state->held.get_future()};
};

}  // namespace TestSupport
