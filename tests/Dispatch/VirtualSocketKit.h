/*
 * Library threads fill mutex-guarded containers here while the test thread polls them.
 * HeldRequests supplies hand-off functions that queue a socket's requests until nextReceive() or
 * nextSend() takes them, and Events supplies callbacks that append what was reported, with
 * accessors that return copies made under the lock. Those functions hold a plain pointer to their
 * recorder, so the recorder has to outlive the calls made through them. MovedClock puts a counter
 * in place of the dispatch clock's source for as long as it lives.
 */
#pragma once
// Shared pieces of the virtual socket tests: a worker, a transport that
// keeps the requests it is handed, recorders of the socket's callbacks, and
// the dispatch clock moved by the test.

#include "Dispatch/DispatchClock.h"
#include "Eventually.h"
#include "Socket/IOWorker.h"
#include "Socket/VirtualSocket.h"
#include "Socket/VirtualSocketManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace VirtualSocketKit {

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

inline std::shared_ptr<IOWorker> makeWorker(uint32_t threads = 2)
{
    return std::make_shared<IOWorker>("dispatch-test", IOWorker::ThreadNum(threads));
}

// Keeps every request the socket hands over, for the test to complete.
struct HeldRequests {
    std::mutex mutex;
    std::deque<std::shared_ptr<VirtualRecvBuffer>> receives;
    std::deque<std::shared_ptr<VirtualSendBuffer>> sends;

    VirtualSocket::RecvHandOff recvHandOff()
    {
        return [this](const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualRecvBuffer>& request) {
            std::lock_guard<std::mutex> guard(mutex);
            receives.push_back(request);
        };
    }
    VirtualSocket::SendHandOff sendHandOff()
    {
        return [this](const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualSendBuffer>& request) {
            std::lock_guard<std::mutex> guard(mutex);
            sends.push_back(request);
        };
    }
    // Takes the oldest queued request off the queue, waiting up to timeoutMs for one to arrive.
    // The result of the wait is not passed on: a null return is the only sign of a timeout, so
    // check it before use.
    std::shared_ptr<VirtualRecvBuffer> nextReceive(int timeoutMs = TestSupport::kHangMs)
    {
        std::shared_ptr<VirtualRecvBuffer> taken;
        // The check and the removal share one lock, so two waiting threads cannot take the same
        // request. The lock is dropped between polls, which lets the hand-off push.
        eventually([&]() {
            std::lock_guard<std::mutex> guard(mutex);
            if (receives.empty()) return false;
            taken = receives.front();
            receives.pop_front();
            return true;
        }, timeoutMs);
        return taken;
    }
    std::shared_ptr<VirtualSendBuffer> nextSend(int timeoutMs = TestSupport::kHangMs)
    {
        std::shared_ptr<VirtualSendBuffer> taken;
        eventually([&]() {
            std::lock_guard<std::mutex> guard(mutex);
            if (sends.empty()) return false;
            taken = sends.front();
            sends.pop_front();
            return true;
        }, timeoutMs);
        return taken;
    }
};

// Counts and keeps what the socket's callbacks report.
struct Events {
    std::mutex mutex;
    std::vector<bool> connects;
    // Shared by connect and disconnect reports in order of arrival, so an index here need not
    // match the same index in connects.
    std::vector<std::string> texts;
    std::atomic<int> disconnects{0};
    std::vector<std::string> received;
    std::vector<int> sentCounts;

    Socket::ConnectedCallback onConnect()
    {
        return [this](const Socket::WeakSocket&, bool ok, const std::string& text) {
            std::lock_guard<std::mutex> guard(mutex);
            connects.push_back(ok);
            texts.push_back(text);
        };
    }
    Socket::DisconnectedCallback onDisconnect()
    {
        return [this](const Socket::WeakSocket&, const std::string& text) {
            std::lock_guard<std::mutex> guard(mutex);
            texts.push_back(text);
            // Raised after the text is stored, so a test that polls the count without the mutex
            // finds the text already in place.
            disconnects++;
        };
    }
    Socket::ReceivedCallback onData()
    {
        return [this](const Socket::WeakSocket&, const SharedBuffer& data) {
            std::lock_guard<std::mutex> guard(mutex);
            // An empty receive still adds an entry, so the number of entries is the number of
            // completed receives. The literal keeps a null address away from the std::string
            // constructor.
            received.push_back(std::string(data.buf() == nullptr ? "" : data.buf(), data.size()));
        };
    }
    Socket::SendedCallback onSent()
    {
        return [this](const Socket::WeakSocket&, const SharedBuffer&, int count) {
            std::lock_guard<std::mutex> guard(mutex);
            sentCounts.push_back(count);
        };
    }
    std::vector<bool> connectResults()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connects;
    }
    std::vector<std::string> receivedTexts()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    std::vector<int> sent()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sentCounts;
    }
};

// The dispatch clock, moved by the test.
struct MovedClock {
    // One value for the whole program: a later MovedClock goes on from where the last one stopped.
    // After advance(100) and advance(250) the clock reads 5000350, also for the next object.
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> value{5000000};
        return value;
    }
    static uint64_t read() { return now().load(); }
    MovedClock() { Public::Network::dispatchClock().set(&MovedClock::read); }
    // Two objects alive at once do not nest: the first one destroyed removes the source for both.
    ~MovedClock() { Public::Network::dispatchClock().set(nullptr); }
    void advance(uint64_t ms) { now().fetch_add(ms); }
};

}  // namespace VirtualSocketKit
