/*
 * Asks for a monitor of several kinds, one outside the enum's names, and expects none back, while
 * the shared manager is held after a call until uninit lets it go.
 */
#include "Base/HostResource.h"

#include "Base/RecourceProcSeam.h"

#include <gtest/gtest.h>

using Public::Base::HostResource;
using Public::Base::RecourceProcSeam::monitorManagerHeld;

TEST(HostResource, NoMonitorIsEverMade)
{
    EXPECT_FALSE(monitorManagerHeld());
    for (auto type : {HostResource::HostResourceType_Cpu, HostResource::HostResourceType_Memory,
                      HostResource::HostResourceType_Disk, HostResource::HostResourceType_Network,
                      static_cast<HostResource::HostResourceType>(99)}) {
        EXPECT_FALSE(HostResource::createMonitor(type, "name"));
        EXPECT_TRUE(monitorManagerHeld());
    }
    HostResource::uninit();
    EXPECT_FALSE(monitorManagerHeld());
    // Calling uninit with nothing held changes nothing, and the manager can be taken again
    // afterwards.
    HostResource::uninit();
    EXPECT_FALSE(HostResource::createMonitor(HostResource::HostResourceType_Cpu, ""));
    EXPECT_TRUE(monitorManagerHeld());
    HostResource::uninit();
}
