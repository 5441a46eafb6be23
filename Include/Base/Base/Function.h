#ifndef __QKBASE_FUNCTION_H__
#define __QKBASE_FUNCTION_H__

#include "Base/Defs.h"
#include "Base/SafeSharedPtr.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Public {
namespace Base {

// The callable is held through a SafeSharedPtr: copies of a callback share
// one callable object, a call copies the pointer under the holder's mutex and
// runs without any lock, and a replaced callable dies only once the calls
// that were already running on it have returned.
template <typename R, typename... Args>
class _FunctionImpl {
public:
    struct FUNCTION_OBJECT {
        virtual ~FUNCTION_OBJECT() {}
        virtual bool empty() const = 0;
        virtual R invoke(Args... args) = 0;
        // Both objects must be of the same kind.
        virtual int compare(const FUNCTION_OBJECT* other) const = 0;
    };

    struct FUNCTION_POINTER : public FUNCTION_OBJECT {
        typedef R (*Pointer)(Args...);

        explicit FUNCTION_POINTER(Pointer p) : pointer(p) {}

        bool empty() const override { return pointer == nullptr; }

        R invoke(Args... args) override {
            if (pointer == nullptr) {
                return R();
            }
            return pointer(std::forward<Args>(args)...);
        }

        int compare(const FUNCTION_OBJECT* other) const override {
            const FUNCTION_POINTER* that = static_cast<const FUNCTION_POINTER*>(other);
            const uintptr_t mine = reinterpret_cast<uintptr_t>(pointer);
            const uintptr_t theirs = reinterpret_cast<uintptr_t>(that->pointer);
            if (mine == theirs) {
                return 0;
            }
            return mine < theirs ? -1 : 1;
        }

        Pointer pointer;
    };

    // MemberPointer is R (T::*)(Args...) or its const-qualified form.
    template <typename T, typename MemberPointer = R (T::*)(Args...)>
    struct FUNCTION_MEMBER : public FUNCTION_OBJECT {
        FUNCTION_MEMBER(MemberPointer f, T* obj) : member(f), object(obj) {}
        FUNCTION_MEMBER(MemberPointer f, const std::weak_ptr<T>& obj) : member(f), object(nullptr), weakObject(obj) {}
        FUNCTION_MEMBER(MemberPointer f, const SafeSharedPtr<T>& obj)
            : member(f), object(nullptr), strongObject(obj) {}

        bool empty() const override { return member == nullptr; }

        R invoke(Args... args) override {
            if (member == nullptr) {
                return R();
            }
            if (object != nullptr) {
                return (object->*member)(std::forward<Args>(args)...);
            }
            // The strong reference keeps the object alive until the call returns.
            std::shared_ptr<T> alive = weakObject.lock();
            if (!alive) {
                alive = strongObject.getPtr();
            }
            if (!alive) {
                return R();
            }
            return (alive.get()->*member)(std::forward<Args>(args)...);
        }

        // Ordered by member pointer bytes, then by the object found.
        int compare(const FUNCTION_OBJECT* other) const override {
            const FUNCTION_MEMBER* that = static_cast<const FUNCTION_MEMBER*>(other);
            if (that == this) {
                return 0;
            }
            int order = std::memcmp(&member, &that->member, sizeof(member));
            if (order != 0) {
                return order < 0 ? -1 : 1;
            }
            const uintptr_t mine = reinterpret_cast<uintptr_t>(getMemberPtr());
            const uintptr_t theirs = reinterpret_cast<uintptr_t>(that->getMemberPtr());
            if (mine == theirs) {
                return 0;
            }
            return mine < theirs ? -1 : 1;
        }

        // The object a call would use; the caller gets no reference to it.
        T* getMemberPtr() const {
            if (object != nullptr) {
                return object;
            }
            std::shared_ptr<T> alive = weakObject.lock();
            if (!alive) {
                alive = strongObject.getPtr();
            }
            return alive.get();
        }

        MemberPointer member;
        T* object;
        std::weak_ptr<T> weakObject;
        SafeSharedPtr<T> strongObject;
    };

    struct FUNCTION_LAMBDA : public FUNCTION_OBJECT {
        FUNCTION_LAMBDA(const std::function<R(Args...)>& f, const std::string& name) : function(f), typeName(name) {}

        bool empty() const override { return !function; }

        R invoke(Args... args) override { return function(std::forward<Args>(args)...); }

        int compare(const FUNCTION_OBJECT* other) const override {
            const FUNCTION_LAMBDA* that = static_cast<const FUNCTION_LAMBDA*>(other);
            const int order = typeName.compare(that->typeName);
            if (order == 0) {
                return 0;
            }
            return order < 0 ? -1 : 1;
        }

        std::function<R(Args...)> function;
        std::string typeName;
    };

    _FunctionImpl() {}
    // A copy shares the source's callable.
    _FunctionImpl(const _FunctionImpl& other) : function_(other.function_) {}
    _FunctionImpl& operator=(const _FunctionImpl& other) {
        function_ = other.function_;
        return *this;
    }
    virtual ~_FunctionImpl() {}

