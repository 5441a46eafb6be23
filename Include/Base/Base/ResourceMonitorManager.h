#ifndef __QKBASE_RESOURCEMONITORMANAGER_H__
#define __QKBASE_RESOURCEMONITORMANAGER_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// The process-wide keeper of resource monitors that HostResource holds
// alive between its first createMonitor and uninit. No monitors exist yet.
class BASE_API ResourceMonitorManager {
public:
    virtual ~ResourceMonitorManager();
};

}  // namespace Base
}  // namespace Public

#endif
