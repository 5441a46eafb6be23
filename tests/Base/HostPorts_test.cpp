// ctest-labels: threaded
#include "Base/Host.h"

#include "Base/HostPortsSeam.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using Public::Base::ConnectInfo;
using Public::Base::Host;
using Public::Base::SocketType;
using Public::Base::SocketType_Tcp;
using Public::Base::SocketType_Udp;
namespace Seam = Public::Base::HostPortsSeam;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// inet_addr returns network byte order, which is how ConnectInfo holds its addresses. Ports are
// compared in host order.
uint32_t ip(const char* text)
{
    return inet_addr(text);
}

// A tuple brings the == and < that std::find and std::sort need.
typedef std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> Row;  // local ip, port, remote ip, port

Row row(const ConnectInfo& info)
{
    return Row(info.localIp, info.localPort, info.remoteIp, info.remotePort);
}

Row row(const char* localIp, uint32_t localPort, const char* remoteIp, uint32_t remotePort)
{
    return Row(ip(localIp), localPort, ip(remoteIp), remotePort);
}

// Keeps the order of the input, which the parser test relies on. Tests on live tables sort the
// result first, or just search it.
std::vector<Row> rows(const std::vector<ConnectInfo>& infos)
{
    std::vector<Row> out;
    for (const ConnectInfo& info : infos) out.push_back(row(info));
    return out;
}

bool contains(const std::vector<Row>& table, const Row& wanted)
{
    return std::find(table.begin(), table.end(), wanted) != table.end();
}

// The test's own clock for the refresh of getAvailablePort.
uint64_t fakeNow = 1000;
// A plain function, so it can be passed to setClock. It counts milliseconds, and since fakeNow is
// shared by the tests, those that depend on the time set it first.
uint64_t fakeClock()
{
    return fakeNow;
}

// A netstat stand-in that logs its arguments and prints table-tna or
// table-una from its folder.
class FakeNetstat {
public:
    // Puts the fake tool and clock in place and forgets the ports handed out earlier, so a test
    // does not inherit another test's state.
    FakeNetstat()
    {
        path = dir.file("netstat");
        // The first argument picks the table: -tna prints table-tna and -una prints table-una. The
        // arguments are logged before the table is printed, so calls() counts the runs.
        writeFile(path, "#!/bin/sh\necho \"$@\" >> '" + dir.file("calls") + "'\ncat '" + dir.path() + "'/table\"$1\"\n");
        chmod(path.c_str(), 0755);
        setTables("", "");
        // path is a member so that this pointer stays valid until the destructor passes nullptr.
        Seam::setNetstatPath(path.c_str());
        Seam::setClock(fakeClock);
        Seam::resetAvailablePorts();
    }
    ~FakeNetstat()
    {
        Seam::setNetstatPath(nullptr);
        Seam::setClock(nullptr);
        Seam::resetAvailablePorts();
    }
    // Rewrites both tables. The change is seen at the next run of the tool, not by a port set that
    // was already read.
    void setTables(const std::string& tcp, const std::string& udp)
    {
        writeFile(dir.file("table-tna"), tcp);
        writeFile(dir.file("table-una"), udp);
    }
    // One line per run, so "-tna\n-tna\n" means that the TCP table was read twice.
    std::string calls() { return readFile(dir.file("calls")); }

    TempDir dir;
    std::string path;
};

std::string listenLine(int port)
{
    char line[128];
    // The port is padded to five characters so the columns line up as in real output: 22 becomes
    // "22" and three blanks. A line is about 80 characters, which fits the buffer.
    snprintf(line, sizeof(line), "tcp        0      0 0.0.0.0:%-5d           0.0.0.0:*               LISTEN     \n",
             port);
    return line;
}

}  // namespace

