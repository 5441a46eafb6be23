/*
 * Counts each kind of notification in its own atomic, so a test can read the totals while another
 * thread is still raising notifications.
 */
#pragma once
// Notification counter for body stream tests.

#include "Socket/WriteContenNotify.h"

#include <atomic>

namespace BodyStreamKit {

struct NotifyCounter : public Public::Network::WriteContenNotify {
    std::atomic<int> writes{0};
    std::atomic<int> finishes{0};
    std::atomic<int> readReadies{0};
    void WriteNotify() override { ++writes; }
    void WriteFinishNotify() override { ++finishes; }
    void ReadReady() override { ++readReadies; }
};

}  // namespace BodyStreamKit
