#ifndef __QKBASE_HOSTSEAM_H__
#define __QKBASE_HOSTSEAM_H__

// Private: the files, tools and queries behind Host, replaceable so tests
// can feed canned kernel files, fake tools and odd file systems. An empty
// text or nullptr restores the real one.

#include "Base/Defs.h"

#include <string>

struct statfs;

namespace Public {
namespace Base {
namespace HostSeam {

// Instead of "/proc/meminfo" and "/proc/cpuinfo".
BASE_API void setMeminfoPath(const std::string& path);
BASE_API void setCpuinfoPath(const std::string& path);

// statfs(2) as Host calls it for the system disk.
typedef int (*StatfsSource)(const char* path, struct statfs* result);
BASE_API void setStatfsSource(StatfsSource source);

// Absolute paths of the tools Host runs, instead of the system's
// "/usr/sbin/dmidecode", "/usr/sbin/ip", "/usr/sbin/ifconfig" and
// "/usr/sbin/route".
BASE_API void setDmidecodePath(const std::string& path);
BASE_API void setNetworkToolPaths(const std::string& ip, const std::string& ifconfig, const std::string& route);

// The current values, for the library's own use.
std::string meminfoPath();
std::string cpuinfoPath();
StatfsSource statfsSource();
std::string dmidecodePath();
std::string ipPath();
std::string ifconfigPath();
std::string routePath();

}  // namespace HostSeam
}  // namespace Base
}  // namespace Public

#endif
