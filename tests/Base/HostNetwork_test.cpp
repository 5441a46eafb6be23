// ctest-labels: threaded
// Host's interface list, address guess and interface settings, in network
// namespaces built by the tests; refused settings through fake tools.

#include "Base/Host.h"
#include "Base/HostSeam.h"
#include "Base/globalTimerObjectManager.h"
#include "Eventually.h"
#include "NetNamespace.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

using namespace Public::Base;
using namespace TestSupport;

namespace {

// The caller must have checked that the family is AF_INET, because the cast reads the address as a
// sockaddr_in. The buffer starts empty, so a failed conversion gives "".
std::string dotted(const sockaddr* sa)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    return text;
}

// What the list must be, from glibc's getifaddrs: one record per name with
// its IPv4 address listed last.
std::map<std::string, NetworkInfo> expectedFromGlibc(const std::map<std::string, IPInfo>& local = {})
{
    typedef int (*GetIfaddrs)(struct ifaddrs**);
    typedef void (*FreeIfaddrs)(struct ifaddrs*);
    // Looking the functions up through libc's own handle gets glibc's versions even if the program
    // links another getifaddrs. RTLD_NOLOAD only finds a library that is already loaded.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    GetIfaddrs get = reinterpret_cast<GetIfaddrs>(dlsym(libc, "getifaddrs"));
    FreeIfaddrs release = reinterpret_cast<FreeIfaddrs>(dlsym(libc, "freeifaddrs"));
    std::map<std::string, NetworkInfo> expected;
    ifaddrs* list = nullptr;
    EXPECT_EQ(get(&list), 0);
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        // An interface without an address has a null ifa_addr, so the pointers are tested before
        // the family is read. IPv6 and link-layer entries are dropped here as well.
        if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        IPInfo ip;
        ip.ip = dotted(p->ifa_addr);
        ip.netmask = dotted(p->ifa_netmask);
        // getifaddrs reports no gateway, so it comes from the supplied map, looked up by address.
        // The netmask in that map is ignored, since the kernel's value wins.
        auto supplied = local.find(ip.ip);
        if (supplied != local.end()) ip.gateway = supplied->second.gateway;
        NetworkInfo info;
        info.ips[ip.ip] = ip;
        info.name = info.label = p->ifa_name;
        info.valid = true;
        expected[info.label] = info;
    }
    release(list);
    return expected;
}

// Turns the list into text so that one EXPECT_EQ compares all the printed fields and a failure
// shows both lists. The maps iterate in key order, so equal lists give equal text.
// expectedFromGlibc leaves mac, index and the reserved fields at their defaults, so Host must do
// the same to match.
std::string describe(const std::map<std::string, NetworkInfo>& infos)
{
    std::string text;
    for (const auto& entry : infos) {
        const NetworkInfo& n = entry.second;
        text += "[" + entry.first + "] name=" + n.name + " label=" + n.label + " mac=" + n.mac +
                " index=" + std::to_string(n.index) + " r=" + std::to_string(n.reserved1) + "," +
                std::to_string(n.reserved2) + " valid=" + std::to_string(n.valid);
        for (const auto& ip : n.ips)
            text += " {" + ip.first + ": " + ip.second.ip + "/" + ip.second.netmask + " gw " + ip.second.gateway +
                    "}";
        text += "\n";
    }
    return text;
}

// Runs the whole batch with a single ip command. Call it inside RUN_IN_NET_NAMESPACE, otherwise
// the links and addresses would be meant for the machine's own network.
void build(const std::string& batch)
{
    TempDir dir;
    writeFile(dir.file("batch"), batch);
    netSetup("ip -batch " + shellQuote(dir.file("batch")));
}

const char* const BaseNetwork = "link set lo up\n"
                                "link add vA index 500 type veth peer name vB\n"
                                "link set vA up\nlink set vB up\n"
                                "addr add 10.1.0.1/24 dev vA\n"
                                "addr add 10.1.0.2/24 dev vA\n"
                                "addr add 10.1.1.1/25 dev vA label vA:1\n"
                                "addr add 10.1.0.9/24 dev vB\n"
                                "addr add fd00::1/64 dev vA nodad\n";

