#pragma once
// Shared by the name-resolution tests: a clock only tests move, and the
// outcome of one conversion.

#include "Base/Thread.h"
#include "Base/Time.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/NetAddrToEndpoint.h"

#include <atomic>
#include <mutex>
#include <string>

namespace NameResolutionKit {

using namespace Public::Network;
using Public::Base::ErrorInfo;
using Public::Base::Thread;
using Endpoint = asio::ip::tcp::endpoint;

// Stands still until the test moves it, so that a stop of the process
// ages no cache entry and times out no lookup.
inline std::atomic<uint64_t> clockOffset{0};
inline uint64_t movedClock()
{
    static const uint64_t start = Public::Base::Time::getCurrentMilliSecond();
    return start + clockOffset.load();
}

// One conversion's outcome.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    std::atomic<uint32_t> thread{0};
    std::atomic<uint64_t> at{0};
    std::mutex mutex;
    std::string address;
    unsigned short port = 0;

    TmpNetAddrToEndpointObj<Endpoint>::Callback callback()
    {
        return [this](const ErrorInfo& err, const Endpoint& ep) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                address = ep.address().to_string();
                port = ep.port();
            }
            ok = !err;
            thread = Thread::getCurrentThreadID();
            at = movedClock();
            calls++;
        };
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return address + "#" + std::to_string(port);
    }
};

inline void conver(const std::shared_ptr<IOWorker>& worker, const std::string& host, int port, Outcome& outcome)
{
    NetAddrToEndpoint::instance()->conver<Endpoint>(worker, nullptr, NetAddr(host, port), outcome.callback(), 10000);
}

}  // namespace NameResolutionKit
