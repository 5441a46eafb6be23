#ifndef __VMSHOST_PLUGINHOST_H__
#define __VMSHOST_PLUGINHOST_H__

// What the VMS server does with a storage plug-in, for the vmshost program
// and the end-to-end tests: load the library, call its entry point, ask
// objects for interfaces and hold references to them.

#include "StoragePluginInterface.h"

#include <string>
#include <utility>

namespace vmshost {

// One reference to a plug-in object, released when the holder goes.
template <class T>
class PluginRef {
public:
    PluginRef() = default;
    // Takes over a reference the caller owns (null allowed).
    static PluginRef adopt(T* object)
    {
        PluginRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    static PluginRef share(T* object)
    {
        if (object) object->addRef();
        return adopt(object);
    }

    PluginRef(const PluginRef& other) : object_(other.object_)
    {
        if (object_) object_->addRef();
    }
    PluginRef(PluginRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PluginRef& operator=(PluginRef other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PluginRef() { reset(); }

    void reset()
    {
        if (object_) std::exchange(object_, nullptr)->releaseRef();
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// queryInterface on object; the answer's reference is held by the result.
template <class Interface>
PluginRef<Interface> queryInterface(nxpl::PluginInterface* object, const nxpl::NX_GUID& id)
{
    if (!object) return PluginRef<Interface>();
    void* answer = object->queryInterface(id);
    return PluginRef<Interface>::adopt(static_cast<Interface*>(static_cast<nxpl::PluginInterface*>(answer)));
}

// A loaded storage plug-in. The library is never unloaded: the plug-in runs
// timer threads that would outlive its code.
class PluginHost {
public:
    // The storage plug-in built beside this program (or the tests).
    static std::string defaultPluginPath();

    PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // dlopen and look up createNXPluginInstance; false with lastError() set.
    bool load(const std::string& path = defaultPluginPath());
    bool loaded() const { return entry_ != nullptr; }
    const std::string& lastError() const { return error_; }

    // Calls the entry point. Only the process's first call owns the
    // reference of the object it returns; later calls get the same object
    // without one.
    nxpl::PluginInterface* callEntry() const;

    // The storage factory, through the entry point and queryInterface.
    PluginRef<nx_spl::StorageFactory> factory() const;

    // createStorage with an error code; code receives -1 when the factory
    // is null.
    static PluginRef<nx_spl::Storage> createStorage(nx_spl::StorageFactory* factory, const std::string& url,
                                                    int& code);

    // What the server does at start: load, keep the entry object's reference
    // (owned by the process's first call) and the storage factory for as
    // long as this host lives. False with lastError() set.
    bool start(const std::string& path = defaultPluginPath());
    nx_spl::StorageFactory* startedFactory() const { return factory_.get(); }
    // Lets the two references go as the server does at its end (the
    // factory's timer stops with its last reference); the library stays.
    void stop()
    {
        factory_.reset();
        instance_.reset();
    }
    // createStorage on the started factory.
    PluginRef<nx_spl::Storage> createStorage(const std::string& url, int& code) const
    {
        return createStorage(factory_.get(), url, code);
    }

private:
    void* handle_ = nullptr;
    CreateNXPluginInstanceProc entry_ = nullptr;
    std::string error_;
    PluginRef<nxpl::PluginInterface> instance_;
    PluginRef<nx_spl::StorageFactory> factory_;
};

}  // namespace vmshost

#endif
