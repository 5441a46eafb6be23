/*
 * Loads a plug-in library, walks from its entry function to an analytics engine and hands that
 * engine settings. load() must succeed before setSettings(), which otherwise fails for want of an
 * engine. Both clear the error text first and set it on each failure.
 */
#include "ConfigHost.h"

#include "nx/sdk/Plugin.h"
#include "nx/sdk/SettingsResponse.h"
#include "nx/sdk/String.h"
#include "nx/sdk/analytics/Engine.h"
#include "nx/sdk/analytics/Integration.h"

#include <dlfcn.h>

namespace vmshost {

using nx::sdk::Ptr;

struct ConfigHost::Objects {
    Ptr<nx::sdk::analytics::IIntegration> integration;
    Ptr<nx::sdk::analytics::IEngine> engine;
};

std::string ConfigHost::defaultPluginPath() { return VMSHOST_CONFIG_PLUGIN_PATH; }

// Defined here, like the destructor, because unique_ptr needs the complete Objects type to delete
// it.
ConfigHost::ConfigHost() : objects_(new Objects) {}

ConfigHost::~ConfigHost()
{
    // Engine before integration, as the server lets them go.
    objects_->engine.reset();
    objects_->integration.reset();
}

bool ConfigHost::load(const std::string& path)
{
    error_.clear();
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = ::dlerror();
        error_ = text ? text : "dlopen failed";
        return false;
    }
    ::dlerror();
    auto create = reinterpret_cast<nx::sdk::CreatePluginFunc>(::dlsym(handle, nx::sdk::kCreatePluginFuncName));
    if (!create) {
        const char* text = ::dlerror();
        error_ = text ? text : "createNxPlugin not found";
        return false;
    }

    // toPtr takes over the reference that create() returns, so the early returns below release it
    // too.
    Ptr<nx::sdk::IPlugin> plugin = nx::sdk::toPtr(create());
    if (!plugin) {
        error_ = "createNxPlugin returned null";
        return false;
    }
    plugin->setUtilityProvider(nullptr);
    // The integration holds a reference of its own and outlives the local plugin pointer.
    objects_->integration = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IIntegration>(plugin);
    if (!objects_->integration) {
        error_ = "the plug-in is no analytics integration";
        return false;
    }
    nx::sdk::Result<nx::sdk::analytics::IEngine*> engine = objects_->integration->createEngine();
    // Message and engine are both taken over before the check, so neither leaks when the result is
    // an error.
    Ptr<const nx::sdk::IString> message = nx::sdk::toPtr(engine.error.errorMessage);
    objects_->engine = nx::sdk::toPtr(engine.value);
    if (!engine.isOk() || !objects_->engine) {
        error_ = std::string("no engine") + (message ? std::string(": ") + message->str() : std::string());
        // Drops an engine that came along with an error, so setSettings() cannot use it.
        objects_->engine.reset();
        return false;
    }
    return true;
}

bool ConfigHost::setSettings(const std::map<std::string, std::string>& settings,
                             std::map<std::string, std::string>* values)
{
    error_.clear();
    if (!objects_->engine) {
        error_ = "no engine loaded";
        return false;
    }
    auto map = nx::sdk::makePtr<nx::sdk::StringMap>(settings);
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> result = objects_->engine->setSettings(map.get());
    Ptr<const nx::sdk::IString> message = nx::sdk::toPtr(result.error.errorMessage);
    Ptr<const nx::sdk::ISettingsResponse> response = nx::sdk::toPtr(result.value);
    if (!result.isOk()) {
        error_ = std::string("settings refused") + (message ? std::string(": ") + message->str() : std::string());
        return false;
    }
    if (!response) {
        error_ = "the engine answered no settings response";
        return false;
    }
    // Written only on success: after a failure the caller's map is unchanged.
    if (values) *values = nx::sdk::toStdMap(response->values().get());
    return true;
}

}  // namespace vmshost
