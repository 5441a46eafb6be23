#ifndef __QKBASE_SOCKET_IOWORKER_H__
#define __QKBASE_SOCKET_IOWORKER_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/SafeSharedPtr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace Public {
namespace Network {

class IOWorkerContentTmp;

// A pool of threads, each running an event loop of its own, and one strand.
// Each socket is built on one of the loops (new sockets take them in turn):
// its completions and callbacks run on that loop's thread, one at a time.
// Listeners run on one more loop and thread of their own, made with the
// first listener, so that accepts never wait for a connection's handler.
// Strand work runs one at a time in posting order. The loops and their
// threads live in the content, which every socket also holds: they stop
// only once the worker and the last socket built on it have let go.
//
// The let-go that ends the loops (the destructor or uninit when no socket
// holds them, else the last socket's release) waits for handlers running on
// other threads, and no handler starts after it returns. Called from inside
// a handler of the worker, at any depth, it does not wait for that handler;
// nor, in a ring (two workers each let go from an event of the other), for
// a handler that waits in turn for the caller: it returns, and that thread
// leaves once its handler returns.
class BASE_API IOWorker {
public:
    class BASE_API ThreadNum {
    public:
        explicit ThreadNum(uint32_t num);
        virtual ~ThreadNum();

        uint32_t num;
    };

    class BASE_API IOWorkerContent {
    public:
        virtual ~IOWorkerContent() {}
        // The loop the next object built on the worker runs on.
        virtual asio::io_context* getIOContext() = 0;
    };

    // One unit of strand work.
    class BASE_API StrandObject {
    public:
        virtual ~StrandObject() {}
        virtual void doObject() = 0;
    };

    // Opaque parameter of postEvent; the worker never looks into it.
    class BASE_API EventParam {
    public:
        virtual ~EventParam() {}
    };

    typedef Public::Base::Function<void(const std::shared_ptr<EventParam>&)> EventCallback;

    IOWorker(const std::string& name, const ThreadNum& threadNum);
    virtual ~IOWorker();

    IOWorker(const IOWorker&) = delete;
    IOWorker& operator=(const IOWorker&) = delete;

    // Always success.
    Public::Base::ErrorInfo init();
    // Takes the content out of the worker; always success.
    Public::Base::ErrorInfo uninit();

    // Empty after uninit.
    std::shared_ptr<IOWorkerContent> getIOContext();
    // 0 after uninit.
    uint32_t threadNum();

    // Queues the object on the strand (never runs it inside the call).
    void postStrand(const std::shared_ptr<StrandObject>& object);
    void postStrandFunc(const Public::Base::Function<void()>& function);
    // Queues function(param) beside the strand, on the calling thread's own
    // loop when it is one of the pool's, else on the next loop; false after
    // uninit.
    bool postEvent(const EventCallback& function, const std::shared_ptr<EventParam>& param);

private:
    SafeSharedPtr<IOWorkerContentTmp> content;
};

}  // namespace Network
}  // namespace Public

#endif
