#ifndef __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__
#define __QKBASE_SOCKET_IOWORKERCONTENTTMP_H__

// Private: the loop, strand and threads of an IOWorker.

#include "Base/Thread.h"
#include "Socket/IOWorker.h"

#include <asio.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// What each pool thread holds for itself, so a thread whose content was
// released on that very thread never touches freed memory.
struct IOWorkerLoop {
    std::shared_ptr<asio::io_context> ioContext;
    std::mutex mutex;
    std::atomic<bool> quit{false};

    std::shared_ptr<asio::io_context> context()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ioContext;
    }
};

class IOWorkerContentTmp : public IOWorker::IOWorkerContent {
public:
    IOWorkerContentTmp(const std::string& name, uint32_t threadCount);
    ~IOWorkerContentTmp() override;

    asio::io_context* getIOContext() override { return ioContext.get(); }

    typedef asio::executor_work_guard<asio::io_context::executor_type> WorkGuard;

    std::shared_ptr<WorkGuard> work;
    std::shared_ptr<asio::io_context> ioContext;
    std::shared_ptr<asio::io_context::strand> strand;
    std::string name;
    uint32_t threadCount;
    std::list<std::shared_ptr<Public::Base::Thread>> threads;
    std::shared_ptr<IOWorkerLoop> loop;
};

}  // namespace Network
}  // namespace Public

#endif