// Lines as net-tools 2.10 on Debian 12 prints them (blanks kept as printed).
TEST(HostPorts, ParsesDebianNetstatLines)
{
    // Besides ordinary lines this holds tabs, a carriage return, missing states and trailing
    // blanks, which must all parse. The headers, the tcp6 and udp6 lines, the address without a
    // port and the line without a foreign address must give no row, not even for ::ffff:127.0.0.1.
    const std::string output =
        "Active Internet connections (servers and established)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n"
        "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN     \n"
        "tcp        0      0 127.0.0.1:5432          0.0.0.0:*               LISTEN\n"
        "tcp        0     36 10.0.0.5:22             10.0.0.9:51234          ESTABLISHED\n"
        "tcp        0      0 10.0.0.5:40000          93.184.216.34:443       TIME_WAIT  \r\n"
        "tcp\t0\t0\t192.168.1.2:8080\t192.168.1.3:9000\tSYN_SENT\n"
        "tcp6       0      0 :::22                   :::*                    LISTEN     \n"
        "tcp6       0      0 ::1:631                 ::1:45678               ESTABLISHED\n"
        "tcp6       0      0 ::ffff:127.0.0.1:80     ::ffff:127.0.0.1:5555   ESTABLISHED\n"
        "udp        0      0 0.0.0.0:68              0.0.0.0:*                          \n"
        "udp        0      0 127.0.0.1:323           0.0.0.0:*\n"
        "udp        0      0 10.0.0.5:53000          10.0.0.1:53             ESTABLISHED\n"
        "udp6       0      0 ::1:323                 :::*                               \n"
        "tcp        0      0 host.name:80            0.0.0.0:*               LISTEN\n"
        "tcp        0      0 0.0.0.0                 0.0.0.0:*               LISTEN\n"
        "tcp 0 0 1.2.3.4:1\n"
        "\n";
    // Rows come in input order, TCP and UDP together, whatever their state: TIME_WAIT counts just
    // like LISTEN. A port printed as * becomes 0.
    std::vector<Row> expected = {
        row("0.0.0.0", 22, "0.0.0.0", 0),         row("127.0.0.1", 5432, "0.0.0.0", 0),
        row("10.0.0.5", 22, "10.0.0.9", 51234),   row("10.0.0.5", 40000, "93.184.216.34", 443),
        row("192.168.1.2", 8080, "192.168.1.3", 9000),
        row("0.0.0.0", 68, "0.0.0.0", 0),         row("127.0.0.1", 323, "0.0.0.0", 0),
        row("10.0.0.5", 53000, "10.0.0.1", 53),
        // Not a dotted address: inet_addr's all-ones error value.
        Row(INADDR_NONE, 80, ip("0.0.0.0"), 0),
    };
    EXPECT_EQ(rows(Seam::parseSocketTable(output)), expected);
    EXPECT_TRUE(Seam::parseSocketTable("").empty());
}

