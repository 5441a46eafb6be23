#pragma once
// Where the HTTP benchmarks run: the servers (ours and the reference) on
// cores 0 and 1, their clients on cores 2 and 3, so both meet the same
// clients on the same cores.

#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

namespace BenchSupport {

const char* const ClientCores = "2,3";

inline void pinToCores(int first, int second)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    CPU_SET(second, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
}

// The calling thread (or, before any thread starts, the process).
inline void pinToServerCores() { pinToCores(0, 1); }
inline void pinToClientCores() { pinToCores(2, 3); }

// command, run through taskset on the client cores.
inline std::string onClientCores(const std::string& command)
{
    return std::string("taskset -c ") + ClientCores + " " + command;
}

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace BenchSupport
