#ifndef __NX_SDK_ANALYTICS_ENGINE_H__
#define __NX_SDK_ANALYTICS_ENGINE_H__

// The analytics engine: one per plug-in instance; it makes the device agents
// and receives the engine settings. The virtual operations keep the order the
// server's binary interface expects: add new ones at the end only.

#include "nx/sdk/DeviceInfo.h"
#include "nx/sdk/RefCountable.h"
#include "nx/sdk/Result.h"
#include "nx/sdk/SettingsResponse.h"
#include "nx/sdk/String.h"

#include <map>
#include <mutex>
#include <string>

namespace nx {
namespace sdk {
namespace analytics {

class IDeviceAgent;

class IEngineInfo : public IRefCountable {
public:
    NX_SDK_INTERFACE(IEngineInfo, IRefCountable, "nx::sdk::analytics::IEngineInfo")

    virtual const char* id() const = 0;
    virtual const char* name() const = 0;
};

// An action an administrator started on an object track.
class IAction : public IRefCountable {
public:
    NX_SDK_INTERFACE(IAction, IRefCountable, "nx::sdk::analytics::IAction")

    virtual const char* actionId() const = 0;
    // A new reference; null when the action has no parameters.
    virtual IStringMap* getParams() const = 0;
};

class IActionResponse : public IRefCountable {
public:
    NX_SDK_INTERFACE(IActionResponse, IRefCountable, "nx::sdk::analytics::IActionResponse")

    virtual const char* actionUrl() const = 0;
    virtual const char* messageToUser() const = 0;
};

class IEngine : public IRefCountable {
public:
    NX_SDK_INTERFACE(IEngine, IRefCountable, "nx::sdk::analytics::IEngine")

    // Receives the engine's diagnostic events.
    class IHandler : public IRefCountable {
    public:
        NX_SDK_INTERFACE(IHandler, IRefCountable, "nx::sdk::analytics::IEngine::IHandler")
    };

    virtual void setEngineInfo(const IEngineInfo* engineInfo) = 0;

protected:
    virtual void doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings) = 0;

public:
    virtual void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const = 0;
    virtual void getManifest(Result<const IString*>* outResult) const = 0;
    virtual bool isCompatible(const IDeviceInfo* deviceInfo) const = 0;

protected:
    virtual void doObtainDeviceAgent(Result<IDeviceAgent*>* outResult, const IDeviceInfo* deviceInfo) = 0;
    virtual void doExecuteAction(Result<IActionResponse*>* outResult, const IAction* action) = 0;

public:
    virtual void setHandler(IHandler* handler) = 0;

protected:
    virtual void doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>* outResult,
                                                    const IActiveSettingChangedAction* action) = 0;

public:
    // Callers' forms of the operations above; a result's value is a
    // reference the caller owns.
    Result<const ISettingsResponse*> setSettings(const IStringMap* settings)
    {
        return resultOf<const ISettingsResponse*>(this, &IEngine::doSetSettings, settings);
    }

    Result<const IString*> manifest() const
    {
        return resultOf<const IString*>(this, &IEngine::getManifest);
    }

    Result<IDeviceAgent*> obtainDeviceAgent(const IDeviceInfo* deviceInfo)
    {
        return resultOf<IDeviceAgent*>(this, &IEngine::doObtainDeviceAgent, deviceInfo);
    }

    Result<IActionResponse*> runAction(const IAction* action)
    {
        return resultOf<IActionResponse*>(this, &IEngine::doExecuteAction, action);
    }

    Result<const IActiveSettingChangedResponse*> getSettingsOnActiveSettingChange(
        const IActiveSettingChangedAction* action)
    {
        return resultOf<const IActiveSettingChangedResponse*>(this, &IEngine::doGetSettingsOnActiveSettingChange,
                                                              action);
    }
};

// Base of a plug-in's engine: keeps the settings the server passed and the
// handler, and turns the manifest text into the server's result.
class Engine : public RefCountable<IEngine> {
protected:
    // enableOutput allows the engine's own diagnostic output; instanceId
    // tells several instances of one plug-in apart ("" for a single one).
    Engine(bool enableOutput, std::string instanceId);

public:
    ~Engine() override;

    void setEngineInfo(const IEngineInfo* engineInfo) override;

protected:
    // Stores the settings (replacing the earlier ones), then answers what
    // settingsReceived answers.
    void doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings) override;

public:
    // No response and no error: the engine has no settings of its own.
    void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const override;
    void getManifest(Result<const IString*>* outResult) const override;

protected:
    void doExecuteAction(Result<IActionResponse*>* outResult, const IAction* action) override;

public:
    void setHandler(IHandler* handler) override;

protected:
    virtual std::string manifestString() const = 0;
    // Called after each doSetSettings; the default answers no response.
    virtual Result<const ISettingsResponse*> settingsReceived();
    // The default does nothing and answers no response.
    virtual Result<IActionResponse*> executeAction(const std::string& actionId,
                                                   const std::map<std::string, std::string>& params);

    // The settings last passed, by name.
    std::map<std::string, std::string> currentSettings() const;
    Ptr<IHandler> handler() const;
    bool enableOutput() const { return m_enableOutput; }
    const std::string& instanceId() const { return m_instanceId; }

private:
    const bool m_enableOutput;
    const std::string m_instanceId;

    // The server may call in from several threads.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_settings;
    Ptr<IHandler> m_handler;
};

}  // namespace analytics
}  // namespace sdk
}  // namespace nx

#endif