// The source address `ip route get` picks toward target; "" without a route.
std::string routeSource(const std::string& target)
{
    int status = 0;
    std::string out = runCommand("ip -j route get " + target + " 2>/dev/null", &status);
    if (status != 0) return "";
    size_t at = out.find("\"prefsrc\":\"");
    if (at == std::string::npos) return "";
    // Skips the 11 characters of the key, its colon and the opening quote. If the key is found at
    // 40, the address starts at 51 and runs up to the next quote.
    at += 11;
    return out.substr(at, out.find('"', at) - at);
}

// Fake ip/ifconfig/route that record their name and arguments.
class FakeTools {
public:
    // printf repeats its format for each argument, so the log holds one argument per line and "--"
    // closes a call. An argument containing a blank stays on one line, which shows whether the
    // caller split it.
    FakeTools()
    {
        for (const char* tool : {"ip", "ifconfig", "route"}) {
            writeFile(dir.file(tool), std::string("#!/bin/sh\nprintf '%s\\n' ") + tool + " \"$@\" -- >> " +
                                          shellQuote(dir.file("log")) + "\n");
            chmod(dir.file(tool).c_str(), 0755);
        }
        HostSeam::setNetworkToolPaths(dir.file("ip"), dir.file("ifconfig"), dir.file("route"));
    }
    // The destructor body runs before dir is destroyed, so the tool paths are replaced while the
    // folder still exists.
    ~FakeTools() { HostSeam::setNetworkToolPaths("", "", ""); }
    // The log file appears with the first tool call, so "" means that no tool has run since
    // construction or the last clear().
    std::string log() const { return access(dir.file("log").c_str(), F_OK) == 0 ? readFile(dir.file("log")) : ""; }
    void clear() const { unlink(dir.file("log").c_str()); }

private:
    TempDir dir;
};

// Adds an entry even when ip is empty, under the key "". The result therefore differs from a plain
// NetworkInfo(), which has no entry at all.
NetworkInfo withAddress(const std::string& ip, const std::string& netmask, const std::string& gateway)
{
    NetworkInfo info;
    info.ips[ip] = IPInfo{ip, netmask, gateway};
    return info;
}

}  // namespace

TEST(HostNetwork, AddressText)
{
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.7.9", &in.sin_addr);
    EXPECT_EQ(getAddrString(AF_INET, reinterpret_cast<sockaddr*>(&in)), "192.168.7.9");
    // Only IPv4 is turned into text; another family or a null pointer gives an empty string.
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(getAddrString(AF_INET6, reinterpret_cast<sockaddr*>(&in6)), "");
    EXPECT_EQ(getAddrString(AF_INET, nullptr), "");
}

TEST(HostNetwork, ListEqualsGlibcLastAddressPerName)
{
    RUN_IN_NET_NAMESPACE([] {
        build(BaseNetwork);
        std::map<std::string, NetworkInfo> infos = Host::getNetworkInfos();
        EXPECT_EQ(describe(infos), describe(expectedFromGlibc()));
        // lo, vA, vA:1, vB; the IPv6 address never appears.
        EXPECT_EQ(infos.size(), 4u);
        // The count is asserted first because operator[] would insert an empty record for a
        // missing label and hide the real failure.
        ASSERT_EQ(infos.count("vA:1"), 1u);
        EXPECT_EQ(infos["vA:1"].ips.count("10.1.1.1"), 1u);
        // The /25 prefix sets 25 bits, which leaves 128 in the last byte of the mask.
        EXPECT_EQ(infos["vA:1"].ips["10.1.1.1"].netmask, "255.255.255.128");
        ASSERT_EQ(infos["vA"].ips.size(), 1u);
        EXPECT_EQ(infos["lo"].ips.count("127.0.0.1"), 1u);

        // Keyed by index, every record sits under 0: the last one by label.
        std::map<uint32_t, NetworkInfo> byIndex = Host::getNetworkInfosByIndex();
        ASSERT_EQ(byIndex.size(), 1u);
        // In text order the labels are lo, vA, vA:1, vB, so the survivor under index 0 is vB.
        EXPECT_EQ(byIndex[0].label, infos.rbegin()->first);
    });
}

