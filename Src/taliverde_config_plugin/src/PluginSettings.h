#ifndef __TALIVERDE_CONFIG_PLUGINSETTINGS_H__
#define __TALIVERDE_CONFIG_PLUGINSETTINGS_H__

// The one engine setting the configuration plug-in offers (the bucket quota)
// and the texts the server shows for it.

#include <string>

// Name of a plug-in settings file in PLUGIN_CONFIG_DIR; kept with the other
// path names, nothing reads it.
extern const std::string PLUGIN_CONFIG_NAME;

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// Name of the quota setting in the settings the server passes.
extern const std::string kQuotaSettingName;
extern const std::string kQuotaCaption;
extern const std::string kQuotaDescription;
extern const int kQuotaDefaultValue;

// The engine settings model: tab-indented JSON text, starting with a line
// feed, with the quota as its only item.
extern const std::string kEngineSettingsModel;

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

#endif
