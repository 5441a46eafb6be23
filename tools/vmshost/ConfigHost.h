#ifndef __VMSHOST_CONFIGHOST_H__
#define __VMSHOST_CONFIGHOST_H__

// What the VMS server does with the configuration plug-in: load the
// library, create the plug-in through createNxPlugin, obtain its engine and
// pass the engine settings the administrator entered. The engine writes the
// bucket quota into qkplugin_config/storage_config.json of the working
// folder, where the storage plug-in reads it when it creates a storage.

#include <map>
#include <memory>
#include <string>

namespace vmshost {

class ConfigHost {
public:
    // The configuration plug-in built beside this program (or the tests).
    static std::string defaultPluginPath();

    ConfigHost();
    ~ConfigHost();
    ConfigHost(const ConfigHost&) = delete;
    ConfigHost& operator=(const ConfigHost&) = delete;

    // dlopen, createNxPlugin, the integration and its engine; false with
    // lastError() set. The library is never unloaded (its log writer runs
    // threads of its own).
    bool load(const std::string& path = defaultPluginPath());
    const std::string& lastError() const { return error_; }

    // Passes settings to the engine as the server does; values receives the
    // values the engine answers. False with lastError() set when the engine
    // reports an error or answers nothing.
    bool setSettings(const std::map<std::string, std::string>& settings,
                     std::map<std::string, std::string>* values = nullptr);

    // The quota in GiB, as the settings page's "text" item.
    bool setQuota(const std::string& gib, std::map<std::string, std::string>* values = nullptr)
    {
        return setSettings({{"text", gib}}, values);
    }

private:
    struct Objects;
    std::unique_ptr<Objects> objects_;
    std::string error_;
};

}  // namespace vmshost

#endif