TEST(HostNetwork, GuessedAddressEqualsRouteSource)
{
    RUN_IN_NET_NAMESPACE([] {
        build(BaseNetwork);
        EXPECT_EQ(Host::guessMyIpaddr("10.1.0.77"), routeSource("10.1.0.77"));
        EXPECT_NE(Host::guessMyIpaddr("10.1.0.77"), "");
        EXPECT_EQ(Host::guessMyIpaddr("10.1.1.100"), routeSource("10.1.1.100"));
        // No route yet toward the probe address or a far one.
        EXPECT_EQ(Host::guessMyIpaddr(""), "");
        EXPECT_EQ(Host::guessMyIpaddr("192.0.2.1"), "");
        // A target must be a complete dotted IPv4 address. A trailing blank or extra text refuses
        // the whole string; it is not trimmed to the part that would parse.
        for (const char* bad : {"abc", "10.1.0", "10.1.0.300", "10.1.0.77 ", "::1", "10.1.0.77;x"})
            EXPECT_EQ(Host::guessMyIpaddr(bad), "") << bad;

        // With a default route, targets outside the local subnets get a source address, so the
        // calls that gave "" above now have to match the kernel's choice.
        netSetup("ip route add default via 10.1.0.254 dev vA");
        EXPECT_EQ(Host::guessMyIpaddr(""), routeSource("8.8.8.8"));
        EXPECT_EQ(Host::guessMyIpaddr("192.0.2.1"), routeSource("192.0.2.1"));

        std::map<std::string, NetworkInfo> infos;
        // A value that is no label shows that the call overwrites its output argument.
        std::string defaultLabel = "stale";
        EXPECT_TRUE(Host::getNetworkInfosAndDefaultMac(infos, defaultLabel));
        std::string guessed = Host::guessMyIpaddr("");
        std::string expectedLabel;
        for (const auto& entry : infos) {
            if (entry.second.ips.count(guessed) != 0) {
                expectedLabel = entry.first;
                break;
            }
        }
        EXPECT_EQ(defaultLabel, expectedLabel);
        NetworkInfo mine;
        EXPECT_TRUE(Host::guessMyIpInfo(mine));
        // When no record holds the guessed address, guessMyIpInfo falls back to the first record
        // in label order and still returns true.
        EXPECT_EQ(mine.label, expectedLabel.empty() ? infos.begin()->first : expectedLabel);
    });
}

TEST(HostNetwork, OnlyIPv6GivesEmptyList)
{
    RUN_IN_NET_NAMESPACE([] {
        // No IPv4 address is added and lo is not brought up, which would give it 127.0.0.1.
        build("link add vA type veth peer name vB\nlink set vA up\nlink set vB up\n"
              "addr add fd00::1/64 dev vA nodad\n");
        EXPECT_TRUE(Host::getNetworkInfos().empty());
        EXPECT_TRUE(Host::getNetworkInfosByIndex().empty());
        std::map<std::string, NetworkInfo> infos;
        std::string label = "stale";
        EXPECT_FALSE(Host::getNetworkInfosAndDefaultMac(infos, label));
        // The two calls fail differently: the label is cleared even though the call returns false,
        // while guessMyIpInfo below leaves its argument as it was.
        EXPECT_EQ(label, "");
        NetworkInfo info;
        info.name = "untouched";
        EXPECT_FALSE(Host::guessMyIpInfo(info));
        EXPECT_EQ(info.name, "untouched");
        // No interface to configure.
        FakeTools tools;
        EXPECT_FALSE(Host::setIPInfo(withAddress("10.9.0.1", "255.255.255.0", ""), ""));
        EXPECT_EQ(tools.log(), "");
    });
}

