/*
 * Stores the replaceable paths and the statfs function that Host uses, and answers with the
 * system's own when none is set. Setters and getters go through one Settings object under its
 * mutex, so a change is seen by the next query.
 */
#include "HostSeam.h"

#include <mutex>

#include <sys/statfs.h>

namespace Public {
namespace Base {
namespace HostSeam {

namespace {

// An empty text or a null statfs stands for the system default, so a new object needs no further
// setup.
struct Settings {
    std::mutex mutex;
    std::string meminfo;
    std::string cpuinfo;
    StatfsSource statfs = nullptr;
    std::string dmidecode;
    std::string ip;
    std::string ifconfig;
    std::string route;
};

// Never destroyed: Host may be asked during static destruction.
Settings& settings()
{
    static Settings* s = new Settings;
    return *s;
}

// The member pointer chooses the field, which lets all the path settings share one locked routine.
void set(std::string Settings::*field, const std::string& value)
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*field = value;
}

// Returns a copy, because a reference could change under the caller once the lock is released.
std::string get(std::string Settings::*field, const char* fallback)
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (s.*field).empty() ? std::string(fallback) : s.*field;
}

}  // namespace

void setMeminfoPath(const std::string& path) { set(&Settings::meminfo, path); }
void setCpuinfoPath(const std::string& path) { set(&Settings::cpuinfo, path); }
void setDmidecodePath(const std::string& path) { set(&Settings::dmidecode, path); }

// Each path is stored under a separate lock, so a concurrent reader may meet a new ip path beside
// an old route path.
void setNetworkToolPaths(const std::string& ip, const std::string& ifconfig, const std::string& route)
{
    set(&Settings::ip, ip);
    set(&Settings::ifconfig, ifconfig);
    set(&Settings::route, route);
}

void setStatfsSource(StatfsSource source)
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.statfs = source;
}

std::string meminfoPath() { return get(&Settings::meminfo, "/proc/meminfo"); }
std::string cpuinfoPath() { return get(&Settings::cpuinfo, "/proc/cpuinfo"); }
std::string dmidecodePath() { return get(&Settings::dmidecode, "/usr/sbin/dmidecode"); }
std::string ipPath() { return get(&Settings::ip, "/usr/sbin/ip"); }
std::string ifconfigPath() { return get(&Settings::ifconfig, "/usr/sbin/ifconfig"); }
std::string routePath() { return get(&Settings::route, "/usr/sbin/route"); }

StatfsSource statfsSource()
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.statfs != nullptr ? s.statfs : static_cast<StatfsSource>(&::statfs);
}

}  // namespace HostSeam
}  // namespace Base
}  // namespace Public
