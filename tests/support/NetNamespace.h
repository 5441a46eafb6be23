#pragma once
// Runs a test body in a forked child inside a network namespace of its own,
// so tests can add veth pairs, addresses and routes without touching the
// host. The body's gtest assertions print in the child as they fail; the
// child's exit status tells the parent whether any did.

#include "ForkedChild.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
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

}  // namespace TestSupport

// Skips the current test with a clear message when the body could not get
// a network namespace.
#define RUN_IN_NET_NAMESPACE(...)                                                                         \
    do {                                                                                                  \
        if (!::TestSupport::runInNetNamespace(__VA_ARGS__))                                               \
            GTEST_SKIP() << "network namespaces are not permitted here (unshare(CLONE_NEWNET) failed); " \
                            "run as root or with CAP_SYS_ADMIN";                                          \
    } while (0)
