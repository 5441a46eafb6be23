/*
 * Describes the plug-in to the server as JSON and makes its engine. The exported function creates
 * the plug-in object, whose manifest carries a settings model with one quota field; the engine
 * later looks the value up under the same name.
 */
#include "Plugin.h"

#include "Engine.h"
#include "PluginSettings.h"

#include "Base/JsonValue.h"

using Public::Base::JsonValue;

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

Plugin::Plugin() = default;

Plugin::~Plugin() = default;

nx::sdk::Result<nx::sdk::analytics::IEngine*> Plugin::doObtainEngine()
{
    return nx::sdk::Result<nx::sdk::analytics::IEngine*>(new Engine());
}

std::string Plugin::manifestString() const
{
    JsonValue quota;
    quota["type"] = JsonValue("SpinBox");
    // Engine::settingsReceived finds the value by this constant and answers with
    // kEngineSettingsModel, so a change to this field must be made there too.
    quota["name"] = JsonValue(kQuotaSettingName);
    quota["caption"] = JsonValue(kQuotaCaption);
    quota["defaultValue"] = JsonValue(kQuotaDefaultValue);
    quota["description"] = JsonValue(kQuotaDescription);

    JsonValue model;
    model["type"] = JsonValue("Settings");
    model["items"].append(quota);

    JsonValue manifest;
    manifest["id"] = JsonValue("taliverde_plugin_config_v20006");
    manifest["name"] = JsonValue("Storage plugin");
    manifest["description"] = JsonValue("Plugin for S3 Storage");
    manifest["version"] = JsonValue("1.0.3");
    manifest["vendor"] = JsonValue("Taliverde");
    manifest["engineSettingsModel"] = model;
    return manifest.toStyledString(JsonValue::WriteStyle_Fast).toStdString();
}

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

// The library's only exported symbol: the server looks it up by this name.
extern "C" __attribute__((visibility("default"))) nx::sdk::IPlugin* createNxPlugin()
{
    // Each call makes another object, and no pointer to it is kept here.
    return new nx::vms_server_plugins::analytics::sample::Plugin();
}
