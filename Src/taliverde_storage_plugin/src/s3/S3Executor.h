#ifndef __TALIVERDE_S3EXECUTOR_H__
#define __TALIVERDE_S3EXECUTOR_H__

#include <functional>
#include <memory>

// A few worker threads, started as work arrives, that run the async
// requests of one S3 client and their callbacks.
//
// The queue and the threads live in a shared record that every worker holds,
// so work still pending keeps them alive after the executor object is gone.
// shutdown() hands each task not yet started to a worker with cancelled =
// true, then joins the workers. Called on one of its own workers (a client
// released from its own callback) it cannot join them, since a thread cannot
// join itself and the others may wait for that very callback: a reaper thread
// of the plug-in joins them once they end, and unloading the plug-in waits
// for the reaper, so no worker runs on in unmapped code.
class S3Executor {
public:
    typedef std::function<void(bool cancelled)> Task;

    explicit S3Executor(int maxThreads);
    ~S3Executor();  // shutdown()

    S3Executor(const S3Executor&) = delete;
    S3Executor& operator=(const S3Executor&) = delete;

    // Queues a task. After shutdown the task runs at once on the caller's
    // thread with cancelled = true.
    void post(Task task);

    void shutdown();

    // True on one of this executor's workers.
    bool onWorkerThread() const;

    // Waits until the workers of executors shut down from their own threads
    // have ended and been joined.
    static void joinReleasedWorkers();

private:
    struct S3ExecutorInternal;
    // Needs the executor's lock.
    static void startWorker(const std::shared_ptr<S3ExecutorInternal>& state);

    std::shared_ptr<S3ExecutorInternal> internal;
};

#endif
