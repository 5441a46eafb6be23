/*
 * Lists the network interfaces with their IPv4 addresses, guesses which address the system sends
 * from, and changes an interface's settings through external tools. HostNetworkInfos holds a list
 * that the global timer rebuilds; Host copies it, or enumerates directly when the timer manager
 * has not started. The table given to setLocalNetworkIps fills in netmasks and gateways that
 * enumeration leaves empty. That table and the cached list each have their own mutex, and neither
 * is held while a tool runs.
 */
#include "Base/Host.h"

#include "Base/Process.h"
#include "HostNetworkInfos.h"
#include "HostSeam.h"
#include "NetlinkIfaddrs.h"

#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

// Asked for the local address when the caller names no target: a public
// name server outside any local network.
const char* const DefaultProbeAddress = "8.8.8.8";
const uint16_t ProbePort = 11111;

// Netmasks and gateways supplied by the program for known addresses.
// Never destroyed: the timer refresh may still read them during exit.
std::mutex& gLocalMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, IPInfo>& gLocalIpInfos()
{
    static std::map<std::string, IPInfo>* infos = new std::map<std::string, IPInfo>;
    return *infos;
}

// Copies the record out under the lock, because setLocalNetworkIps may replace the whole table as
// soon as the lock is released. found is left alone when the address is unknown.
bool findLocalIpInfo(const std::string& ip, IPInfo& found)
{
    std::lock_guard<std::mutex> lock(gLocalMutex());
    std::map<std::string, IPInfo>::const_iterator it = gLocalIpInfos().find(ip);
    if (it == gLocalIpInfos().end()) return false;
    found = it->second;
    return true;
}

// The canonical dotted form of an IPv4 address; false for anything else.
bool canonicalIPv4(const std::string& text, std::string& canonical)
{
    in_addr address;
    // inet_pton takes just the full four-part decimal form, so host names and short forms such as
    // "10.1" are refused. The result is written anew from the parsed bytes instead of passing on
    // the caller's text.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    char buffer[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) == nullptr) return false;
    canonical = buffer;
    return true;
}

// A name the network tools can only read as an interface name: 1 to 15
// characters from a fixed set, never starting like an option.
bool validInterfaceName(const std::string& name)
{
    // 15 characters is the kernel's limit, IFNAMSIZ less the terminator. The colon in the set
    // below admits alias names such as "eth0:1".
    if (name.empty() || name.size() > 15 || name[0] == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void runNetworkTool(const std::string& path, const std::vector<std::string>& args)
{
    // Their failures are not reported to the caller.
    Process::runTool(path, args, nullptr);
}

}  // namespace

// Gives text for AF_INET only. build() relies on the empty result for other families to drop IPv6
// entries.
std::string getAddrString(int family, const sockaddr* address)
{
    if (family != AF_INET || address == nullptr) return std::string();
    char buffer[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof(buffer)) == nullptr) return std::string();
    return buffer;
}

// ---- HostNetworkInfos ----

std::shared_ptr<HostNetworkInfos> HostNetworkInfos::instance()
{
    // Kept until the process ends, past static destruction, so a timer
    // tick during exit never meets a destroyed list.
    static std::shared_ptr<HostNetworkInfos>* gNetworkInfos =
        new std::shared_ptr<HostNetworkInfos>(std::make_shared<HostNetworkInfos>());
    return *gNetworkInfos;
}

HostNetworkInfos::HostNetworkInfos() : infos(build()) {}

HostNetworkInfos::~HostNetworkInfos() {}

