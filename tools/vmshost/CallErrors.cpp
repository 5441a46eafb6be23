/*
 * Collects error messages through a log hook and prints them as causes. The constructor installs
 * the hook, which fills a mutex-guarded state on the log's side; finish() logs a marker, waits for
 * the hook to see it, removes the hook and returns the messages.
 */
#include "CallErrors.h"

#include "Base/PrintLog.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace vmshost {

struct CallErrors::State {
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> messages;
    std::string marker;
    bool markerSeen = false;
};

CallErrors::CallErrors() : state_(std::make_shared<State>())
{
    char marker[64];
    // The state's address keeps the markers of collectors alive at the same time apart.
    std::snprintf(marker, sizeof(marker), "vmshost: end of call %p", static_cast<void*>(state_.get()));
    state_->marker = marker;
    // The hook holds its own reference, so a late run never touches a destroyed object.
    std::shared_ptr<State> state = state_;
    Public::Base::setlogprinter(state_.get(), [state](const std::shared_ptr<Public::Base::LogPrintInfo>& info) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->markerSeen) return;
        // Tested before the level, since the marker is no error entry; whatever follows it is
        // ignored.
        if (info->message == state->marker) {
            state->markerSeen = true;
            state->seen.notify_all();
        } else if (info->level <= Public::Base::LOG_Level_ERROR) {
            state->messages.push_back(info->message);
        }
    });
}

CallErrors::~CallErrors()
{
    if (!finished_) Public::Base::cleanlogprinter(state_.get());
}

std::vector<std::string> CallErrors::finish()
{
    // A second call skips the marker and returns the same messages.
    if (!finished_) {
        // Entries reach the hooks in the order they were made: once this
        // one arrives, every earlier one has.
        loginfo("%s", state_->marker);
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            // On a timeout the messages received so far are returned.
            state_->seen.wait_for(lock, std::chrono::seconds(3), [this] { return state_->markerSeen; });
        }
        Public::Base::cleanlogprinter(state_.get());
        finished_ = true;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
}

void printCauses(std::FILE* out, const std::string& prefix, const std::vector<std::string>& causes,
                 const StorageUrl& url)
{
    if (causes.empty()) {
        std::fprintf(out, "%sthe plug-in logged no error for this call\n", prefix.c_str());
        return;
    }
    // A storage checks its bucket more than once: each text is shown once.
    std::vector<std::string> distinct;
    for (const std::string& cause : causes) {
        if (std::find(distinct.begin(), distinct.end(), cause) == distinct.end()) distinct.push_back(cause);
    }
    // With 11 distinct texts, eight are printed, then "(3 more)".
    const size_t shown = std::min<size_t>(distinct.size(), 8);
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(out, "%scause: %s\n", prefix.c_str(), withoutSecret(distinct[i], url).c_str());
    }
    if (shown < distinct.size()) std::fprintf(out, "%s(%zu more)\n", prefix.c_str(), distinct.size() - shown);
}

}  // namespace vmshost
