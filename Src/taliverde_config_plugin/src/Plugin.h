#ifndef __TALIVERDE_CONFIG_PLUGIN_H__
#define __TALIVERDE_CONFIG_PLUGIN_H__

#include "nx/sdk/analytics/Integration.h"

#include <string>

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// What createNxPlugin hands to the server: the plug-in manifest (with the
// quota setting) and the engine.
class Plugin : public nx::sdk::analytics::Integration {
public:
    Plugin();
    ~Plugin() override;

protected:
    nx::sdk::Result<nx::sdk::analytics::IEngine*> doObtainEngine() override;
    std::string manifestString() const override;
};

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

#endif
