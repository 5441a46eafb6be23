#ifndef __QKBASE_DYNAMICLIB_H__
#define __QKBASE_DYNAMICLIB_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// One shared library loaded at run time through the dynamic loader, with
// symbol look-up. An object loads at most one library, once; whether it is
// unloaded when the object goes is chosen at construction.
//
// No lock: one thread uses an object at a time.
class BASE_API DynamicLib {
public:
    // autoUnload: unload the library when the object is destroyed; when
    // false it stays loaded for the rest of the process, so addresses taken
    // from it stay valid.
    explicit DynamicLib(bool autoUnload);
    virtual ~DynamicLib();

    // Loads path with lazy binding; the path goes to the loader unchanged,
    // so a name without "/" is searched for in the loader's usual places.
    // False when a library is already loaded (it is kept) or when the
    // loader fails; a failed load may be retried.
    bool load(const std::string& path);

    // Address of the symbol name in the loaded library; null when nothing
    // is loaded, name is null or the symbol is missing.
    void* getProcAddr(const char* name) const;

private:
    DynamicLib(const DynamicLib&) = delete;
    DynamicLib& operator=(const DynamicLib&) = delete;

    struct DynamicLibInternal;
    DynamicLibInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