TEST(HostNetwork, SuppliedGatewayShowsAfterRefresh)
{
    RUN_IN_NET_NAMESPACE([] {
        build(BaseNetwork);
        std::shared_ptr<globalTimerObjectManager> manager = globalTimerObjectManager::instance();
        // The timer must be running before the first getNetworkInfos() call, since that call
        // registers the cached list with it.
        ASSERT_TRUE(manager->init());
        // Registers the cached list with the running timer.
        std::map<std::string, NetworkInfo> infos = Host::getNetworkInfos();
        ASSERT_EQ(infos.count("vB"), 1u);
        EXPECT_EQ(infos["vB"].ips["10.1.0.9"].gateway, "");

        // The supplied netmask differs from the kernel's /24 on purpose, so the check further down
        // can tell which of the two was used.
        std::map<std::string, IPInfo> local = {{"10.1.0.9", IPInfo{"10.1.0.9", "255.0.0.0", "10.1.0.254"}}};
        Host::setLocalNetworkIps(local);
        std::string gateway;
        // While the timer runs, calls return the cached list, so the gateway may show only after a
        // refresh. Polling avoids depending on the exact moment.
        TestSupport::eventually([&] {
            gateway = Host::getNetworkInfos()["vB"].ips["10.1.0.9"].gateway;
            return !gateway.empty();
        }, TestSupport::kHangMs, 100);
        EXPECT_EQ(gateway, "10.1.0.254");
        // The kernel's netmask is kept; a supplied one only fills a gap.
        EXPECT_EQ(Host::getNetworkInfos()["vB"].ips["10.1.0.9"].netmask, "255.255.255.0");
        EXPECT_EQ(describe(Host::getNetworkInfos()), describe(expectedFromGlibc(local)));

        // A new address shows within the next refresh too.
        netSetup("ip addr add 10.7.0.1/16 dev lo label lo:7");
        EXPECT_TRUE(TestSupport::eventually([] { return Host::getNetworkInfos().count("lo:7") != 0; }, TestSupport::kHangMs, 100));
        // Stops the refresh, so the check below sees the cleared gateway at once, without polling.
        manager->uninit();

        // Without the timer every call enumerates afresh.
        Host::setLocalNetworkIps({});
        EXPECT_EQ(Host::getNetworkInfos()["vB"].ips["10.1.0.9"].gateway, "");
    });
}

TEST(HostNetwork, SetIPInfoTakesEffect)
{
    RUN_IN_NET_NAMESPACE([] {
        build("link set lo up\nlink add vE type veth peer name vF\nlink set vF up\n");
        EXPECT_TRUE(Host::setIPInfo(withAddress("10.3.0.5", "255.255.255.0", "10.3.0.1"), "vE"));
        std::string addr = runCommand("ip -j -4 addr show dev vE");
        EXPECT_NE(addr.find("\"local\":\"10.3.0.5\",\"prefixlen\":24"), std::string::npos) << addr;
        // The quotes on both sides keep the flag LOWER_UP from matching.
        EXPECT_NE(addr.find("\"UP\""), std::string::npos) << addr;
        std::string route = runCommand("ip -j route show default");
        EXPECT_NE(route.find("\"gateway\":\"10.3.0.1\",\"dev\":\"vE\""), std::string::npos) << route;

        std::map<std::string, NetworkInfo> infos = Host::getNetworkInfos();
        ASSERT_EQ(infos.count("vE"), 1u);
        EXPECT_EQ(infos["vE"].ips.count("10.3.0.5"), 1u);

        // An empty name picks the default interface, the one holding the
        // address toward the probe.
        EXPECT_EQ(Host::guessMyIpaddr(""), "10.3.0.5");
        // The fakes come in only now, because the steps above needed the real tools to configure
        // vE. From here on calls are merely recorded.
        FakeTools tools;
        EXPECT_TRUE(Host::setIPInfo(NetworkInfo(), ""));
        EXPECT_EQ(tools.log(), "ip\nlink\nset\nvE\ndown\n--\nip\nlink\nset\nvE\nup\n--\n");
    });
}

