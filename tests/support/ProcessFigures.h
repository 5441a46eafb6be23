#pragma once
// Resident memory and CPU time of a process, read from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace TestSupport {

// VmRSS in KiB; 0 when the process is gone.
inline long residentKiB(pid_t pid = ::getpid())
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// User and system CPU seconds in a /proc stat file (of a process or of one
// of its threads); 0 when it cannot be read.
inline double cpuSecondsOfStat(const std::string& path)
{
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos || end + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: the state is field 3, utime field 14, stime field 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return (double)(user + system) / (double)::sysconf(_SC_CLK_TCK);
}

// User and system CPU seconds the process has used.
inline double cpuSeconds(pid_t pid = ::getpid())
{
    return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace TestSupport
