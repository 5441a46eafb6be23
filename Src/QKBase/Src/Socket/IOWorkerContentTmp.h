#ifndef __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__
#define __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__

// Private: the loops, strand and threads of an IOWorker.

#include "Base/Thread.h"
#include "Socket/IOWorker.h"
#include "Socket/ThreadUsed.h"

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Public {
namespace Network {

// One event loop and what its thread holds for itself, so a thread whose
// content was released on that very thread never touches freed memory.
struct IOWorkerLoop {
    typedef asio::executor_work_guard<asio::io_context::executor_type> WorkGuard;

    IOWorkerLoop();

    std::shared_ptr<asio::io_context> ioContext;
    std::shared_ptr<WorkGuard> work;
    std::mutex mutex;
    std::atomic<bool> quit{false};
    // The thread running the loop, under mutex. The content's end joins it
    // once its run has ended, or else hands it over: the thread then lets go
    // of its own object when its run ends (a thread the end does not wait
    // for, as it waits in turn for the end's caller).
    std::shared_ptr<Public::Base::Thread> thread;
    bool runEnded = false;
    bool handedOver = false;

    std::shared_ptr<asio::io_context> context()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ioContext;
    }
    // Stops the loop and lets go of it; its thread leaves once the handler
    // it runs (if any) returns.
    void stop();
    // Called by the loop's thread as its run ends: its own thread object
    // when it was handed over, else empty.
    std::shared_ptr<Public::Base::Thread> endRun();
    // Called by the content's end once it waited: the thread object to
    // join when the run has ended, else empty (handed over).
    std::shared_ptr<Public::Base::Thread> joinOrHandOver();
};

// One loop per thread: a socket's operations complete on the one thread of
// the loop it was built on, and work started there needs no wake-up of
// another thread. New sockets take the loops in turn. Listeners run on a
// loop of their own, made with the first, which takes no connections: a
// handler busy on a connection's loop never holds up the accepts.
class IOWorkerContentTmp : public IOWorker::IOWorkerContent {
public:
    IOWorkerContentTmp(const std::string& name, uint32_t threadCount);
    ~IOWorkerContentTmp() override;

    // The next loop in turn.
    asio::io_context* getIOContext() override { return nextLoop().get(); }
    std::shared_ptr<asio::io_context> nextLoop();
    // The loop the calling thread runs when it is one of ours, else the next.
    std::shared_ptr<asio::io_context> ownOrNextLoop();
    // The listeners' loop (without threads, the first loop, which runs
    // nothing).
    std::shared_ptr<asio::io_context> listenerLoop();

    std::vector<std::shared_ptr<IOWorkerLoop>> loops;
    std::shared_ptr<asio::io_context::strand> strand;
    std::string name;
    uint32_t threadCount;
    // The loop threads are inside this guard while they run their loops, so
    // that the end's wait for them knows a ring of waits: a worker let go
    // from an event of another that is let go from one of its own.
    std::shared_ptr<ThreadUsed> running = std::make_shared<ThreadUsed>();
    // Set once the worker has let go of this content (uninit or its end):
    // sockets built on it read it without a lock to learn their worker is
    // gone, and keep it past the content's own life.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

private:
    // Starts the thread that runs loop.
    void startThread(const std::shared_ptr<IOWorkerLoop>& loop);

    std::atomic<uint32_t> turn{0};
    std::mutex listenerMutex;
    // Made by the first listenerLoop(), under listenerMutex.
    std::shared_ptr<IOWorkerLoop> listener;
};

}  // namespace Network
}  // namespace Public

#endif
