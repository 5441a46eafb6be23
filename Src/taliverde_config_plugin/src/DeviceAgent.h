#ifndef __TALIVERDE_CONFIG_DEVICEAGENT_H__
#define __TALIVERDE_CONFIG_DEVICEAGENT_H__

#include "nx/sdk/Uuid.h"
#include "nx/sdk/analytics/ConsumingDeviceAgent.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

// The agent the engine makes on request; the engine declares no device
// compatible, so the server has no reason to ask. It reports one object per
// pulled packet and an event every 256th frame.
class DeviceAgent : public nx::sdk::analytics::ConsumingDeviceAgent {
public:
    explicit DeviceAgent(const nx::sdk::IDeviceInfo* deviceInfo);
    ~DeviceAgent() override;

protected:
    void doSetNeededMetadataTypes(nx::sdk::Result<void>* outResult,
                                  const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;
    std::string manifestString() const override;
    bool pushCompressedVideoFrame(const nx::sdk::analytics::ICompressedVideoPacket* videoFrame) override;
    bool pullMetadataPackets(std::vector<nx::sdk::analytics::IMetadataPacket*>* metadataPackets) override;

private:
    const std::string m_objectTypeId = "nx.sample.helloWorld";
    const std::string m_eventTypeId = "nx.sample.newTrack";
    nx::sdk::Uuid m_trackId = nx::sdk::UuidHelper::randomUuid();
    int32_t m_frameIndex = 0;
    int32_t m_trackIndex = 0;
    int64_t m_lastVideoFrameTimestampUs = 0;
};

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx

#endif
