#ifndef __NX_SDK_ANALYTICS_CONSUMINGDEVICEAGENT_H__
#define __NX_SDK_ANALYTICS_CONSUMINGDEVICEAGENT_H__

// The device agent: one per camera, fed with the camera's packets, reporting
// metadata to the server's handler. The virtual operations keep the order the
// server's binary interface expects.

#include "nx/sdk/DeviceInfo.h"
#include "nx/sdk/RefCountable.h"
#include "nx/sdk/Result.h"
#include "nx/sdk/SettingsResponse.h"
#include "nx/sdk/String.h"
#include "nx/sdk/analytics/DataPackets.h"
#include "nx/sdk/analytics/MetadataPackets.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nx {
namespace sdk {
namespace analytics {

class IDeviceAgent : public IRefCountable {
public:
    NX_SDK_INTERFACE(IDeviceAgent, IRefCountable, "nx::sdk::analytics::IDeviceAgent")

    // Receives the metadata the agent produces.
    class IHandler : public IRefCountable {
    public:
        NX_SDK_INTERFACE(IHandler, IRefCountable, "nx::sdk::analytics::IDeviceAgent::IHandler")

        // The packet stays the caller's: take a reference to keep it.
        virtual void handleMetadata(IMetadataPacket* metadataPacket) = 0;
    };

protected:
    virtual void doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings) = 0;

public:
    virtual void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const = 0;
    virtual void getManifest(Result<const IString*>* outResult) const = 0;
    virtual void setHandler(IHandler* handler) = 0;

protected:
    virtual void doSetNeededMetadataTypes(Result<void>* outResult, const IMetadataTypes* neededMetadataTypes) = 0;

public:
    Result<const ISettingsResponse*> setSettings(const IStringMap* settings)
    {
        return resultOf<const ISettingsResponse*>(this, &IDeviceAgent::doSetSettings, settings);
    }

    Result<const IString*> manifest() const
    {
        return resultOf<const IString*>(this, &IDeviceAgent::getManifest);
    }

    Result<void> setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes)
    {
        return resultOf<void>(this, &IDeviceAgent::doSetNeededMetadataTypes, neededMetadataTypes);
    }
};

class IConsumingDeviceAgent : public IDeviceAgent {
public:
    NX_SDK_INTERFACE(IConsumingDeviceAgent, IDeviceAgent, "nx::sdk::analytics::IConsumingDeviceAgent")

protected:
    virtual void doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket) = 0;

public:
    // The server stops using the agent; the handler is dropped.
    virtual void finalize() = 0;

protected:
    virtual void doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>* outResult,
                                                    const IActiveSettingChangedAction* action) = 0;

public:
    Result<void> pushDataPacket(IDataPacket* dataPacket)
    {
        return resultOf<void>(this, &IConsumingDeviceAgent::doPushDataPacket, dataPacket);
    }

    Result<const IActiveSettingChangedResponse*> getSettingsOnActiveSettingChange(
        const IActiveSettingChangedAction* action)
    {
        return resultOf<const IActiveSettingChangedResponse*>(this, &IConsumingDeviceAgent::doGetSettingsOnActiveSettingChange,
                                                              action);
    }
};

// Base of a consuming device agent: keeps the device info, the settings and
// the handler, dispatches each pushed packet by its kind, and hands the
// packets the agent produces to the handler.
class ConsumingDeviceAgent : public RefCountable<IConsumingDeviceAgent> {
protected:
    ConsumingDeviceAgent(const IDeviceInfo* deviceInfo, bool enableOutput, std::string instanceId);

public:
    ~ConsumingDeviceAgent() override;

protected:
    void doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings) override;

public:
    void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const override;
    void getManifest(Result<const IString*>* outResult) const override;
    void setHandler(IHandler* handler) override;

protected:
    // Calls the push operation of the packet's kind, then hands every packet
    // pullMetadataPackets answers to the handler.
    void doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket) override;

public:
    void finalize() override;

protected:
    // No response and no error.
    void doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>* outResult,
                                            const IActiveSettingChangedAction* action) override;

    virtual std::string manifestString() const = 0;
    // Each answers false when the packet could not be taken.
    virtual bool pushCompressedVideoFrame(const ICompressedVideoPacket* videoFrame);
    virtual bool pushUncompressedVideoFrame(const IUncompressedVideoFrame* videoFrame);
    virtual bool pushCustomMetadataPacket(const ICustomMetadataPacket* customMetadataPacket);
    // Appends packets to hand to the handler; each holds a reference that
    // the list passes on.
    virtual bool pullMetadataPackets(std::vector<IMetadataPacket*>* metadataPackets);
    // Called after each doSetSettings; the default answers no response.
    virtual Result<const ISettingsResponse*> settingsReceived();

    // Hands the packet to the handler and releases the reference it holds.
    void pushMetadataPacket(IMetadataPacket* metadataPacket);

    std::map<std::string, std::string> currentSettings() const;
    Ptr<const IDeviceInfo> deviceInfo() const { return m_deviceInfo; }
    bool enableOutput() const { return m_enableOutput; }
    const std::string& instanceId() const { return m_instanceId; }

private:
    Ptr<IHandler> handler() const;

    const Ptr<const IDeviceInfo> m_deviceInfo;
    const bool m_enableOutput;
    const std::string m_instanceId;

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_settings;
    Ptr<IHandler> m_handler;
};

}  // namespace analytics
}  // namespace sdk
}  // namespace nx

#endif