// An empty map can mean that enumeration failed or that no IPv4 address was listed; callers cannot
// tell the two apart.
std::map<std::string, NetworkInfo> HostNetworkInfos::build()
{
    std::map<std::string, NetworkInfo> list;
    ifaddrs* all = nullptr;
    if (Netlink::getIfaddrs(&all) != 0) return list;
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        // An entry may come without an address, so this test has to stand before sa_family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        IPInfo ip;
        ip.ip = getAddrString(family, entry->ifa_addr);
        ip.netmask = getAddrString(family, entry->ifa_netmask);
        // IPv6 entries pass the family test above but end here, as they have no text form.
        if (ip.ip.empty()) continue;

        // Values supplied by the program only fill gaps: a netmask reported by the system wins
        // over the local one.
        IPInfo local;
        if (findLocalIpInfo(ip.ip, local)) {
            if (ip.netmask.empty()) ip.netmask = local.netmask;
            if (ip.gateway.empty()) ip.gateway = local.gateway;
        }

        NetworkInfo info;
        info.ips[ip.ip] = ip;
        info.name = entry->ifa_name;
        info.label = entry->ifa_name;
        info.valid = true;
        // A later address of the same name replaces the earlier one.
        list[info.label] = info;
    }
    // The records hold their own copies of the names and addresses, so the enumeration can be
    // released before returning.
    Netlink::freeIfaddrs(all);
    return list;
}

// After the swap, fresh holds the old list. It is declared before the lock and so destroyed after
// it, which keeps the freeing of the old records outside the mutex as well.
void HostNetworkInfos::onPoolTimerProc()
{
    std::map<std::string, NetworkInfo> fresh = build();
    std::lock_guard<std::mutex> lock(mutex);
    infos.swap(fresh);
}

// The manager is held weakly, so this list does not keep it alive. If it has gone or been
// replaced, known differs from current and the list registers again. The object must be owned by a
// shared_ptr, as instance() ensures, or shared_from_this() fails.
void HostNetworkInfos::registerWith(const std::shared_ptr<globalTimerObjectManager>& current)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<globalTimerObjectManager> known = manager.lock();
        if (known == current) return;
        manager = current;
    }
    // Called after the lock is released, so whatever locking the manager does never nests inside
    // this mutex.
    current->addGlobalTimerObject(shared_from_this());
}

std::map<std::string, NetworkInfo> HostNetworkInfos::copy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return infos;
}

// ---- Host ----

std::map<std::string, NetworkInfo> Host::getNetworkInfos()
{
    // Registration is repeated on every call because the manager may have changed since the last
    // one; with the same manager it does nothing.
    std::shared_ptr<HostNetworkInfos> cached = HostNetworkInfos::instance();
    std::shared_ptr<globalTimerObjectManager> manager = globalTimerObjectManager::instance();
    cached->registerWith(manager);

    std::map<std::string, NetworkInfo> infos = manager->haveStart() ? cached->copy() : HostNetworkInfos::build();
    if (!infos.empty()) return infos;

    // No interface with an IPv4 address was listed: fall back to the
    // address the system would send from.
    std::string address = guessMyIpaddr(std::string());
    if (address.empty()) return infos;
    IPInfo ip;
    IPInfo local;
    if (findLocalIpInfo(address, local)) ip = local;
    // Set after the copy from the local table, so the record carries the guessed address whatever
    // the table's own ip field says.
    ip.ip = address;
    NetworkInfo info;
    info.ips[address] = ip;
    info.valid = true;
    infos[info.label] = info;
    return infos;
}

std::map<uint32_t, NetworkInfo> Host::getNetworkInfosByIndex()
{
    std::map<uint32_t, NetworkInfo> byIndex;
    std::map<std::string, NetworkInfo> infos = getNetworkInfos();
    for (std::map<std::string, NetworkInfo>::const_iterator it = infos.begin(); it != infos.end(); ++it)
        byIndex[it->second.index] = it->second;
    return byIndex;
}

bool Host::getNetworkInfosAndDefaultMac(std::map<std::string, NetworkInfo>& infos, std::string& defaultLabel)
{
    infos = getNetworkInfos();
    defaultLabel.clear();
    std::string address = guessMyIpaddr(std::string());
    if (!address.empty()) {
        for (std::map<std::string, NetworkInfo>::const_iterator it = infos.begin(); it != infos.end(); ++it) {
            if (it->second.ips.count(address) != 0) {
                defaultLabel = it->second.label;
                break;
            }
        }
    }
    return !infos.empty();
}

