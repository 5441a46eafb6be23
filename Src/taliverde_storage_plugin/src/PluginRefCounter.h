#ifndef __TALIVERDE_PLUGINREFCOUNTER_H__
#define __TALIVERDE_PLUGINREFCOUNTER_H__

#include "StoragePluginInterface.h"

#include <atomic>
#include <cstdint>

// Second base of every object handed to the server: the reference count that
// addRef and releaseRef change. T is the most derived class; it is deleted
// through its own (virtual) destructor when the count drops to 0 or below.
template <class T>
class PluginRefCounter {
public:
    PluginRefCounter() : refCount(1) {}
    PluginRefCounter(const PluginRefCounter&) = delete;
    PluginRefCounter& operator=(const PluginRefCounter&) = delete;

    int pAddRef() { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    int pReleaseRef()
    {
        // acq_rel: the deleting thread must see every other holder's writes.
        const int count = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count <= 0) delete static_cast<T*>(this);
        return count;
    }

    int32_t refCountValue() const { return refCount.load(std::memory_order_acquire); }

    // queryInterface for an object that implements Interface under ownId: a
    // reference is added for each id it answers. The pointer handed out is
    // the Interface sub-object, the address the caller casts back from.
    template <class Interface>
    void* pQueryInterface(const nxpl::NX_GUID& requested, const nxpl::NX_GUID& ownId)
    {
        if (requested == ownId || requested == nxpl::IID_PluginInterface) {
            pAddRef();
            Interface* object = static_cast<T*>(this);
            return static_cast<nxpl::PluginInterface*>(object);
        }
        return nullptr;
    }

protected:
    ~PluginRefCounter() = default;

private:
    std::atomic<int32_t> refCount;
};

#endif