    R operator()(Args... args) const {
        std::shared_ptr<FUNCTION_OBJECT> callable = function_.getPtr();
        if (!callable) {
            return R();
        }
        return callable->invoke(std::forward<Args>(args)...);
    }

    // An empty wrapper changes nothing.
    void bind(const std::string& typeName, const std::function<R(Args...)>& function) {
        if (!function) {
            return;
        }
        function_.setPtr(std::make_shared<FUNCTION_LAMBDA>(function, typeName));
    }

    bool empty() const {
        std::shared_ptr<FUNCTION_OBJECT> callable = function_.getPtr();
        return !callable || callable->empty();
    }

    explicit operator bool() const { return !empty(); }

    // The callable itself, for a holder that keeps it and calls it from
    // several threads at once: a call through it (callable()->invoke(...))
    // takes no lock and writes no count that the threads share. Null when
    // the wrapper holds nothing.
    std::shared_ptr<FUNCTION_OBJECT> callable() const { return function_.getPtr(); }

protected:
    void setObject(const std::shared_ptr<FUNCTION_OBJECT>& object) { function_.setPtr(object); }

    template <typename F>
    static std::string typeNameOf() {
        const char* name = typeid(F).name();
        if (name[0] == '*') {
            ++name;
        }
        return name;
    }

private:
    SafeSharedPtr<FUNCTION_OBJECT> function_;
};

template <typename Signature>
class Function;

template <typename R, typename... Args>
class Function<R(Args...)> : public _FunctionImpl<R, Args...> {
    typedef _FunctionImpl<R, Args...> Impl;

    template <typename F>
    using IsCallable =
        std::integral_constant<bool, !std::is_base_of<Impl, typename std::decay<F>::type>::value &&
                                         !std::is_same<typename std::decay<F>::type, std::nullptr_t>::value &&
                                         std::is_constructible<std::function<R(Args...)>, F>::value>;

public:
    Function() {}

    Function(std::nullptr_t) {}

    Function(R (*f)(Args...)) { Impl::setObject(std::make_shared<typename Impl::FUNCTION_POINTER>(f)); }

    // Member function on an object reached through a plain pointer: the
    // caller keeps the object alive for as long as the callback may run.
    template <typename T, typename O>
    Function(R (T::*f)(Args...), O* obj) {
        Impl::setObject(
            std::make_shared<typename Impl::template FUNCTION_MEMBER<T>>(f, static_cast<T*>(obj)));
    }

    template <typename T, typename O>
    Function(R (T::*f)(Args...) const, O* obj) {
        typedef R (T::*ConstMember)(Args...) const;
        Impl::setObject(std::make_shared<typename Impl::template FUNCTION_MEMBER<T, ConstMember>>(
            f, const_cast<T*>(static_cast<const T*>(obj))));
    }

    // Member function on an object reached through a weak pointer: skipped
    // once the object is gone; an already expired pointer gives an empty
    // callback.
    template <typename T, typename O>
    Function(R (T::*f)(Args...), const std::weak_ptr<O>& obj) {
        bindWeak<T, R (T::*)(Args...)>(f, std::weak_ptr<T>(obj));
    }

    template <typename T, typename O>
    Function(R (T::*f)(Args...) const, const std::weak_ptr<O>& obj) {
        bindWeak<T, R (T::*)(Args...) const>(f, std::weak_ptr<T>(obj));
    }

    // A shared pointer is kept weakly, as above.
    template <typename T, typename O>
    Function(R (T::*f)(Args...), const std::shared_ptr<O>& obj) {
        bindWeak<T, R (T::*)(Args...)>(f, std::weak_ptr<T>(std::shared_ptr<T>(obj)));
    }

    template <typename T, typename O>
    Function(R (T::*f)(Args...) const, const std::shared_ptr<O>& obj) {
        bindWeak<T, R (T::*)(Args...) const>(f, std::weak_ptr<T>(std::shared_ptr<T>(obj)));
    }

    // Member function on the object held by a SafeSharedPtr: the callback
    // keeps a strong reference to it.
    template <typename T>
    Function(R (T::*f)(Args...), const SafeSharedPtr<T>& obj) {
        Impl::setObject(std::make_shared<typename Impl::template FUNCTION_MEMBER<T>>(f, obj));
    }

    // Lambdas, function objects and std::function wrappers.
    template <typename F, typename std::enable_if<IsCallable<F>::value, int>::type = 0>
    Function(F&& f) {
        Impl::bind(Impl::template typeNameOf<typename std::decay<F>::type>(),
                   std::function<R(Args...)>(std::forward<F>(f)));
    }

    Function(const Function& other) : Impl(other) {}

    Function& operator=(const Function& other) {
        Impl::operator=(other);
        return *this;
    }

    ~Function() override {}

private:
    template <typename T, typename MemberPointer>
    void bindWeak(MemberPointer f, const std::weak_ptr<T>& obj) {
        if (f == nullptr || obj.expired()) {
            return;
        }
        Impl::setObject(std::make_shared<typename Impl::template FUNCTION_MEMBER<T, MemberPointer>>(f, obj));
    }
};

}  // namespace Base
}  // namespace Public

#endif