bool Host::guessMyIpInfo(NetworkInfo& info)
{
    std::map<std::string, NetworkInfo> infos;
    std::string defaultLabel;
    getNetworkInfosAndDefaultMac(infos, defaultLabel);
    if (!defaultLabel.empty()) {
        std::map<std::string, NetworkInfo>::const_iterator it = infos.find(defaultLabel);
        if (it != infos.end()) {
            info = it->second;
            return true;
        }
    }
    if (infos.empty()) return false;
    // Without a default, the first record in the map's key order is taken, so "eth0" comes before
    // "wlan0".
    info = infos.begin()->second;
    return true;
}

// target must be a numeric IPv4 address, as names are not resolved. A text that does not parse, a
// missing route or a failed socket call all give an empty result. The call also leaves SIGPIPE
// ignored for the whole process.
std::string Host::guessMyIpaddr(const std::string& target)
{
    ::signal(SIGPIPE, SIG_IGN);

    sockaddr_in remote;
    memset(&remote, 0, sizeof(remote));
    remote.sin_family = AF_INET;
    remote.sin_port = htons(ProbePort);
    const char* text = target.empty() ? DefaultProbeAddress : target.c_str();
    if (::inet_pton(AF_INET, text, &remote.sin_addr) != 1) return std::string();

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    std::string result;
    // Connecting a datagram socket only picks the route and the source
    // address; nothing is sent.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        sockaddr_in local;
        socklen_t length = sizeof(local);
        memset(&local, 0, sizeof(local));
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
            local.sin_addr.s_addr != htonl(INADDR_ANY))
            result = getAddrString(AF_INET, reinterpret_cast<sockaddr*>(&local));
    }
    ::close(fd);
    return result;
}

// Replaces the whole table; earlier entries are not merged. Lists already built keep their values,
// so the cached one shows the change after its next rebuild.
void Host::setLocalNetworkIps(const std::map<std::string, IPInfo>& ips)
{
    std::lock_guard<std::mutex> lock(gLocalMutex());
    if (&ips == &gLocalIpInfos()) return;
    gLocalIpInfos() = ips;
}

// An empty name selects the default interface, or else the first one listed. False means nothing
// was run; true means the tools were started in order, not that they succeeded.
bool Host::setIPInfo(const NetworkInfo& info, const std::string& name)
{
    std::string interfaceName = name;
    if (interfaceName.empty()) {
        std::map<std::string, NetworkInfo> infos;
        std::string defaultLabel;
        getNetworkInfosAndDefaultMac(infos, defaultLabel);
        std::map<std::string, NetworkInfo>::const_iterator it = infos.find(defaultLabel);
        if (!defaultLabel.empty() && it != infos.end())
            interfaceName = it->second.name;
        else if (!infos.empty())
            interfaceName = infos.begin()->second.name;
        if (interfaceName.empty()) return false;
    }

    // Everything the tools will see is checked before any of them runs:
    // they run as the superuser and read their arguments as options,
    // names and addresses.
    if (!validInterfaceName(interfaceName)) return false;
    std::string ip, netmask, gateway;
    if (!info.ips.empty()) {
        // Only the first address in the map's order is applied; further ones are ignored.
        const IPInfo& first = info.ips.begin()->second;
        // Address and netmask go together: if either is empty, ifconfig is not run, though a
        // gateway is still checked and added.
        if (!first.ip.empty() && !first.netmask.empty()) {
            if (!canonicalIPv4(first.ip, ip) || !canonicalIPv4(first.netmask, netmask)) return false;
        }
        if (!first.gateway.empty() && !canonicalIPv4(first.gateway, gateway)) return false;
    }

    const std::string ipTool = HostSeam::ipPath();
    // The link goes down and up again even when neither an address nor a gateway was given, so
    // each successful call interrupts the interface.
    runNetworkTool(ipTool, {"link", "set", interfaceName, "down"});
    if (!ip.empty()) runNetworkTool(HostSeam::ifconfigPath(), {interfaceName, ip, "netmask", netmask});
    if (!gateway.empty())
        runNetworkTool(HostSeam::routePath(), {"add", "default", "gw", gateway, interfaceName});
    runNetworkTool(ipTool, {"link", "set", interfaceName, "up"});
    return true;
}

}  // namespace Base
}  // namespace Public
