#ifndef __QKBASE_HOSTNETWORKINFOS_H__
#define __QKBASE_HOSTNETWORKINFOS_H__

// Private: the interface list Host keeps fresh on the global timer.

#include "Base/NetworkInfo.h"
#include "Base/globalTimerObject.h"
#include "Base/globalTimerObjectManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Public {
namespace Base {

class HostNetworkInfos : public globalTimerObject, public std::enable_shared_from_this<HostNetworkInfos> {
public:
    // The process's list, made and filled on first use.
    static std::shared_ptr<HostNetworkInfos> instance();

    // Enumerates the interfaces now: one record per name with the IPv4
    // address listed last for it.
    static std::map<std::string, NetworkInfo> build();

    HostNetworkInfos();
    ~HostNetworkInfos() override;

    unsigned int timerInterval() override { return 1000; }
    // Rebuilds the list outside the lock, then swaps it in.
    void onPoolTimerProc() override;

    // Registers with manager unless registered with it already.
    void registerWith(const std::shared_ptr<globalTimerObjectManager>& manager);
    std::map<std::string, NetworkInfo> copy();

private:
    std::mutex mutex;
    std::map<std::string, NetworkInfo> infos;
    std::weak_ptr<globalTimerObjectManager> manager;
};

}  // namespace Base
}  // namespace Public

#endif
