#pragma once
// A plain UDP socket on loopback that a test reads and writes directly: the
// peer of the library's UDP sockets, NTP client and NTP server.

#include "Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace TestSupport {

struct RawUdp {
    // The longest wait for a datagram that must come: only a hang reaches it.
    static constexpr int DatagramWaitMs = kHangMs;

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;

    // Bound to ip:wanted (0: any free port).
    explicit RawUdp(uint16_t wanted = 0, const char* ip = "127.0.0.1", bool reuse = false)
    {
        const int one = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = address(wanted, ip);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << ip << ":" << wanted;
        socklen_t length = sizeof(at);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    ~RawUdp() { ::close(fd); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    static sockaddr_in address(uint16_t port, const char* ip = "127.0.0.1")
    {
        sockaddr_in at;
        std::memset(&at, 0, sizeof(at));
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &at.sin_addr);
        return at;
    }

    void sendTo(uint16_t to, const std::string& bytes, const char* ip = "127.0.0.1")
    {
        sockaddr_in at = address(to, ip);
        sendTo(at, bytes);
    }
    void sendTo(const sockaddr_in& to, const std::string& bytes)
    {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // One datagram, or false when none came within the time.
    bool receive(std::string& bytes, sockaddr_in* from = nullptr, int timeoutMs = DatagramWaitMs)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return false;
        char buffer[2048];
        sockaddr_in sender;
        socklen_t length = sizeof(sender);
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        bytes.assign(buffer, size_t(n));
        if (from != nullptr) *from = sender;
        return true;
    }
    // One datagram's bytes, or "<none>": a comparison with the bytes
    // expected says what came.
    std::string receiveText(int timeoutMs = DatagramWaitMs)
    {
        std::string bytes;
        return receive(bytes, nullptr, timeoutMs) ? bytes : "<none>";
    }
};

}  // namespace TestSupport
