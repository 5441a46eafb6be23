#pragma once
// Runs a test body in a forked child inside a network namespace of its own,
// so tests can add veth pairs, addresses and routes without touching the
// host. The body's gtest assertions print in the child as they fail; the
// child's exit status tells the parent whether any did.

#include "ForkedChild.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace TestSupport {

// Exit status of a child that could not make its namespace.
constexpr int NetNamespaceUnavailable = 77;

// Runs body in a new network namespace (a forked child). Fails the test
// when the body failed or the child crashed; returns false (the caller
// skips) when namespaces are not permitted here.
inline bool runInNetNamespace(const std::function<void()>& body,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(120000))
{
    ChildEnd end = runInChild(
        [&body]() {
            if (::unshare(CLONE_NEWNET) != 0) return NetNamespaceUnavailable;
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeout);
    if (end.exited && end.status == NetNamespaceUnavailable) return false;
    EXPECT_TRUE(end.ok()) << "network-namespace child: " << end.describe();
    return true;
}

// Runs a shell command line inside the namespace; a failure fails the test.
inline bool netSetup(const std::string& commandLine)
{
    int status = -1;
    std::string output = runCommand(commandLine + " 2>&1", &status);
    EXPECT_EQ(status, 0) << commandLine << ": " << output;
    return status == 0;
}

// What a name namespace offers its body.
struct NameNamespace {
    // Addresses of the interface "d0" (one end of a veth pair whose other
    // end has no address): a host address of each family; other addresses
    // of its subnets (10.77.0.0/24, fd00:77::/64) are black holes.
    static const char* ipv4() { return "10.77.0.1"; }
    static const char* ipv6() { return "fd00:77::1"; }
};

// Runs body in a forked child inside new network and mount namespaces: lo
// up, an interface with IPv4 and IPv6 addresses (lookups skip families
// that only loopback carries), and /etc/hosts and /etc/resolv.conf replaced
// by bind mounts of the given texts. False when namespaces are not
// permitted here (the caller skips).
inline bool runInNameNamespace(const std::string& hostsText, const std::string& resolvText,
                               const std::function<void()>& body,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(120000))
{
    ChildEnd end = runInChild(
        [&]() {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return NetNamespaceUnavailable;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return NetNamespaceUnavailable;
            char dir[] = "/tmp/qk-names-XXXXXX";
            if (::mkdtemp(dir) == nullptr) return NetNamespaceUnavailable;
            const std::string hosts = std::string(dir) + "/hosts", resolv = std::string(dir) + "/resolv.conf";
            writeFile(hosts, hostsText);
            writeFile(resolv, resolvText);
            if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                return NetNamespaceUnavailable;
            if (!netSetup("ip link set lo up && ip link add d0 type veth peer name d1 && "
                          "ip addr add 10.77.0.1/24 dev d0 && ip -6 addr add fd00:77::1/64 dev d0 nodad && "
                          "ip link set d1 up && ip link set d0 up"))
                return 1;
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeout);
    if (end.exited && end.status == NetNamespaceUnavailable) return false;
    EXPECT_TRUE(end.ok()) << "name-namespace child: " << end.describe();
    return true;
}

}  // namespace TestSupport

// Skips the current test with a clear message when the body could not get
// a network namespace.
#define RUN_IN_NET_NAMESPACE(...)                                                                         \
    do {                                                                                                  \
        if (!::TestSupport::runInNetNamespace(__VA_ARGS__))                                               \
            GTEST_SKIP() << "network namespaces are not permitted here (unshare(CLONE_NEWNET) failed); " \
                            "run as root or with CAP_SYS_ADMIN";                                          \
    } while (0)
