#pragma once
// Waiting for a state another thread brings about, instead of for a time.

#include <chrono>
#include <thread>

namespace TestSupport {

// A bound on a wait for a state that only a hang reaches, whatever the
// machine's load: a state that must come may come late, never not at all.
constexpr int kHangMs = 120000;

// Polls predicate every pollMs until it holds (true) or timeoutMs have
// passed (false).
template <typename Predicate>
bool eventually(Predicate predicate, int timeoutMs = kHangMs, int pollMs = 2)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

}  // namespace TestSupport
