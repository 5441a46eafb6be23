#pragma once
// Helpers for tests of threads and of output written by background threads:
// the kernel's count of this process's threads, and capturing a standard
// stream (stdout, stderr) into a pipe.

#include "Eventually.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace TestSupport {

// Number of threads of this process, as /proc/self/task lists them.
inline int taskCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// A detached thread leaves the task list a moment after it has signalled its
// end; polls until the count is `expected` or the time is up. Returns the
// last count seen.
inline int waitTaskCount(int expected, int timeoutMs = kHangMs)
{
    int count = -1;
    eventually([&] { return (count = taskCount()) == expected; }, timeoutMs, 5);
    return count;
}

// Thread count of the process at rest: the main thread plus any helper a
// sanitizer runtime starts on the first thread creation. Computed on the
// first call, which must come while no other thread runs (a static
// initialiser of the test program is a good place).
inline int restingTaskCount()
{
    static const int count = [] {
        std::thread([] {}).join();
        return waitTaskCount(1, 200);
    }();
    return count;
}

// Waits until every thread but the resting ones has left; returns the count.
inline int waitUntilResting(int timeoutMs = kHangMs)
{
    return waitTaskCount(restingTaskCount(), timeoutMs);
}

// True while a thread with this kernel id belongs to this process.
inline bool taskExists(unsigned int tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Redirects a standard stream (fd 1 or 2) into a pipe until finish().
// Keep captured output small: the pipe holds only 64 KiB and nothing reads
// it before finish(). Use toDevNull for large output.
class StdStreamCapture {
public:
    explicit StdStreamCapture(FILE* stream, bool toDevNull = false)
        : stream_(stream), fd_(fileno(stream))
    {
        fflush(stream_);
        saved_ = dup(fd_);
        if (toDevNull) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, fd_);
            close(null);
        } else if (pipe(pipe_) == 0) {
            dup2(pipe_[1], fd_);
            close(pipe_[1]);
            pipe_[1] = -1;
        }
    }
    ~StdStreamCapture() { finish(); }
    StdStreamCapture(const StdStreamCapture&) = delete;
    StdStreamCapture& operator=(const StdStreamCapture&) = delete;

    // Restores the stream and returns everything written to it meanwhile.
    std::string finish()
    {
        if (saved_ < 0) return output_;
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        if (pipe_[0] >= 0) {
            char chunk[4096];
            ssize_t got;
            while ((got = read(pipe_[0], chunk, sizeof(chunk))) > 0) output_.append(chunk, static_cast<size_t>(got));
            close(pipe_[0]);
            pipe_[0] = -1;
        }
        return output_;
    }

private:
    FILE* stream_;
    int fd_;
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string output_;
};

}  // namespace TestSupport
