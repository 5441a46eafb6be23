#ifndef __NX_SDK_PLUGIN_H__
#define __NX_SDK_PLUGIN_H__

#include "nx/sdk/RefCountable.h"

namespace nx {
namespace sdk {

// Services the server offers to a plug-in; may be absent.
class IUtilityProvider : public IRefCountable {
public:
    NX_SDK_INTERFACE(IUtilityProvider, IRefCountable, "nx::sdk::IUtilityProvider")
};

// What the entry point of a plug-in library answers.
class IPlugin : public IRefCountable {
public:
    NX_SDK_INTERFACE(IPlugin, IRefCountable, "nx::sdk::IPlugin")

    // Called once, right after the plug-in is made; the provider may be null.
    virtual void setUtilityProvider(IUtilityProvider* utilityProvider) = 0;
};

// The entry point every plug-in library exports.
extern "C" typedef IPlugin* (*CreatePluginFunc)();
static constexpr const char* kCreatePluginFuncName = "createNxPlugin";

}  // namespace sdk
}  // namespace nx

#endif
