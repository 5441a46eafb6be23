#include "Socket/IOWorker.h"

#include "Socket/CallbackScope.h"
#include "IOWorkerContentTmp.h"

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

// The loop the calling thread runs, if it is a pool thread.
thread_local const IOWorkerLoop* tRunningLoop = nullptr;

// Runs the loop until it is quit, inside the content's running guard. The
// work guard keeps run() from running out of work, and stop() ends it at
// once; a loop stopped by anyone else is restarted. run() reads no clock per
// handler, as a run in time slices would.
void runLoop(const std::shared_ptr<IOWorkerLoop>& loop, const std::shared_ptr<ThreadUsed>& running)
{
    std::shared_ptr<Thread> self;
    {
        // Refused when the content's end came first: the loop never runs.
        CallbackScope inside(*running);
        if (inside.entered()) {
            tRunningLoop = loop.get();
            while (!loop->quit.load()) {
                std::shared_ptr<asio::io_context> context = loop->context();
                if (!context) break;
                context->run();
                if (context->stopped() && !loop->quit.load()) context->restart();
            }
            tRunningLoop = nullptr;
        }
        // Marked before the guard is left: an end whose wait returned finds
        // the run of every thread it waited for ended, and joins it.
        self = loop->endRun();
    }
    // A thread object let go on its own thread does not wait for it.
    self.reset();
}

// Tells the sockets built on the content that their worker is gone, then
// lets go of it.
void letGo(SafeSharedPtr<IOWorkerContentTmp>& content)
{
    std::shared_ptr<IOWorkerContentTmp> current = content.getPtr();
    if (current) current->released->store(true);
    content.setPtr(std::shared_ptr<IOWorkerContentTmp>());
}

}  // namespace

// Hint 1: one thread runs the loop, so work started on it stays in that
// thread's own queue.
IOWorkerLoop::IOWorkerLoop() : ioContext(std::make_shared<asio::io_context>(1))
{
    work = std::make_shared<WorkGuard>(asio::make_work_guard(*ioContext));
    // The loop's descriptors and socket services are made now, not by the
    // first socket on it, which may meet a process out of descriptors.
    asio::ip::tcp::socket tcp(*ioContext);
    asio::ip::tcp::acceptor acceptor(*ioContext);
    asio::ip::udp::socket udp(*ioContext);
}

void IOWorkerLoop::stop()
{
    quit.store(true);
    std::shared_ptr<asio::io_context> context;
    {
        std::lock_guard<std::mutex> guard(mutex);
        context.swap(ioContext);
    }
    if (context) context->stop();
    work.reset();
}

std::shared_ptr<Thread> IOWorkerLoop::endRun()
{
    std::lock_guard<std::mutex> guard(mutex);
    runEnded = true;
    std::shared_ptr<Thread> own;
    if (handedOver) own.swap(thread);
    return own;
}

std::shared_ptr<Thread> IOWorkerLoop::joinOrHandOver()
{
    std::lock_guard<std::mutex> guard(mutex);
    std::shared_ptr<Thread> ended;
    if (runEnded) {
        ended.swap(thread);
    } else {
        handedOver = true;
    }
    return ended;
}

IOWorkerContentTmp::IOWorkerContentTmp(const std::string& workerName, uint32_t count)
    : name(workerName), threadCount(count)
{
    // Without threads one loop still takes the work, and runs none of it.
    const uint32_t loopCount = count == 0 ? 1 : count;
    for (uint32_t i = 0; i < loopCount; ++i) loops.push_back(std::make_shared<IOWorkerLoop>());
    strand = std::make_shared<asio::io_context::strand>(*loops.front()->ioContext);
    for (uint32_t i = 0; i < threadCount; ++i) startThread(loops[i]);
}

void IOWorkerContentTmp::startThread(const std::shared_ptr<IOWorkerLoop>& loop)
{
    std::shared_ptr<ThreadUsed> guard = running;
    std::shared_ptr<Thread> thread = ThreadEx::creatThreadEx(
        "IOServerRun", [loop, guard](Thread*, void*) { runLoop(loop, guard); }, nullptr);
    // The loop holds its thread until the run ends; a thread that did not
    // start never ends a run.
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->thread = thread;
    }
    if (!thread->createThread()) {
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->thread.reset();
    }
}

std::shared_ptr<asio::io_context> IOWorkerContentTmp::listenerLoop()
{
    if (threadCount == 0) return loops.front()->context();
    std::lock_guard<std::mutex> guard(listenerMutex);
    if (!listener) {
        listener = std::make_shared<IOWorkerLoop>();
        startThread(listener);
    }
    return listener->context();
}

IOWorkerContentTmp::~IOWorkerContentTmp()
{
    // The strand goes before the last reference to its loop.
    strand.reset();
    // The end finds every loop here, the listeners' one too.
    if (listener) loops.push_back(listener);
    for (const std::shared_ptr<IOWorkerLoop>& loop : loops) loop->stop();
    // Waits for the loop threads, but not for the calling one nor for those
    // that wait in turn for it (a worker let go from an event of another
    // that is let go from one of this worker's events): these leave once the
    // handler they run returns, holding what they still touch.
    running->quit();
    running->waitAllOtherCallbackThreadUsedEnd();
    std::vector<std::shared_ptr<Thread>> ended;
    for (const std::shared_ptr<IOWorkerLoop>& loop : loops) {
        std::shared_ptr<Thread> thread = loop->joinOrHandOver();
        if (thread) ended.push_back(thread);
    }
    ended.clear();
}

std::shared_ptr<asio::io_context> IOWorkerContentTmp::nextLoop()
{
    const uint32_t index = turn.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(loops.size());
    return loops[index]->context();
}

std::shared_ptr<asio::io_context> IOWorkerContentTmp::ownOrNextLoop()
{
    for (const std::shared_ptr<IOWorkerLoop>& loop : loops) {
        if (loop.get() == tRunningLoop) return loop->context();
    }
    return nextLoop();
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
    letGo(content);
}

ErrorInfo IOWorker::init()
{
    return ErrorInfo();
}

ErrorInfo IOWorker::uninit()
{
    letGo(content);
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
    std::shared_ptr<asio::io_context> loop = current->ownOrNextLoop();
    if (loop) asio::post(*loop, [event]() { IOWorkerEventRunParam::doEventParam(event); });
    return true;
}

}  // namespace Network
}  // namespace Public
