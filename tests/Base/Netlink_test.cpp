// ctest-labels: threaded
// The library's own getifaddrs against glibc's, in network namespaces with
// veth pairs, a high interface index, labels, point-to-point peers and
// hundreds of addresses.

#include "NetNamespace.h"
#include "Base/NetlinkIfaddrs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace TestSupport;

namespace {

typedef int (*GetIfaddrs)(struct ifaddrs**);
typedef void (*FreeIfaddrs)(struct ifaddrs*);

// glibc's own pair, looked up in libc itself: the plain names resolve to
// the library's exports in this program.
struct Glibc {
    GetIfaddrs get = nullptr;
    FreeIfaddrs release = nullptr;
    Glibc()
    {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (libc == nullptr) return;
        get = reinterpret_cast<GetIfaddrs>(dlsym(libc, "getifaddrs"));
        release = reinterpret_cast<FreeIfaddrs>(dlsym(libc, "freeifaddrs"));
    }
};

std::string describeAddress(const sockaddr* sa)
{
    if (sa == nullptr) return "-";
    char text[INET6_ADDRSTRLEN];
    switch (sa->sa_family) {
    case AF_INET: {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return std::string("inet ") + text + " port " + std::to_string(in->sin_port);
    }
    case AF_INET6: {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        return std::string("inet6 ") + text + "%" + std::to_string(in6->sin6_scope_id) + " flow " +
               std::to_string(in6->sin6_flowinfo);
    }
    case AF_PACKET: {
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(sa);
        return "packet if" + std::to_string(ll->sll_ifindex) + " type " + std::to_string(ll->sll_hatype) + " " +
               hexOf(std::string(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen));
    }
    default:
        return "family " + std::to_string(sa->sa_family);
    }
}

// One line per record, in chain order. The statistics (ifa_data) change
// between two calls, so only their presence is compared.
std::vector<std::string> describe(const ifaddrs* list)
{
    std::vector<std::string> lines;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        lines.push_back(std::string(p->ifa_name ? p->ifa_name : "(null)") + " flags " +
                        std::to_string(p->ifa_flags) + " addr " + describeAddress(p->ifa_addr) + " mask " +
                        describeAddress(p->ifa_netmask) + " brd " + describeAddress(p->ifa_broadaddr) +
                        (p->ifa_data ? " data" : " nodata"));
    }
    return lines;
}

std::vector<std::string> ours()
{
    ifaddrs* list = nullptr;
    EXPECT_EQ(getifaddrs(&list), 0);
    std::vector<std::string> lines = describe(list);
    freeifaddrs(list);
    return lines;
}

std::vector<std::string> glibcs()
{
    static Glibc glibc;
    EXPECT_NE(glibc.get, nullptr);
    if (glibc.get == nullptr) return {};
    ifaddrs* list = nullptr;
    EXPECT_EQ(glibc.get(&list), 0);
    std::vector<std::string> lines = describe(list);
    glibc.release(list);
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

// veth pairs, one of them at index 500; IPv4 with a secondary, a label and a
// point-to-point peer; IPv6 global and link-local; then `many` more
// addresses of each family on vB.
void buildNetwork(int many)
{
    TempDir dir;
    std::string batch = "link set lo up\n"
                        "link add vA index 500 type veth peer name vB\n"
                        "link add vC type veth peer name vD\n"
                        "link set vA up\nlink set vB up\nlink set vC up\n"
                        "addr add 10.1.0.1/24 brd + dev vA\n"
                        "addr add 10.1.0.2/24 dev vA\n"
                        "addr add 10.1.1.1/25 dev vA label vA:1\n"
                        "addr add 10.2.0.1 peer 10.2.0.2/32 dev vC\n"
                        "addr add fd00::1/64 dev vA nodad\n"
                        "addr add fd00:1::1/127 dev vC nodad\n";
    for (int i = 1; i <= many; ++i) {
        batch += "addr add 10.5." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/16 dev vB\n";
        char v6[64];
        snprintf(v6, sizeof(v6), "fd01::%x/64", i);
        batch += std::string("addr add ") + v6 + " dev vB nodad\n";
    }
    writeFile(dir.file("batch"), batch);
    netSetup("ip -batch " + shellQuote(dir.file("batch")));
}

}  // namespace

TEST(Netlink, NullArgumentFails)
{
    EXPECT_EQ(getifaddrs(nullptr), -1);
}

TEST(Netlink, FreeOfEmptyChainIsHarmless) { freeifaddrs(nullptr); }

TEST(Netlink, HostListEqualsGlibc)
{
    // The host's own interfaces, whatever they are here.
    EXPECT_EQ(ours(), glibcs());
}

