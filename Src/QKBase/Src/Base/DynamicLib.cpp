/*
 * Wraps one dlopen handle: load() fills it, getProcAddr() looks symbols up in it, and the
 * destructor closes it only if autoUnload was asked for.
 */
#include "Base/DynamicLib.h"

#include <dlfcn.h>

namespace Public {
namespace Base {

struct DynamicLib::DynamicLibInternal {
    std::string path;
    void* handle = nullptr;
    bool autoUnload = false;
};

DynamicLib::DynamicLib(bool autoUnload) : internal(new DynamicLibInternal)
{
    internal->autoUnload = autoUnload;
}

DynamicLib::~DynamicLib()
{
    if (internal->handle != nullptr && internal->autoUnload) ::dlclose(internal->handle);
    delete internal;
}

bool DynamicLib::load(const std::string& path)
{
    // One library per object: a second load() after a success is refused, while a failed one
    // leaves handle null and can be repeated.
    if (internal->handle != nullptr) return false;
    internal->path = path;
    internal->handle = ::dlopen(path.c_str(), RTLD_LAZY);
    return internal->handle != nullptr;
}

void* DynamicLib::getProcAddr(const char* name) const
{
    if (internal->handle == nullptr || name == nullptr) return nullptr;
    return ::dlsym(internal->handle, name);
}

}  // namespace Base
}  // namespace Public
