#ifndef __QKBASE_HOST_H__
#define __QKBASE_HOST_H__

#include "Base/ConnectInfo.h"
#include "Base/Defs.h"
#include "Base/IPInfo.h"
#include "Base/NetworkInfo.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct sockaddr;

namespace Public {
namespace Base {

// Dotted text of an IPv4 address (family AF_INET); "" for every other
// family or a null address.
BASE_API std::string getAddrString(int family, const sockaddr* address);

// Facts about the machine the program runs on. Static operations only;
// failures are reported by a false result or an empty text, never thrown
// or logged.
class BASE_API Host {
public:
    // ---- host facts ----

    // Called by BaseSystem::init/uninit; nothing to set up.
    static void init();
    static void uninit();

    // Fixed answers: project type 2, system type 2, 64 bits.
    static int getSoftwareProjectType();
    static int getSoftwareSystemType();
    static int getSoftwareSystemBits();

    // The kernel's release text (uname -r) and version text (uname -v).
    static std::string getSystemVersion();
    static std::string getSystemVerAndBits();

    // Both always "".
    static std::string getMachineID();
    static std::string getHostName();

    // Configured processors.
    static int getProcessorNum();

    // "/".
    static std::string getSystemDisk();

    // The file system holding "/": count 1, total and free (available to
    // unprivileged users) space in MiB. False, arguments untouched, when it
    // cannot be queried. The bool has no effect.
    static bool getVolumeNumAndSpaceInfo(int& count, unsigned long& totalMiB, unsigned long& freeMiB,
                                         bool unused = false);

    // From /proc/meminfo: total memory and vmalloc space in MiB, and the
    // used share of each in percent (0 when the total is 0). False,
    // arguments untouched, when the file or one of its keys is missing.
    static bool getMemoryUsage(unsigned long& totalMiB, unsigned long& vmallocTotalMiB,
                               unsigned long& memUsedPercent, unsigned long& vmallocUsedPercent);

    // The processor model as the kernel names it: the rest of the first
    // "model name" line of /proc/cpuinfo after the colon, leading blank and
    // line end included; "" when there is none.
    static std::string getCpuModel();

    // Serial numbers from the dmidecode tool (run by absolute path, its
    // output read through a pipe). Both append to serial and are true when
    // serial is not empty afterwards. The board serial needs the superuser
    // (false at once otherwise) and skips the value "None"; the processor
    // "ID:" value keeps its line end.
    static bool getMainboardSerialNumber(std::string& serial);
    static bool getCpuSerialNumber(std::string& serial);

    // Always true; the argument is left unchanged.
    static bool getBIOSSerialNumber(std::string& serial);
    static bool getComputerSystemProductUuid(std::string& uuid);

    // Always false.
    static bool checkInternet(const std::string& address);

    // ---- network interfaces ----

    // Interfaces by label with their IPv4 addresses (one address a name:
    // the one listed last). Refreshed once a second while the global timer
    // runs, enumerated on each call otherwise. When no interface has an
    // IPv4 address, one unnamed record with the address from guessMyIpaddr,
    // or nothing.
    static std::map<std::string, NetworkInfo> getNetworkInfos();
    // The same records keyed by index (all 0, so at most one record).
    static std::map<uint32_t, NetworkInfo> getNetworkInfosByIndex();
    // infos = getNetworkInfos(); defaultLabel = the label of the record
    // holding guessMyIpaddr(""), or "". True when infos is not empty.
    static bool getNetworkInfosAndDefaultMac(std::map<std::string, NetworkInfo>& infos,
                                             std::string& defaultLabel);
    // The default record, else the first one. False, info untouched, when
    // there is none.
    static bool guessMyIpInfo(NetworkInfo& info);
    // The local IPv4 address the system would use toward target (dotted
    // IPv4; the built-in probe address when empty); "" when it cannot tell
    // or target is not a dotted IPv4 address. Sends nothing.
    static std::string guessMyIpaddr(const std::string& target = std::string());
    // Netmasks and gateways for known addresses, used by later listings.
    static void setLocalNetworkIps(const std::map<std::string, IPInfo>& ips);
    // Takes the interface name (or the default interface when empty) down,
    // sets the first address of info with its netmask and, when given, a
    // default route through its gateway, and takes it up. The tools run by
    // absolute path without a shell. False when no interface name is found,
    // or when the name or any address is not well-formed (nothing is run
    // then); the tools' own failures are not seen.
    static bool setIPInfo(const NetworkInfo& info, const std::string& name = std::string());

    // ---- ports and connections ----
    // The socket table comes from the netstat tool (run by absolute path,
    // no shell) on every call; IPv6 sockets and lines of another shape are
    // left out.

    // The IPv4 sockets of type, in the order the tool lists them; empty
    // when the tool cannot be run.
    static std::vector<ConnectInfo> getConnectInfos(SocketType type);
    // The local ports of getConnectInfos(type).
    static std::set<uint16_t> getNowUsedPortMap(SocketType type);
    // port is in getNowUsedPortMap(type).
    static bool checkPortIsUsed(unsigned short port, SocketType type);
    // A port not in use: candidates are start plus a counter shared by all
    // callers of one type, rising with every candidate and wrapping at 16
    // bits; port 0 is never a candidate. The table is read at most once
    // every 3000 ms per type, and ports handed out are remembered until the
    // next read, so two calls never give the same port in between. 0 when
    // every port is taken.
    static unsigned short getAvailablePort(unsigned short start, SocketType type);
    // Owners of a port (process id -> name): not supported, always empty.
    static std::map<uint32_t, std::string> getPortOwnInfo(unsigned short port, SocketType type);

private:
    Host() = delete;
};

}  // namespace Base
}  // namespace Public

#endif
