#include "Engine.h"

#include "DeviceAgent.h"
#include "PluginPaths.h"
#include "PluginSettings.h"
#include "SettingsFile.h"

#include "Base/BaseSystem.h"
#include "Base/PrintLog.h"
#include "nx/kit/json.h"

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

using nx::kit::detail::json11::Json;
using namespace nx::sdk;

Engine::Engine() : nx::sdk::analytics::Engine(true, std::string())
{
    // Only the first start in the process counts: when the storage plug-in
    // started the log files first, its folder and level stay.
    Public::Base::BaseSystem::startSaveLog("Storage plugin", GetCacheDir(), Public::Base::LOG_Level_WARN, "log");
}

Engine::~Engine() = default;

bool Engine::isCompatible(const IDeviceInfo*) const { return false; }

void Engine::doObtainDeviceAgent(Result<nx::sdk::analytics::IDeviceAgent*>* outResult, const IDeviceInfo* deviceInfo)
{
    *outResult = Result<nx::sdk::analytics::IDeviceAgent*>(new DeviceAgent(deviceInfo));
}

void Engine::doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>*,
                                                const IActiveSettingChangedAction* action)
{
    // Read and dropped: no setting of this engine reacts while it is edited.
    if (action == nullptr) return;
    action->activeSettingName();
    action->settingsModel();
    action->settingsValues();
}

std::string Engine::manifestString() const { return "{\n    \"capabilities\": \"\"\n}\n"; }

Result<const ISettingsResponse*> Engine::settingsReceived()
{
    std::string parseError;
    const Json::object model = Json::parse(kEngineSettingsModel, parseError).object_items();

    std::map<std::string, std::string> settings = currentSettings();
    for (const auto& setting: settings) loginfo("key:%s value:%s", setting.first, setting.second);

    // 0 is no usable quota; the smallest one stands in for it.
    std::string& quota = settings[kQuotaSettingName];
    if (quota == "0") quota = "1";

    const std::string error = writeStorageTotalSize(quota);

    auto response = makePtr<SettingsResponse>();
    response->setModel(makePtr<String>(Json(model).dump()));
    response->setValues(makePtr<StringMap>(settings));
    // Shown to the administrator next to the setting.
    if (!error.empty()) response->setError(kQuotaSettingName, error);
    return Result<const ISettingsResponse*>(response.releasePtr());
}

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx
