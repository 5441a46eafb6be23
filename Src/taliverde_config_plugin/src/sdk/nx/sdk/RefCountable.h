#ifndef __NX_SDK_REFCOUNTABLE_H__
#define __NX_SDK_REFCOUNTABLE_H__

// Reference counting and interface queries for every object that crosses the
// plug-in boundary. Objects start with one reference and delete themselves
// when the last one is released. Interface ids are compared by their text,
// so a query works between separately built binaries.

#include <atomic>
#include <cstring>
#include <utility>

namespace nx {
namespace sdk {

struct InterfaceId {
    const char* name;

    bool operator==(const InterfaceId& other) const { return std::strcmp(name, other.name) == 0; }
};

class IRefCountable {
public:
    using Base = void;
    static const InterfaceId* interfaceId()
    {
        static const InterfaceId id{"nx::sdk::IRefCountable"};
        return &id;
    }

    virtual ~IRefCountable() = default;

    // A new reference to this object seen as the interface with that id, or
    // null when the object does not implement it.
    virtual IRefCountable* queryInterface(const InterfaceId* id) = 0;
    // Both answer the count after the change.
    virtual int addRef() const = 0;
    virtual int releaseRef() const = 0;
};

// Declares the id and the parent of an interface.
#define NX_SDK_INTERFACE(Name, Parent, IdText)                  \
    using Base = Parent;                                        \
    static const ::nx::sdk::InterfaceId* interfaceId()          \
    {                                                           \
        static const ::nx::sdk::InterfaceId id{IdText};         \
        return &id;                                             \
    }

namespace detail {

// Walks the interface chain of I up to IRefCountable.
template <class I>
struct InterfaceChain {
    template <class Object>
    static IRefCountable* find(Object* object, const InterfaceId* id)
    {
        if (*I::interfaceId() == *id) return static_cast<I*>(object);
        return InterfaceChain<typename I::Base>::find(object, id);
    }
};

template <>
struct InterfaceChain<void> {
    template <class Object>
    static IRefCountable* find(Object*, const InterfaceId*) { return nullptr; }
};

}  // namespace detail

// Implements the counting and the queries of interface I (and its parents).
template <class I>
class RefCountable : public I {
public:
    RefCountable() = default;
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    IRefCountable* queryInterface(const InterfaceId* id) override
    {
        if (id == nullptr) return nullptr;
        IRefCountable* found = detail::InterfaceChain<I>::find(this, id);
        if (found != nullptr) found->addRef();
        return found;
    }

    int addRef() const override { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    int releaseRef() const override
    {
        const int left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    int refCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int> m_refCount{1};
};

// Holds one reference; releases it when it goes.
template <class T>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    // Adopts the reference the caller holds.
    explicit Ptr(T* object) : m_object(object) {}
    Ptr(const Ptr& other) : m_object(other.m_object) { if (m_object) m_object->addRef(); }
    Ptr(Ptr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U>
    Ptr(const Ptr<U>& other) : m_object(other.get()) { if (m_object) m_object->addRef(); }
    ~Ptr() { reset(); }

    Ptr& operator=(Ptr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    void reset()
    {
        if (m_object) m_object->releaseRef();
        m_object = nullptr;
    }

    // Hands the reference to the caller.
    T* releasePtr()
    {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

template <class T, class... Args>
Ptr<T> makePtr(Args&&... args)
{
    return Ptr<T>(new T(std::forward<Args>(args)...));
}

// Adopts a reference the caller already owns.
template <class T>
Ptr<T> toPtr(T* object) { return Ptr<T>(object); }

// Takes a new reference.
template <class T>
Ptr<T> shareToPtr(T* object)
{
    if (object) object->addRef();
    return Ptr<T>(object);
}

template <class I, class T>
Ptr<I> queryInterfacePtr(T* object)
{
    if (object == nullptr) return Ptr<I>();
    IRefCountable* found = const_cast<IRefCountable*>(static_cast<const IRefCountable*>(object))
        ->queryInterface(I::interfaceId());
    return Ptr<I>(static_cast<I*>(found));
}

template <class I, class T>
Ptr<I> queryInterfacePtr(const Ptr<T>& object) { return queryInterfacePtr<I>(object.get()); }

}  // namespace sdk
}  // namespace nx

#endif
