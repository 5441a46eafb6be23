#ifndef __QKBASE_SAFESHAREDPTR_H__
#define __QKBASE_SAFESHAREDPTR_H__

#include <memory>
#include <mutex>

#include "Base/SpinLock.h"

// A shared pointer guarded by its own lock, for objects that several threads
// read and replace. The lock is held only while the pointer itself is copied
// or swapped, so it is a spin lock; an object that loses its last reference
// here is destroyed after the lock is released, so its destructor may touch
// this holder again.
template <typename T>
class SafeSharedPtr {
public:
    SafeSharedPtr() {}

    SafeSharedPtr(const std::shared_ptr<T>& ptr) : ptr_(ptr) {}

    // The source is locked, then (after it is unlocked) the target: never both
    // at once, so two holders copied into each other cannot deadlock.
    SafeSharedPtr(const SafeSharedPtr& other) : ptr_(other.getPtr()) {}

    SafeSharedPtr& operator=(const SafeSharedPtr& other) {
        if (this != &other) {
            setPtr(other.getPtr());
        }
        return *this;
    }

    SafeSharedPtr& operator=(const std::shared_ptr<T>& ptr) {
        setPtr(ptr);
        return *this;
    }

    // No lock: nobody else may use a holder that is being destroyed.
    virtual ~SafeSharedPtr() {}

    std::shared_ptr<T> getPtr() const {
        std::lock_guard<Public::Base::SpinLock> guard(lock_);
        return ptr_;
    }

    void setPtr(const std::shared_ptr<T>& ptr) {
        std::shared_ptr<T> previous = ptr;
        {
            std::lock_guard<Public::Base::SpinLock> guard(lock_);
            ptr_.swap(previous);
        }
        // previous goes out of scope here, outside the lock.
    }

    explicit operator bool() const { return getPtr() != nullptr; }

private:
    std::shared_ptr<T> ptr_;
    mutable Public::Base::SpinLock lock_;
};

#endif
