// ctest-link: taliverde_config_plugin_host
//
// The server calls the plug-in's objects through their virtual tables, so
// each operation must sit in its slot (see VirtualSlots.h). Also the
// counting and the interface queries the server relies on.

#include "DeviceAgent.h"
#include "Engine.h"
#include "Plugin.h"

#include "nx/sdk/String.h"

#include "VirtualSlots.h"

#include <gtest/gtest.h>

#include <vector>

namespace sample = nx::vms_server_plugins::analytics::sample;
using namespace nx::sdk;

namespace {

using TestSupport::consecutiveFrom;
using TestSupport::slotOf;

// Not meant to be instantiated. It derives from the class so that protected operations can be
// named too: C++ allows a pointer to a protected member only when it is formed through the derived
// type. The list is the expected order of the slots, so its sequence must not be rearranged for
// looks.
struct PluginSlots : sample::Plugin {
    static std::vector<long> slots()
    {
        return {slotOf(&PluginSlots::queryInterface), slotOf(&PluginSlots::addRef),
                slotOf(&PluginSlots::releaseRef), slotOf(&PluginSlots::setUtilityProvider),
                slotOf(&PluginSlots::getManifest), slotOf(&PluginSlots::doCreateEngine),
                slotOf(&PluginSlots::instanceId), slotOf(&PluginSlots::doObtainEngine),
                slotOf(&PluginSlots::manifestString)};
    }
};

// The operations a caller reaches through the interface come first, and the last three follow
// them. A virtual function inserted between two of these moves the later ones, and a caller built
// against the old order would then reach the wrong function.
struct EngineSlots : sample::Engine {
    static std::vector<long> slots()
    {
        return {slotOf(&EngineSlots::queryInterface),
                slotOf(&EngineSlots::addRef),
                slotOf(&EngineSlots::releaseRef),
                slotOf(&EngineSlots::setEngineInfo),
                slotOf(&EngineSlots::doSetSettings),
                slotOf(&EngineSlots::getIntegrationSideSettings),
                slotOf(&EngineSlots::getManifest),
                slotOf(&EngineSlots::isCompatible),
                slotOf(&EngineSlots::doObtainDeviceAgent),
                slotOf(&EngineSlots::doExecuteAction),
                slotOf(&EngineSlots::setHandler),
                slotOf(&EngineSlots::doGetSettingsOnActiveSettingChange),
                slotOf(&EngineSlots::manifestString),
                slotOf(&EngineSlots::settingsReceived),
                slotOf(&EngineSlots::executeAction)};
    }
};

// The list ends with the agent's push, pull and settings operations. They belong to the check as
// well, since a gap anywhere in the sequence means an operation that is not listed.
struct DeviceAgentSlots : sample::DeviceAgent {
    static std::vector<long> slots()
    {
        return {slotOf(&DeviceAgentSlots::queryInterface),
                slotOf(&DeviceAgentSlots::addRef),
                slotOf(&DeviceAgentSlots::releaseRef),
                slotOf(&DeviceAgentSlots::doSetSettings),
                slotOf(&DeviceAgentSlots::getIntegrationSideSettings),
                slotOf(&DeviceAgentSlots::getManifest),
                slotOf(&DeviceAgentSlots::setHandler),
                slotOf(&DeviceAgentSlots::doSetNeededMetadataTypes),
                slotOf(&DeviceAgentSlots::doPushDataPacket),
                slotOf(&DeviceAgentSlots::finalize),
                slotOf(&DeviceAgentSlots::doGetSettingsOnActiveSettingChange),
                slotOf(&DeviceAgentSlots::manifestString),
                slotOf(&DeviceAgentSlots::pushCompressedVideoFrame),
                slotOf(&DeviceAgentSlots::pushUncompressedVideoFrame),
                slotOf(&DeviceAgentSlots::pushCustomMetadataPacket),
                slotOf(&DeviceAgentSlots::pullMetadataPackets),
                slotOf(&DeviceAgentSlots::settingsReceived)};
    }
};

TEST(ConfigSdkSlots, OperationsSitInTheirOrderAfterTheDestructor)
{
    const auto plugin = PluginSlots::slots();
    // Counting starts at 2 because a virtual destructor takes two entries, 0 and 1, in the Itanium
    // C++ ABI. The nine plug-in operations therefore have to occupy slots 2 to 10.
    EXPECT_EQ(plugin, consecutiveFrom(2, plugin.size()));
    const auto engine = EngineSlots::slots();
    EXPECT_EQ(engine, consecutiveFrom(2, engine.size()));
    const auto agent = DeviceAgentSlots::slots();
    EXPECT_EQ(agent, consecutiveFrom(2, agent.size()));
}

TEST(ConfigSdkSlots, CountStartsAtOneAndQueriesFollowTheInterfaceChain)
{
    // Held by a raw pointer so that each change of the count is visible; a smart pointer would add
    // and release on its own.
    StringMap* map = new StringMap();
    EXPECT_EQ(map->refCount(), 1);

    // A successful query adds a reference, which the receiver has to release.
    IRefCountable* asMap = map->queryInterface(IStringMap::interfaceId());
    EXPECT_EQ(asMap, static_cast<IStringMap*>(map));
    EXPECT_EQ(map->refCount(), 2);
    IRefCountable* asBase = map->queryInterface(IRefCountable::interfaceId());
    EXPECT_NE(asBase, nullptr);
    EXPECT_EQ(map->refCount(), 3);

    // Ids are compared by text, as between separately built binaries.
    const InterfaceId sameText{"nx::sdk::IStringMap"};
    // sameText lies at another address than the library's own id, so a comparison by pointer would
    // fail here. The answer is not stored, but its reference counts and is given back through map
    // below.
    EXPECT_NE(map->queryInterface(&sameText), nullptr);
    EXPECT_EQ(map->queryInterface(IString::interfaceId()), nullptr);
    EXPECT_EQ(map->queryInterface(nullptr), nullptr);
    // The two failed queries answered null and left the count alone; creation and three successful
    // queries make 4.
    EXPECT_EQ(map->refCount(), 4);

    EXPECT_EQ(map->releaseRef(), 3);
    EXPECT_EQ(asMap->releaseRef(), 2);
    EXPECT_EQ(asBase->releaseRef(), 1);
    // The fourth release matches the fourth reference. The object is gone after it, so none of the
    // three pointers may be used any more.
    EXPECT_EQ(map->releaseRef(), 0);  // deleted; ASan reports a leak or a double delete
}

}  // namespace
