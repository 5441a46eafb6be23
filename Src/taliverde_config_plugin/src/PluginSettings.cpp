#include "PluginSettings.h"

const std::string PLUGIN_CONFIG_NAME = "config.json";

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// The texts below are shown to administrators as they stand.
const std::string kQuotaSettingName = "text";
const std::string kQuotaCaption = "Bucket Storage Quota(GB)";
const std::string kQuotaDescription =
    "Unable to obtain the actual quota size of the bucket,please confirm the correctness of the "
    "configuration again.If the filled value is greater than the actual value,it will cause the bucket to "
    "stop uploading;If the filled value is smaller than the actual value,it will cause Nx to start "
    "overwriting execution too early and cannot fully utilize the space.";
const int kQuotaDefaultValue = 1024;

// Built after the texts above (same file, so in this order).
const std::string kEngineSettingsModel =
    "\n"
    "{\n"
    "\t\"type\": \"Settings\",\n"
    "\t\"items\":\n"
    "\t[\n"
    "\t\t{\n"
    "\t\t\t\"type\": \"SpinBox\",\n"
    "\t\t\t\"name\": \"" + kQuotaSettingName + "\",\n"
    "\t\t\t\"caption\": \"" + kQuotaCaption + "\",\n"
    "\t\t\t\"description\": \"" + kQuotaDescription + "\",\n"
    "\t\t\t\"defaultValue\": " + std::to_string(kQuotaDefaultValue) + "\n"
    "\t\t}\n"
    "\t]\n"
    "}\n";

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx
