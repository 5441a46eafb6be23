/*
 * Holds one shared ResourceMonitorManager behind a mutex: createMonitor makes it on first demand,
 * uninit lets it go, and a later createMonitor makes a new one.
 */
#include "Base/HostResource.h"
#include "Base/ResourceMonitorManager.h"

#include "Base/RecourceProcSeam.h"

#include <mutex>

namespace Public {
namespace Base {

namespace {

std::mutex monitorManagerLock;
std::shared_ptr<ResourceMonitorManager> monitormanager;

}  // namespace

ResourceMonitorManager::~ResourceMonitorManager() {}

std::shared_ptr<ResourceMonitor> HostResource::createMonitor(HostResourceType, const std::string&)
{
    std::lock_guard<std::mutex> lock(monitorManagerLock);
    if (!monitormanager) monitormanager = std::make_shared<ResourceMonitorManager>();
    return std::shared_ptr<ResourceMonitor>();
}

void HostResource::uninit()
{
    // Declared outside the locked block, so if this was the last reference, the manager is
    // destroyed after the mutex is released.
    std::shared_ptr<ResourceMonitorManager> released;
    {
        std::lock_guard<std::mutex> lock(monitorManagerLock);
        released.swap(monitormanager);
    }
}

bool RecourceProcSeam::monitorManagerHeld()
{
    std::lock_guard<std::mutex> lock(monitorManagerLock);
    return static_cast<bool>(monitormanager);
}

}  // namespace Base
}  // namespace Public
