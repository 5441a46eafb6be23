/*
 * Turns a stream of video frames into made-up metadata: each pushed frame advances a counter and
 * stores its timestamp, and a pull builds an object box from both without looking at the picture.
 * When the low byte of the counter wraps, the push also sends an event and changes the track, so
 * later pulls carry a new track id.
 */
#include "DeviceAgent.h"

namespace nx {
namespace vms_server_plugins {
namespace analytics {
namespace sample {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

DeviceAgent::DeviceAgent(const IDeviceInfo* deviceInfo) : ConsumingDeviceAgent(deviceInfo, true, std::string()) {}

DeviceAgent::~DeviceAgent() = default;

void DeviceAgent::doSetNeededMetadataTypes(Result<void>*, const IMetadataTypes*) {}

std::string DeviceAgent::manifestString() const
{
    return R"json({
    "supportedTypes": [],
    "typeLibrary": {
        "eventTypes": [
            {}
        ],
        "objectTypes": [
            {}
        ]
    }
}
)json";
}

bool DeviceAgent::pushCompressedVideoFrame(const ICompressedVideoPacket* videoFrame)
{
    // Counted without signed overflow; the low 8 bits pace the events.
    m_frameIndex = static_cast<int32_t>(static_cast<uint32_t>(m_frameIndex) + 1u);
    // A null frame still counts, and sets the time to 0.
    m_lastVideoFrameTimestampUs = videoFrame != nullptr ? videoFrame->timestampUs() : 0;

    // The counter is raised before this test, so the first event comes with frame 256 and names
    // track #0.
    if ((m_frameIndex & 0xFF) == 0) {
        auto event = makePtr<EventMetadata>();
        event->setTypeId(m_eventTypeId);
        event->setIsActive(true);
        event->setCaption("New sample plugin track started");
        event->setDescription("New track #" + std::to_string(m_trackIndex) + " started");

        auto packet = makePtr<EventMetadataPacket>();
        packet->setTimestampUs(m_lastVideoFrameTimestampUs);
        packet->setDurationUs(0);
        packet->addItem(event);
        pushMetadataPacket(packet.releasePtr());

        m_trackIndex = static_cast<int32_t>(static_cast<uint32_t>(m_trackIndex) + 1u);
        m_trackId = UuidHelper::randomUuid();
    }
    return true;
}

bool DeviceAgent::pullMetadataPackets(std::vector<IMetadataPacket*>* metadataPackets)
{
    // Runs from 0 to 255/512, just under 0.5, so the box of size 0.5 ends below 1 on both axes; a
    // low byte of 128 puts it at 0.25.
    const float position = static_cast<float>(m_frameIndex & 0xFF) / 512.0f;

    auto object = makePtr<ObjectMetadata>();
    object->setTypeId(m_objectTypeId);
    object->setTrackId(m_trackId);
    object->setBoundingBox(Rect(position, position, 0.5f, 0.5f));

    auto packet = makePtr<ObjectMetadataPacket>();
    packet->setTimestampUs(m_lastVideoFrameTimestampUs);
    packet->setDurationUs(0);
    packet->addItem(object);
    metadataPackets->push_back(packet.releasePtr());
    return true;
}

}  // namespace sample
}  // namespace analytics
}  // namespace vms_server_plugins
}  // namespace nx