// Sockets opened here must show in the live table, every kind in its own
// table. Run in a network namespace of our own (one thread enters it, and
// the tool, started from that thread, lists it), where the table must hold
// exactly our sockets; skipped where namespaces are not permitted.
TEST(HostPorts, SeesRealSocketsInANetworkNamespace)
{
    bool entered = false;
    std::string skipReason;
    // unshare moves only the calling thread, so the rest of the test program keeps its network.
    // The captured variables need no lock because they are read after join().
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipReason = "no network namespace permitted: " + std::string(strerror(errno));
            return;
        }
        // Set before the first ASSERT. An ASSERT leaves only this lambda, so a later failure is
        // reported as a failure and not as a skip.
        entered = true;
        // Bring the loopback up.
        int control = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq request = {};
        strcpy(request.ifr_name, "lo");
        ASSERT_EQ(ioctl(control, SIOCGIFFLAGS, &request), 0);
        request.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(control, SIOCSIFFLAGS, &request), 0);
        close(control);

        // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was,
        // so the expected rows can name it.
        auto bound = [](int type, const char* address, uint16_t port, uint16_t& actual) {
            int fd = socket(AF_INET, type, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = inet_addr(address);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
            socklen_t len = sizeof(sa);
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            actual = ntohs(sa.sin_port);
            return fd;
        };
        auto connectTo = [](int fd, const char* address, uint16_t port) {
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = inet_addr(address);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        };

        uint16_t listenPort, clientPort, udpPort, udpConnectedPort, udpPeerPort;
        int listener = bound(SOCK_STREAM, "127.0.0.1", 0, listenPort);
        ASSERT_EQ(listen(listener, 4), 0);
        // The client is bound before it connects, so its port is known for the expected rows.
        int client = bound(SOCK_STREAM, "127.0.0.1", 0, clientPort);
        connectTo(client, "127.0.0.1", listenPort);
        int server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        int udp = bound(SOCK_DGRAM, "0.0.0.0", 0, udpPort);
        int udpPeer = bound(SOCK_DGRAM, "127.0.0.1", 0, udpPeerPort);
        int udpConnected = bound(SOCK_DGRAM, "127.0.0.1", 0, udpConnectedPort);
        // Connecting a UDP socket sends nothing. It only fixes the remote address, which is what
        // gives this row a peer in the table.
        connectTo(udpConnected, "127.0.0.1", udpPeerPort);

        std::vector<Row> tcp = rows(Host::getConnectInfos(SocketType_Tcp));
        // The order of the tool's lines is not part of the check, so both sides are sorted before
        // they are compared.
        std::sort(tcp.begin(), tcp.end());
        // One connection over loopback gives two rows, one from each end, and the listener adds
        // the third.
        std::vector<Row> tcpExpected = {
            row("127.0.0.1", listenPort, "0.0.0.0", 0),
            row("127.0.0.1", clientPort, "127.0.0.1", listenPort),
            row("127.0.0.1", listenPort, "127.0.0.1", clientPort),
        };
        std::sort(tcpExpected.begin(), tcpExpected.end());
        EXPECT_EQ(tcp, tcpExpected);

        std::vector<Row> udpRows = rows(Host::getConnectInfos(SocketType_Udp));
        std::sort(udpRows.begin(), udpRows.end());
        std::vector<Row> udpExpected = {
            row("0.0.0.0", udpPort, "0.0.0.0", 0),
            row("127.0.0.1", udpPeerPort, "0.0.0.0", 0),
            row("127.0.0.1", udpConnectedPort, "127.0.0.1", udpPeerPort),
        };
        std::sort(udpExpected.begin(), udpExpected.end());
        EXPECT_EQ(udpRows, udpExpected);
        // Any value but 1 means UDP.
        EXPECT_EQ(Host::getConnectInfos(static_cast<SocketType>(7)).size(), udpExpected.size());

        EXPECT_TRUE(Host::checkPortIsUsed(listenPort, SocketType_Tcp));
        // A port counts as used when it is the local port of any row, so the client's port is
        // included although nothing listens on it.
        EXPECT_TRUE(Host::checkPortIsUsed(clientPort, SocketType_Tcp));
        EXPECT_FALSE(Host::checkPortIsUsed(udpPort, SocketType_Tcp));
        EXPECT_TRUE(Host::checkPortIsUsed(udpPort, SocketType_Udp));
        // listenPort is the local port of both the listener and the accepted socket, but the set
        // holds it once.
        EXPECT_EQ(Host::getNowUsedPortMap(SocketType_Tcp), (std::set<uint16_t>{listenPort, clientPort}));

        // getAvailablePort avoids the ports in use.
        Seam::resetAvailablePorts();
        // The search starts at listenPort, which is taken. If that is 40000 and the client happens
        // to have 40001, the answer is 40002; otherwise it is 40001.
        EXPECT_EQ(Host::getAvailablePort(listenPort, SocketType_Tcp),
                  static_cast<uint16_t>(listenPort + 1 == clientPort ? listenPort + 2 : listenPort + 1));
        Seam::resetAvailablePorts();

        for (int fd : {listener, client, server, udp, udpPeer, udpConnected}) close(fd);
    });
    worker.join();
    // GTEST_SKIP returns from the function it stands in, so it belongs in the test body, after the
    // worker has ended.
    if (!entered) GTEST_SKIP() << skipReason;
}

// In the machine's own namespace other sockets come and go: ours must be
// among them.
TEST(HostPorts, SeesRealListenerAndConnection)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(sa);
    // Also stores the chosen port in sa, which the connect below uses as its target.
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    uint16_t port = ntohs(sa.sin_port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listen backlog, so the connection shows in
    // the table without an accept.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    struct sockaddr_in local = {};
    len = sizeof(local);
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

    std::vector<Row> table = rows(Host::getConnectInfos(SocketType_Tcp));
    EXPECT_TRUE(contains(table, row("127.0.0.1", port, "0.0.0.0", 0)));
    EXPECT_TRUE(contains(table, row("127.0.0.1", ntohs(local.sin_port), "127.0.0.1", port)));
    EXPECT_TRUE(Host::checkPortIsUsed(port, SocketType_Tcp));
    close(client);
    close(listener);
}