TEST(HostNetwork, SetIPInfoRunsToolsWithArgumentVectors)
{
    FakeTools tools;
    // Dash, dot and colon are allowed inside a name. The expected order is down, address, gateway,
    // up; ifconfig itself brings the interface up when it sets an address, so the route can be
    // added before the last step.
    EXPECT_TRUE(Host::setIPInfo(withAddress("10.4.0.2", "255.255.0.0", "10.4.0.1"), "eth-1.x:2"));
    EXPECT_EQ(tools.log(), "ip\nlink\nset\neth-1.x:2\ndown\n--\n"
                           "ifconfig\neth-1.x:2\n10.4.0.2\nnetmask\n255.255.0.0\n--\n"
                           "route\nadd\ndefault\ngw\n10.4.0.1\neth-1.x:2\n--\n"
                           "ip\nlink\nset\neth-1.x:2\nup\n--\n");
    tools.clear();

    // Without addresses the interface only goes down and up; an address
    // without a netmask is not set; the first address (lowest text) counts.
    EXPECT_TRUE(Host::setIPInfo(NetworkInfo(), "eth0"));
    EXPECT_EQ(tools.log(), "ip\nlink\nset\neth0\ndown\n--\nip\nlink\nset\neth0\nup\n--\n");
    tools.clear();
    EXPECT_TRUE(Host::setIPInfo(withAddress("10.4.0.2", "", ""), "eth0"));
    EXPECT_EQ(tools.log(), "ip\nlink\nset\neth0\ndown\n--\nip\nlink\nset\neth0\nup\n--\n");
    tools.clear();
    NetworkInfo two = withAddress("10.9.0.2", "255.0.0.0", "");
    two.ips["10.10.0.2"] = IPInfo{"10.10.0.2", "255.255.0.0", ""};
    EXPECT_TRUE(Host::setIPInfo(two, "eth0"));
    EXPECT_NE(tools.log().find("ifconfig\neth0\n10.10.0.2\nnetmask\n255.255.0.0\n"), std::string::npos);
}

TEST(HostNetwork, SetIPInfoRefusesBadNamesAndAddresses)
{
    FakeTools tools;
    TempDir dir;
    // A shell that interpreted one of the texts below would run touch and create this file.
    const std::string marker = dir.file("injected");
    // The first nine rows vary the name, the others the address, netmask or gateway. A leading
    // dash would be read as an option, and the 16-letter name exceeds Linux's limit of 15
    // characters. The last two rows show that a gateway is checked even when there is no address
    // to set.
    struct Case {
        std::string name, ip, netmask, gateway;
    } cases[] = {
        {"eth0;touch " + marker, "10.0.0.2", "255.0.0.0", ""},
        {"$(touch " + marker + ")", "", "", ""},
        {"`touch " + marker + "`", "", "", ""},
        {"-a", "", "", ""},
        {"--help", "", "", ""},
        {"eth 0", "", "", ""},
        {"eth0\n", "", "", ""},
        {"abcdefghijklmnop", "", "", ""},
        {"eth/0", "", "", ""},
        {"eth0", "10.0.0.2;touch " + marker, "255.0.0.0", ""},
        {"eth0", "10.0.0.256", "255.0.0.0", ""},
        {"eth0", "10.0.0.2", "255.0.0.0 up", ""},
        {"eth0", "10.0.0.2", "-f", ""},
        {"eth0", "10.0.0.2", "255.0.0.0", "$(touch " + marker + ")"},
        {"eth0", "", "", "10.0.0"},
        {"eth0", "", "", "fe80::1"},
    };
    // Several rows have a valid name and only one bad field. All fields must be checked before the
    // first command, or the interface would already be down when the call is refused.
    for (const Case& c : cases) {
        EXPECT_FALSE(Host::setIPInfo(withAddress(c.ip, c.netmask, c.gateway), c.name))
            << c.name << " " << c.ip << " " << c.netmask << " " << c.gateway;
    }
    // Nothing ran, and no shell ever saw the text.
    EXPECT_EQ(tools.log(), "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}
