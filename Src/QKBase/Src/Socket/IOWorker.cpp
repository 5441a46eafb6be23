#include "Socket/IOWorker.h"

#include "IOWorkerContentTmp.h"

#include <chrono>

namespace Public {
namespace Network {

using Public::Base::ErrorInfo;
using Public::Base::Function;
using Public::Base::Thread;
using Public::Base::ThreadEx;

namespace {

// A Function<void()> as a unit of strand work.
class StrandObjectFunc : public IOWorker::StrandObject {
public:
    explicit StrandObjectFunc(const Function<void()>& f) : function(f) {}
    void doObject() override
    {
        Function<void()> copy = function;
        if (!copy.empty()) copy();
    }

private:
    Function<void()> function;
};

struct IOWorkerEventRunParam {
    IOWorker::EventCallback function;
    SafeSharedPtr<IOWorker::EventParam> param;

    static void doEventParam(const std::shared_ptr<IOWorkerEventRunParam>& event)
    {
        if (!event) return;
        std::shared_ptr<IOWorker::EventParam> param = event->param.getPtr();
        IOWorker::EventCallback function = event->function;
        function(param);
    }
};

// Runs the loop in 100 ms slices until the loop is quit.
void runLoop(const std::shared_ptr<IOWorkerLoop>& loop)
{
    while (!loop->quit.load()) {
        std::shared_ptr<asio::io_context> context = loop->context();
        if (!context) break;
        context->run_for(std::chrono::milliseconds(100));
        if (context->stopped() && !loop->quit.load()) context->restart();
    }
}

}  // namespace

IOWorkerContentTmp::IOWorkerContentTmp(const std::string& workerName, uint32_t count)
    : name(workerName), threadCount(count), loop(std::make_shared<IOWorkerLoop>())
{
    ioContext = std::make_shared<asio::io_context>();
    work = std::make_shared<WorkGuard>(asio::make_work_guard(*ioContext));
    strand = std::make_shared<asio::io_context::strand>(*ioContext);
    loop->ioContext = ioContext;
    for (uint32_t i = 0; i < threadCount; ++i) {
        std::shared_ptr<IOWorkerLoop> own = loop;
        std::shared_ptr<Thread> thread = ThreadEx::creatThreadEx(
            "IOServerRun", [own](Thread*, void*) { runLoop(own); }, nullptr);
        thread->createThread();
        threads.push_back(thread);
    }
}

IOWorkerContentTmp::~IOWorkerContentTmp()
{
    loop->quit.store(true);
    ioContext->stop();
    {
        std::lock_guard<std::mutex> guard(loop->mutex);
        loop->ioContext.reset();
    }
    // The guard and strand go before the last loop reference.
    work.reset();
    strand.reset();
    ioContext.reset();
    // Waits for every thread but the calling one.
    threads.clear();
}

IOWorker::ThreadNum::ThreadNum(uint32_t count) : num(count) {}
IOWorker::ThreadNum::~ThreadNum() {}

IOWorker::IOWorker(const std::string& name, const ThreadNum& threadNum)
{
    content = std::make_shared<IOWorkerContentTmp>(name, threadNum.num);
}

IOWorker::~IOWorker()
{
    // As uninit, without building a result: the last socket may release the
    // worker on a pool thread while the process is already exiting.
    content.setPtr(std::shared_ptr<IOWorkerContentTmp>());
}

ErrorInfo IOWorker::init()
{
    return ErrorInfo();
}

ErrorInfo IOWorker::uninit()
{
    content.setPtr(std::shared_ptr<IOWorkerContentTmp>());
    return ErrorInfo();
}

std::shared_ptr<IOWorker::IOWorkerContent> IOWorker::getIOContext()
{
    return content.getPtr();
}

uint32_t IOWorker::threadNum()
{
    std::shared_ptr<IOWorkerContentTmp> current = content.getPtr();
    return current ? current->threadCount : 0;
}

void IOWorker::postStrand(const std::shared_ptr<StrandObject>& object)
{
    std::shared_ptr<IOWorkerContentTmp> current = content.getPtr();
    if (!current) return;
    std::shared_ptr<StrandObject> held = object;
    asio::post(*current->strand, [held]() {
        if (held) held->doObject();
    });
}

void IOWorker::postStrandFunc(const Function<void()>& function)
{
    postStrand(std::make_shared<StrandObjectFunc>(function));
}

bool IOWorker::postEvent(const EventCallback& function, const std::shared_ptr<EventParam>& param)
{
    std::shared_ptr<IOWorkerContentTmp> current = content.getPtr();
    if (!current) return false;
    std::shared_ptr<IOWorkerEventRunParam> event = std::make_shared<IOWorkerEventRunParam>();
    event->function = function;
    event->param = param;
    asio::post(*current->ioContext, [event]() { IOWorkerEventRunParam::doEventParam(event); });
    return true;
}

}  // namespace Network
}  // namespace Public
