/*
 * Reads the sweep's atomic counters and the size of the connection table out of a server's
 * internal state, and halts the sweep by detaching its timer. The counters need no lock; the table
 * is counted under the server's mutex.
 */
#include "HTTP/HTTPServerSeam.h"

#include "HTTP/HTTPServerInternal.h"

#include "Base/Timer.h"

namespace Public {
namespace Network {
namespace HTTPServerSeam {

uint64_t sweepPasses(const HTTPServer& server)
{
    return HTTPServer::ServerInternal::of(server).sweepPasses.load(std::memory_order_acquire);
}

uint64_t sweepPassesBegun(const HTTPServer& server)
{
    return HTTPServer::ServerInternal::of(server).sweepPassesBegun.load(std::memory_order_acquire);
}

size_t connectionCount(const HTTPServer& server)
{
    HTTPServer::ServerInternal& state = HTTPServer::ServerInternal::of(server);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.sessions.size();
}

void stopSweep(HTTPServer& server)
{
    HTTPServer::ServerInternal& state = HTTPServer::ServerInternal::of(server);
    std::shared_ptr<Public::Base::Timer> timer;
    {
        std::lock_guard<std::mutex> guard(state.timerMutex);
        timer.swap(state.timer);
    }
    // Waited for outside timerMutex, so nobody needing that lock is held up while a pass ends. A
    // second call finds no timer and returns at once.
    if (timer) timer->stopAndWait();
}

}  // namespace HTTPServerSeam
}  // namespace Network
}  // namespace Public
