/*
 * Loads a storage plug-in, keeps its entry function and obtains storage factories and storages
 * from it. start() does the whole sequence: load(), one instance held in instance_, then the
 * factory.
 */
#include "PluginHost.h"

#include <dlfcn.h>

namespace vmshost {

std::string PluginHost::defaultPluginPath() { return VMSHOST_PLUGIN_PATH; }

bool PluginHost::load(const std::string& path)
{
    error_.clear();
    // RTLD_LOCAL: the plug-in's symbols stay out of the global namespace,
    // as a server keeps them.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* text = ::dlerror();
        error_ = text ? text : "dlopen failed";
        return false;
    }
    ::dlerror();
    void* symbol = ::dlsym(handle_, "createNXPluginInstance");
    if (!symbol) {
        const char* text = ::dlerror();
        error_ = text ? text : "createNXPluginInstance not found";
        return false;
    }
    entry_ = reinterpret_cast<CreateNXPluginInstanceProc>(symbol);
    return true;
}

// Null until load() has found the entry function.
nxpl::PluginInterface* PluginHost::callEntry() const { return entry_ ? entry_() : nullptr; }

// Calls the entry function anew each time, so start() calls it twice.
PluginRef<nx_spl::StorageFactory> PluginHost::factory() const
{
    return queryInterface<nx_spl::StorageFactory>(callEntry(), nx_spl::IID_StorageFactory);
}

bool PluginHost::start(const std::string& path)
{
    if (!load(path)) return false;
    instance_ = PluginRef<nxpl::PluginInterface>::adopt(callEntry());
    factory_ = factory();
    // Set here because load() has succeeded by now and left the error text empty.
    if (!factory_) error_ = "the plug-in offers no storage factory";
    return static_cast<bool>(factory_);
}

PluginRef<nx_spl::Storage> PluginHost::createStorage(nx_spl::StorageFactory* factory, const std::string& url,
                                                     int& code)
{
    // Preset so that a null factory reports -1 with an empty reference.
    code = -1;
    if (!factory) return PluginRef<nx_spl::Storage>();
    return PluginRef<nx_spl::Storage>::adopt(factory->createStorage(url.c_str(), &code));
}

}  // namespace vmshost
