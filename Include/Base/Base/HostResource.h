#ifndef __QKBASE_HOSTRESOURCE_H__
#define __QKBASE_HOSTRESOURCE_H__

#include "Base/Defs.h"

#include <memory>
#include <string>

namespace Public {
namespace Base {

// A monitor of one host resource. No kind of monitor exists on this system,
// so none is ever made.
class ResourceMonitor;

// Entry of the host resource monitors.
class BASE_API HostResource {
public:
    // Kinds of monitors; none has an effect.
    enum HostResourceType : int32_t {
        HostResourceType_Cpu = 0,
        HostResourceType_Memory = 1,
        HostResourceType_Disk = 2,
        HostResourceType_Network = 3,
    };

    // Always an empty pointer. The first call makes the process-wide
    // monitor manager.
    static std::shared_ptr<ResourceMonitor> createMonitor(HostResourceType type, const std::string& name);

    // Releases the monitor manager (called by BaseSystem::uninit).
    static void uninit();

private:
    HostResource() = delete;
};

}  // namespace Base
}  // namespace Public

#endif
