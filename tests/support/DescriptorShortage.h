#pragma once
// Leaves the process short of file descriptors: the soft limit on open
// descriptors lowered to the lowest free number (plus some room), so no
// further descriptor can be made until the limit is put back.

#include <sys/resource.h>
#include <unistd.h>

namespace TestSupport {

class DescriptorShortage {
public:
    // room: how many descriptors may still be made.
    explicit DescriptorShortage(int room = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        // The lowest free descriptor number: no new descriptor below the limit.
        const int lowest = ::dup(0);
        ::close(lowest);
        tight.rlim_cur = static_cast<rlim_t>(lowest + room);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    // Also on a failed assertion: the tests after this one need descriptors.
    ~DescriptorShortage() { restore(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    bool lowered() const { return lowered_; }
    // Puts the saved limit back; false when that failed.
    bool restore()
    {
        if (!lowered_) return true;
        lowered_ = false;
        return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    }

private:
    rlimit saved_;
    bool lowered_ = false;
};

}  // namespace TestSupport
