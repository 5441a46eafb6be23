/*
 * Runs one camera's agent between the server and a subclass. Settings come in as a copied map and
 * are announced through settingsReceived; data packets are sorted by interface to one of three
 * push operations, after which pullMetadataPackets is asked for results and pushMetadataPacket
 * passes them to the handler. m_mutex guards m_settings and m_handler, the two members that change
 * after construction, and is held for the copy or swap alone, not while subclass or handler code
 * runs.
 */
#include "nx/sdk/analytics/ConsumingDeviceAgent.h"

namespace nx {
namespace sdk {
namespace analytics {

ConsumingDeviceAgent::ConsumingDeviceAgent(const IDeviceInfo* deviceInfo, bool enableOutput,
                                           std::string instanceId)
    : m_deviceInfo(shareToPtr(deviceInfo)), m_enableOutput(enableOutput), m_instanceId(std::move(instanceId))
{
}

ConsumingDeviceAgent::~ConsumingDeviceAgent() = default;

void ConsumingDeviceAgent::doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    {
        // The lock ends with this block, before settingsReceived runs: an override that calls
        // currentSettings locks the same non-recursive mutex and would deadlock otherwise.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces the whole map, so a setting absent from the new one is gone; a null map leaves
        // none.
        m_settings = toStdMap(settings);
    }
    *outResult = settingsReceived();
}

void ConsumingDeviceAgent::getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const
{
    *outResult = Result<const ISettingsResponse*>();
}

// The subclass is asked for its text at each call; nothing is cached here.
void ConsumingDeviceAgent::getManifest(Result<const IString*>* outResult) const
{
    *outResult = Result<const IString*>(new String(manifestString()));
}

void ConsumingDeviceAgent::setHandler(IHandler* handler)
{
    // Takes a reference of its own, as the handler is kept beyond this call.
    Ptr<IHandler> held = shareToPtr(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(held);
}

void ConsumingDeviceAgent::doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket)
{
    *outResult = Result<void>();
    if (dataPacket == nullptr) {
        *outResult = Result<void>(error(ErrorCode::invalidParams, "no data packet"));
        return;
    }

    bool taken = true;
    // The first interface that answers decides: a packet offering both video interfaces goes to
    // the compressed branch alone.
    if (const auto frame = queryInterfacePtr<ICompressedVideoPacket>(dataPacket)) {
        taken = pushCompressedVideoFrame(frame.get());
    } else if (const auto rawFrame = queryInterfacePtr<IUncompressedVideoFrame>(dataPacket)) {
        taken = pushUncompressedVideoFrame(rawFrame.get());
    } else if (const auto custom = queryInterfacePtr<ICustomMetadataPacket>(dataPacket)) {
        taken = pushCustomMetadataPacket(custom.get());
    } else {
        *outResult = Result<void>(error(ErrorCode::invalidParams, "unknown data packet kind"));
        return;
    }
    // A refused packet ends the call before the pull, so metadata the subclass has ready waits for
    // a later packet that is taken.
    if (!taken) {
        *outResult = Result<void>(error(ErrorCode::otherError, "data packet not taken"));
        return;
    }

    std::vector<IMetadataPacket*> metadataPackets;
    const bool pulled = pullMetadataPackets(&metadataPackets);
    // Runs even when the pull answered false, since each listed packet carries a reference that
    // must be released. With two packets listed and false answered, both reach the handler and the
    // result is still otherError.
    for (IMetadataPacket* packet: metadataPackets) pushMetadataPacket(packet);
    if (!pulled) *outResult = Result<void>(error(ErrorCode::otherError, "metadata packets not pulled"));
}

void ConsumingDeviceAgent::finalize()
{
    // Declared before the lock so that it is destroyed after it: the handler's reference is
    // released with the mutex already free.
    Ptr<IHandler> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped = std::move(m_handler);
}

void ConsumingDeviceAgent::doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>* outResult,
                                                              const IActiveSettingChangedAction*)
{
    *outResult = Result<const IActiveSettingChangedResponse*>();
}

// The default push operations answer true, so a kind the subclass does not override counts as
// taken and the pull still follows.
bool ConsumingDeviceAgent::pushCompressedVideoFrame(const ICompressedVideoPacket*) { return true; }

bool ConsumingDeviceAgent::pushUncompressedVideoFrame(const IUncompressedVideoFrame*) { return true; }

bool ConsumingDeviceAgent::pushCustomMetadataPacket(const ICustomMetadataPacket*) { return true; }

bool ConsumingDeviceAgent::pullMetadataPackets(std::vector<IMetadataPacket*>*) { return true; }

Result<const ISettingsResponse*> ConsumingDeviceAgent::settingsReceived()
{
    return Result<const ISettingsResponse*>();
}

void ConsumingDeviceAgent::pushMetadataPacket(IMetadataPacket* metadataPacket)
{
    // Takes over the caller's reference, which is released on return even when no handler is set.
    const Ptr<IMetadataPacket> packet = toPtr(metadataPacket);
    // Holds its own reference, so a finalize on another thread cannot destroy the handler during
    // the call below.
    const Ptr<IHandler> target = handler();
    if (packet && target) target->handleMetadata(packet.get());
}

std::map<std::string, std::string> ConsumingDeviceAgent::currentSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

Ptr<IDeviceAgent::IHandler> ConsumingDeviceAgent::handler() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handler;
}

}  // namespace analytics
}  // namespace sdk
}  // namespace nx