TEST(HostPorts, AvailablePortRefreshesAtMostEveryThreeSeconds)
{
    FakeNetstat fake;
    // 5000 and 5001 are taken, so the first call gets 5002.
    fake.setTables(listenLine(5000) + listenLine(5001), "");
    fakeNow = 1000;
    EXPECT_EQ(Host::getAvailablePort(5000, SocketType_Tcp), 5002);
    // Not opened by anyone, yet not handed out twice.
    EXPECT_EQ(Host::getAvailablePort(5000, SocketType_Tcp), 5003);
    EXPECT_EQ(fake.calls(), "-tna\n");

    // A changed table is not read before 3000 ms have passed...
    fake.setTables(listenLine(5004) + listenLine(5005), "");
    // 3999 - 1000 is 2999, one short of the limit. 5004 is still handed out although the new table
    // lists it, because the old set is in use.
    fakeNow = 3999;
    EXPECT_EQ(Host::getAvailablePort(5000, SocketType_Tcp), 5004);
    EXPECT_EQ(fake.calls(), "-tna\n");
    // ...and replaces the set (with the ports handed out) once they have.
    fakeNow = 4000;
    // At 4000 the table is read again. The search goes on after 5004 instead of returning to 5000,
    // finds 5005 taken and gives 5006.
    EXPECT_EQ(Host::getAvailablePort(5000, SocketType_Tcp), 5006);
    EXPECT_EQ(fake.calls(), "-tna\n-tna\n");

    // The counter is shared by every start of one type; UDP has its own.
    EXPECT_EQ(Host::getAvailablePort(7000, SocketType_Tcp), 7007);
    EXPECT_EQ(Host::getAvailablePort(7000, SocketType_Udp), 7000);
    EXPECT_EQ(fake.calls(), "-tna\n-tna\n-una\n");
    EXPECT_TRUE(Host::getPortOwnInfo(5000, SocketType_Tcp).empty());
}

TEST(HostPorts, AvailablePortWrapsPastZero)
{
    FakeNetstat fake;
    // The tables are empty, so the start port itself is free. It is the highest one, so the next
    // call has to wrap.
    EXPECT_EQ(Host::getAvailablePort(65535, SocketType_Tcp), 65535);
    // 65535 + 1 wraps to 0, which is no port: the next candidate is taken.
    EXPECT_EQ(Host::getAvailablePort(65535, SocketType_Tcp), 1);
}

TEST(HostPorts, AvailablePortGivesUpWhenEveryPortIsTaken)
{
    FakeNetstat fake;
    std::string table;
    // The counter is an int because a uint16_t would wrap from 65535 to 0 and the loop would not
    // end. The table comes to about 5 MB, so reading the tool's output must cope with far more
    // than a pipe holds at once.
    for (int port = 1; port <= 65535; ++port) table += listenLine(port);
    fake.setTables(table, "");
    EXPECT_EQ(Host::getConnectInfos(SocketType_Tcp).size(), 65535u);
    // 0 means that no port is free: the search stops after trying them all. The second call shows
    // that a failed search does not change the answer.
    EXPECT_EQ(Host::getAvailablePort(1000, SocketType_Tcp), 0);
    EXPECT_EQ(Host::getAvailablePort(1000, SocketType_Tcp), 0);
}

TEST(HostPorts, MissingToolGivesEmptyTables)
{
    // Set up by hand because FakeNetstat would install a working tool. The checks are EXPECTs, so
    // a failure still reaches the resets at the end.
    Seam::setNetstatPath("/no/such/netstat");
    Seam::setClock(fakeClock);
    Seam::resetAvailablePorts();
    fakeNow = 1000;
    EXPECT_TRUE(Host::getConnectInfos(SocketType_Tcp).empty());
    EXPECT_TRUE(Host::getNowUsedPortMap(SocketType_Udp).empty());
    // A tool that cannot run looks the same as an empty table, so false here does not prove that
    // the port is free.
    EXPECT_FALSE(Host::checkPortIsUsed(22, SocketType_Tcp));
    // Only the ports handed out are avoided.
    EXPECT_EQ(Host::getAvailablePort(22, SocketType_Tcp), 22);
    EXPECT_EQ(Host::getAvailablePort(22, SocketType_Tcp), 23);
    // Puts the seam back for the tests that follow, as FakeNetstat's destructor does elsewhere.
    Seam::setNetstatPath(nullptr);
    Seam::setClock(nullptr);
    Seam::resetAvailablePorts();
}
