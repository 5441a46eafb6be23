#pragma once
// Puts the whole test program (and every peer it starts) into a network
// namespace of its own with only loopback up, for servers that listen on
// every interface. Include it in the program's sources: the namespace is
// made during static initialisation, before any thread starts.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>

namespace TestSupport {

inline bool makePrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}
inline const bool privateNetwork = makePrivateNetwork();

}  // namespace TestSupport

#define SKIP_WITHOUT_PRIVATE_NETWORK() \
    if (!TestSupport::privateNetwork) GTEST_SKIP() << "no network namespace here"
