// ctest-timeout: 120
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"
#include "Socket/TCPClient.h"
#include "Socket/TCPServer.h"
#include "Socket/UDP.h"

#include "SocketPeers.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Public::Network;

// In these rows isValid holds exactly when the host is not empty and the port is not zero,
// whatever the host looks like. toString leaves out the colon and port when the port is zero.
TEST(NetAddr, TextForms)
{
    struct Case {
        NetAddr addr;
        bool valid;
        std::string ip;
        unsigned short port;
        std::string text;
        InetType type;
    };
    // Ports keep their low 16 bits instead of being refused: 70000 - 65536 = 4464, and 65536 + 80
    // gives 80. Port text that is not a number counts as 0, which makes the address invalid.
    const Case cases[] = {
        {NetAddr(), false, "", 0, "", INET_IPV4},
        {NetAddr(80), false, "", 80, ":80", INET_IPV4},
        {NetAddr("10.1.2.3", 0), false, "10.1.2.3", 0, "10.1.2.3", INET_IPV4},
        {NetAddr("h:70000"), true, "h", 4464, "h:4464", INET_IPV4},
        {NetAddr("example.test"), false, "example.test", 0, "example.test", INET_IPV4},
        {NetAddr("example.test:notaport"), false, "example.test", 0, "example.test", INET_IPV4},
        {NetAddr("1.2.3.4", 65536 + 80), true, "1.2.3.4", 80, "1.2.3.4:80", INET_IPV4},
        {NetAddr("::1", 8080), true, "::1", 8080, "::1:8080", INET_IPV6},
        {NetAddr("fe80::1%lo", 1), true, "fe80::1%lo", 1, "fe80::1%lo:1", INET_IPV4},
        {NetAddr(std::string(300, 'a'), 5), true, std::string(300, 'a'), 5, std::string(300, 'a') + ":5", INET_IPV4},
        {NetAddr(":"), false, "", 0, "", INET_IPV4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.addr.isValid(), c.valid);
        EXPECT_EQ(c.addr.getIP(), c.ip);
        EXPECT_EQ(c.addr.getPort(), c.port);
        EXPECT_EQ(c.addr.toString(), c.text);
        EXPECT_EQ(c.addr.getNetType(), c.type);
    }
}

