#ifndef __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__
#define __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__

// Private: the loops, strand and threads of an IOWorker.

#include "Base/Thread.h"
#include "Socket/IOWorker.h"

#include <asio.hpp>

#include <atomic>
#include <list>
#include <memory>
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

    std::shared_ptr<asio::io_context> context()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ioContext;
    }
    // Stops the loop and lets go of it; its thread leaves once the handler
    // it runs (if any) returns.
    void stop();
};

// One loop per thread: a socket's operations complete on the one thread of
// the loop it was built on, and work started there needs no wake-up of
// another thread. New sockets take the loops in turn.
class IOWorkerContentTmp : public IOWorker::IOWorkerContent {
public:
    IOWorkerContentTmp(const std::string& name, uint32_t threadCount);
    ~IOWorkerContentTmp() override;

    // The next loop in turn.
    asio::io_context* getIOContext() override { return nextLoop().get(); }
    std::shared_ptr<asio::io_context> nextLoop();
    // The loop the calling thread runs when it is one of ours, else the next.
    std::shared_ptr<asio::io_context> ownOrNextLoop();

    std::vector<std::shared_ptr<IOWorkerLoop>> loops;
    std::shared_ptr<asio::io_context::strand> strand;
    std::string name;
    uint32_t threadCount;
    std::list<std::shared_ptr<Public::Base::Thread>> threads;
    // Set once the worker has let go of this content (uninit or its end):
    // sockets built on it read it without a lock to learn their worker is
    // gone, and keep it past the content's own life.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

private:
    std::atomic<uint32_t> turn{0};
};

}  // namespace Network
}  // namespace Public

#endif
