#ifndef __TALIVERDE_CONFIG_ENGINE_H__
#define __TALIVERDE_CONFIG_ENGINE_H__

#include "nx/sdk/analytics/Engine.h"

#include <string>

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// Analyses nothing: it exists to receive the quota setting and write it into
// the settings file. Making it starts the log files in the cache folder.
class Engine : public nx::sdk::analytics::Engine {
public:
    Engine();
    ~Engine() override;

    // No device is analysed.
    bool isCompatible(const nx::sdk::IDeviceInfo* deviceInfo) const override;

protected:
    void doObtainDeviceAgent(nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*>* outResult,
                             const nx::sdk::IDeviceInfo* deviceInfo) override;
    // Active settings change nothing.
    void doGetSettingsOnActiveSettingChange(
        nx::sdk::Result<const nx::sdk::IActiveSettingChangedResponse*>* outResult,
        const nx::sdk::IActiveSettingChangedAction* action) override;

    std::string manifestString() const override;
    // Writes the quota into the settings file and answers the model and the
    // values in force ("0" is taken as "1").
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> settingsReceived() override;
};

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

#endif