TEST(NetAddr, SocketAddressesAreWorkedOutOnDemand)
{
    NetAddr empty;
    EXPECT_EQ(empty.getAddr(), nullptr);
    // The length follows the address type, not the outcome: 16 is sizeof(sockaddr_in) although
    // getAddr just gave null, and the IPv6 address further down gives 28, sizeof(sockaddr_in6).
    EXPECT_EQ(empty.getAddrLen(), 16u);
    EXPECT_EQ(NetAddr(80).getAddrV4(), nullptr);

    // Port 0 makes isValid false, yet the host still yields a socket address, so the null check
    // and not isValid tells whether there is one.
    NetAddr v4("127.0.0.1", 0);
    ASSERT_NE(v4.getAddrV4(), nullptr);
    EXPECT_EQ(v4.getAddrV4()->sin_port, 0);
    EXPECT_EQ(v4.getAddrV4()->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    NetAddr v6("::1", 443);
    EXPECT_EQ(v6.getAddrV4(), nullptr);
    ASSERT_NE(v6.getAddrV6(), nullptr);
    EXPECT_EQ(ntohs(v6.getAddrV6()->sin6_port), 443);
    EXPECT_EQ(v6.getAddrLen(), 28u);

    // 255.255.255.255 fails inet_addr but the lookup takes the numeric text.
    NetAddr broadcast("255.255.255.255", 9);
    ASSERT_NE(broadcast.getAddrV4(), nullptr);
    // All four bytes are 0xFF, so the value reads the same in either byte order and needs no
    // htonl.
    EXPECT_EQ(broadcast.getAddrV4()->sin_addr.s_addr, 0xFFFFFFFFu);

    // Hostile texts never crash and resolve to nothing.
    for (const std::string& text : {std::string(300, 'x') + ".invalid", std::string(64, 'y') + ".invalid",
                                    std::string("fe80::1%nosuchif0")}) {
        // The first text exceeds the 255 bytes DNS allows for a name, the second has a label one
        // byte over the limit of 63, and the third names an interface that should not exist.
        NetAddr hostile(text, 1);
        // The result is dropped because this call only has to return; the check after it then asks
        // the same object again once a lookup has been tried.
        hostile.getAddr();
        EXPECT_EQ(hostile.getAddrV4(), nullptr) << text;
    }
}

TEST(NetAddr, SetPortRewritesCacheAndCopiesStayApart)
{
    NetAddr a("127.0.0.1", 80);
    // This read must come before the copy and setPort: it makes the socket address exist, so the
    // checks below see an address already worked out being changed. The late case covers setPort
    // before the first read.
    ASSERT_NE(a.getAddrV4(), nullptr);
    NetAddr before(a);
    a.setPort(81);
    EXPECT_EQ(ntohs(a.getAddrV4()->sin_port), 81);
    // If the copy shared its record with the original, this would read 81.
    EXPECT_EQ(ntohs(before.getAddrV4()->sin_port), 80);
    EXPECT_EQ(before.getPort(), 80);

    NetAddr late("127.0.0.1", 80);
    late.setPort(90);
    EXPECT_EQ(ntohs(late.getAddrV4()->sin_port), 90);
}

TEST(NetAddr, ComparisonsAreByText)
{
    sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(NetAddr(in) == NetAddr("127.0.0.1", 80));
    EXPECT_FALSE(NetAddr(in) == NetAddr("localhost", 80));
    EXPECT_TRUE(NetAddr("10.0.0.10", 80) < NetAddr("10.0.0.9", 80));
    // Neither spelling is less than the other, yet they are not equal. A std::map or std::set
    // ordered by this operator would hold both as one key, while == tells them apart.
    EXPECT_FALSE(NetAddr("HOST", 1) < NetAddr("host", 1));
    EXPECT_FALSE(NetAddr("host", 1) < NetAddr("HOST", 1));
    EXPECT_FALSE(NetAddr("HOST", 1) == NetAddr("host", 1));
}

TEST(NetAddr, Ipv4ValuesAndClasses)
{
    struct Case {
        const char* text;
        uint32_t value;
        int type;
    };
    const Case cases[] = {
        {"192.168.1.200", 0xC0A801C8, 3}, {"10.1", 0x0A010000, 1},       {"10.0.0.300", 0x0A00002C, 1},
        {"::1", 0, 0},                    {"", 0, 0},                     {"0.0.0.0", 0, 0},
        {"239.255.255.255", 0xEFFFFFFF, 4}, {"240.0.0.1", 0xF0000001, 5}, {"127.0.0.1", 0x7F000001, 1},
        {"172.16.0.1", 0xAC100001, 2},    {"1.2.3.4.5", 0x02030405, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetAddr::ipAddrVal(c.text), c.value) << c.text;
        EXPECT_EQ(NetAddr::ipAddrType(c.text), c.type) << c.text;
    }
    EXPECT_TRUE(NetAddr::addrIsV6("::1"));
    // With a zone suffix the text does not count as IPv6, in line with the INET_IPV4 type
    // TextForms expects for this host.
    EXPECT_FALSE(NetAddr::addrIsV6("fe80::1%lo"));
    EXPECT_FALSE(NetAddr::addrIsV6("127.0.0.1"));
}

// The local end that netstat lists equals what the kernel gives the
// connected socket (getsockname).
TEST(NetAddr, LocalConnectAddrMatchesTheKernel)
{
    // The empty address stands for no local end found. The same check on our own port must run
    // before the connect below, while nothing is connected to it.
    EXPECT_EQ(NetAddr::getLocalConnectAddr(NetAddr("::1", 80)).toString(), "");
    const uint16_t port = TestSupport::freeLoopbackPort();
    EXPECT_EQ(NetAddr::getLocalConnectAddr(NetAddr("127.0.0.1", port)).toString(), "");

    // A listener of our own: a probe connection would leave a second record.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nobody calls accept: the kernel completes the handshake into the listen backlog, so this
    // blocking connect still returns.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    sockaddr_in local;
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Both ends of the connection are on this host, so the answer must be the end whose peer is
    // port, which is fd with the local port the kernel chose. Both descriptors stay open until
    // this lookup is done.
    EXPECT_EQ(NetAddr::getLocalConnectAddr(NetAddr("127.0.0.1", port)), NetAddr(local));
    ::close(fd);
    ::close(server);
}

TEST(Socket, ByteOrder)
{
    // The swapped literals hold on a little-endian host; the last check compares with the
    // platform's own htonl.
    EXPECT_EQ(Socket::_htons(0x1234), 0x3412);
    EXPECT_EQ(Socket::_htonl(0x12345678u), 0x78563412u);
    EXPECT_EQ(Socket::_htonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(Socket::_ntohs(Socket::_htons(0xBEEF)), 0xBEEF);
    EXPECT_EQ(Socket::_ntohl(Socket::_htonl(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(Socket::_ntohll(Socket::_htonll(0x1122334455667788ull)), 0x1122334455667788ull);
    EXPECT_EQ(Socket::_htonl(0x12345678u), htonl(0x12345678u));
}

TEST(Socket, SharedRecvBufferOffersTheWholeCapacity)
{
    Public::Base::SharedBuffer buffer;
    char* start = buffer.__reserve(1000, "test", __LINE__);
    Socket::SharedRecvBuffer whole(buffer);
    EXPECT_EQ(whole.bufferaddr(), start);
    // Compared with capacity() and not 1000, since the buffer may reserve more than it was asked
    // for.
    EXPECT_EQ(whole.bufferSize(), buffer.capacity());
    Socket::SharedRecvBuffer part(buffer, start + 10, 20);
    EXPECT_EQ(part.bufferaddr(), start + 10);
    EXPECT_EQ(part.bufferSize(), 20u);
}

// Operations of another kind answer with the defaults.
TEST(Socket, OtherKindsAnswerDefaults)
{
    auto worker = std::make_shared<IOWorker>("test", IOWorker::ThreadNum(1));
    std::shared_ptr<Socket> tcp = TCPClient::create(worker, INET_IPV4);
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr(0));
    ASSERT_TRUE(tcp && udp && listener);
    // Set only by the receive callback. It is checked at the end of the test, so a refused receive
    // must not run its callback during the later calls either.
    bool called = false;
    EXPECT_FALSE(tcp->async_recvfrom([&](const Socket::WeakSocket&, const Public::Base::SharedBuffer&,
                                         const NetAddr&) { called = true; },
                                     100));
    EXPECT_FALSE(udp->accept(10));
    EXPECT_EQ(udp->getOtherAddr().toString(), "");
    EXPECT_FALSE(udp->async_connect(NetAddr("127.0.0.1", 1), nullptr, 10));
    EXPECT_FALSE(listener->async_recv([](const Socket::WeakSocket&, const Public::Base::SharedBuffer&) {}, 10));
    struct Expect {
        std::shared_ptr<Socket> socket;
        NetStatus status;
        NetType type;
    };
    for (const Expect& e : {Expect{tcp, NetStatus_notconnected, NetType_TcpClient},
                            Expect{udp, NetStatus_notconnected, NetType_Udp},
                            Expect{listener, NetStatus_notconnected, NetType_TcpServer}}) {
        EXPECT_EQ(e.socket->getStatus(), e.status);
        EXPECT_EQ(e.socket->getNetType(), e.type);
        EXPECT_FALSE(e.socket->isSSLSocket());
        EXPECT_FALSE(e.socket->handshake(10));
    }
    EXPECT_EQ(listener->getHandle(), -1);
    // The client owns a descriptor before any connect, although its status is still not connected.
    EXPECT_GT(tcp->getHandle(), 0);
    EXPECT_FALSE(called);
}