TEST(Netlink, LoopbackOnly)
{
    RUN_IN_NET_NAMESPACE([] {
        // A fresh namespace: loopback down and without addresses.
        std::vector<std::string> down = ours();
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].rfind("lo flags ", 0), 0u) << down[0];
        EXPECT_EQ(down, glibcs());

        netSetup("ip link set lo up");
        std::vector<std::string> up = ours();
        EXPECT_EQ(up, glibcs());
        ASSERT_GE(up.size(), 2u);
        EXPECT_EQ(up[0].rfind("lo ", 0), 0u);
        EXPECT_TRUE(contains(up, "addr inet 127.0.0.1 port 0 mask inet 255.0.0.0 port 0"));
        EXPECT_NE(up[0].find("addr packet if1 type 772 000000000000 "), std::string::npos) << up[0];
    });
}

TEST(Netlink, VethLabelsPeersAndHighIndexEqualGlibc)
{
    RUN_IN_NET_NAMESPACE([] {
        buildNetwork(0);
        ASSERT_EQ(if_nametoindex("vA"), 500u);
        std::vector<std::string> lines = ours();
        EXPECT_EQ(lines, glibcs());

        // Addresses of the interface at index 500 carry its name and its
        // interface flags (a permanent address must not look like NOARP).
        unsigned vaFlags = 0;
        for (const std::string& line : lines) {
            if (line.rfind("vA flags ", 0) == 0 && line.find("addr packet if500 ") != std::string::npos)
                vaFlags = static_cast<unsigned>(std::stoul(line.substr(9)));
        }
        ASSERT_NE(vaFlags, 0u);
        EXPECT_TRUE(contains(lines, "vA flags " + std::to_string(vaFlags) + " addr inet 10.1.0.1 port 0 mask inet "
                                                                               "255.255.255.0 port 0 brd inet "
                                                                               "10.1.0.255"));
        EXPECT_TRUE(contains(lines, "vA flags " + std::to_string(vaFlags) + " addr inet 10.1.0.2 "));
        EXPECT_TRUE(contains(lines, "vA:1 flags " + std::to_string(vaFlags) +
                                        " addr inet 10.1.1.1 port 0 mask inet 255.255.255.128"));
        EXPECT_TRUE(contains(lines, "addr inet6 fd00::1%0 flow 0 mask inet6 ffff:ffff:ffff:ffff::%0"));
        EXPECT_TRUE(contains(lines, "addr inet6 fe80::"));
        // Point-to-point: the local address and the peer as destination.
        EXPECT_TRUE(contains(lines, "vC flags"));
        EXPECT_TRUE(contains(lines, "addr inet 10.2.0.1 port 0 mask inet 255.255.255.255 port 0 brd inet 10.2.0.2"));
        EXPECT_TRUE(contains(lines, "mask inet6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"));
        // Link-local IPv6 addresses name their interface.
        unsigned vbIndex = if_nametoindex("vB");
        EXPECT_TRUE(contains(lines, "vB flags"));
        bool scoped = false;
        for (const std::string& line : lines) {
            if (line.rfind("vB ", 0) == 0 && line.find("addr inet6 fe80::") != std::string::npos)
                scoped = line.find("%" + std::to_string(vbIndex) + " ") != std::string::npos;
        }
        EXPECT_TRUE(scoped);
    });
}

TEST(Netlink, HundredsOfAddressesEqualGlibc)
{
    RUN_IN_NET_NAMESPACE([] {
        buildNetwork(300);
        std::vector<std::string> reference = glibcs();
        EXPECT_GT(reference.size(), 600u);
        EXPECT_EQ(ours(), reference);

        // Every datagram outgrows a tiny first buffer; none may be lost.
        Public::Base::Netlink::setFirstBufferSize(16);
        EXPECT_EQ(ours(), reference);
        Public::Base::Netlink::setFirstBufferSize(0);
    });
}

TEST(Netlink, ConcurrentCallsAgree)
{
    RUN_IN_NET_NAMESPACE([] {
        buildNetwork(100);
        std::vector<std::string> reference = glibcs();
        std::vector<int> mismatches(8, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&reference, &mismatches, t] {
                for (int i = 0; i < 20; ++i) {
                    ifaddrs* list = nullptr;
                    if (getifaddrs(&list) != 0 || describe(list) != reference) ++mismatches[t];
                    freeifaddrs(list);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    });
}

TEST(Netlink, SocketHoldingTheProcessIdDoesNotHang)
{
    // Another netlink socket of the process already owns the port id equal
    // to the process id, so ours gets a different one from the kernel.
    ChildEnd end = runInChild(
        [] {
            int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            if (fd < 0) return 2;
            sockaddr_nl local = {};
            local.nl_family = AF_NETLINK;
            local.nl_pid = static_cast<uint32_t>(getpid());
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return 3;
            std::vector<std::string> mine = ours();
            if (mine.empty() || mine != glibcs()) return 4;
            close(fd);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
    EXPECT_TRUE(end.ok()) << end.describe();
}
