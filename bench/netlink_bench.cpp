// The library's netlink getifaddrs against glibc's, on this host's
// interfaces, plus the Host list built on top of it.

#include "Base/Host.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <ifaddrs.h>

namespace {

typedef int (*GetIfaddrs)(struct ifaddrs**);
typedef void (*FreeIfaddrs)(struct ifaddrs*);

void BM_LibraryGetifaddrs(benchmark::State& state)
{
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        benchmark::DoNotOptimize(getifaddrs(&list));
        freeifaddrs(list);
    }
}
BENCHMARK(BM_LibraryGetifaddrs);

void BM_GlibcGetifaddrs(benchmark::State& state)
{
    // The plain names resolve to the library's exports in this program.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    GetIfaddrs get = reinterpret_cast<GetIfaddrs>(dlsym(libc, "getifaddrs"));
    FreeIfaddrs release = reinterpret_cast<FreeIfaddrs>(dlsym(libc, "freeifaddrs"));
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        benchmark::DoNotOptimize(get(&list));
        release(list);
    }
}
BENCHMARK(BM_GlibcGetifaddrs);

void BM_HostGetNetworkInfosUncached(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Public::Base::Host::getNetworkInfos());
}
BENCHMARK(BM_HostGetNetworkInfosUncached);

}  // namespace
