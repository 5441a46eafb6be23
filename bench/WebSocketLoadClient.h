#pragma once
// A small RFC 6455 load client over plain blocking sockets, one thread per
// connection: handshake, then `messages` masked binary messages of `size`
// bytes each, at most `window` unanswered, each echo read back whole.
// Drives any echo server the same way (ours, websocketpp, python).

#include "Base/Base64.h"
#include "Socket/WebSocketProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace WebSocketLoad {

inline int dial(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

inline bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// One connection's run; false on any failure.
inline bool runConnection(uint16_t port, size_t size, int messages, int window)
{
    int fd = dial(port);
    if (fd < 0) return false;
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bool ok = writeAll(fd, request.data(), request.size());
    std::string head;
    char buffer[65536];
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) ok = false; else head.append(buffer, (size_t)n);
    }
    ok = ok && head.compare(0, 12, "HTTP/1.1 101") == 0;
    std::string early = ok ? head.substr(head.find("\r\n\r\n") + 4) : "";

    Public::Network::WebSocketProtocol framer(true);
    Public::Base::SharedBuffer frame = framer.buildProtocol(Public::Network::WebSocketDataType_Binary,
                                                            Public::Base::SharedBuffer(std::string(size, 'x')));
    int sent = 0, received = 0;
    if (ok && !early.empty()) received += (int)framer.parseProtocol(early.data(), (int)early.size()).size();
    while (ok && received < messages) {
        while (sent < messages && sent - received < window) {
            // The same frame each time: masking keys do not matter to a load.
            if (!writeAll(fd, frame.buf(), frame.size())) ok = false;
            ++sent;
        }
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        received += (int)framer.parseProtocol(buffer, (int)n).size();
    }
    ::close(fd);
    return ok && received == messages;
}

// Seconds for `connections` connections at once; negative on failure.
inline double run(uint16_t port, int connections, size_t size, int messages, int window)
{
    std::atomic<int> failures{0};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&] {
            if (!runConnection(port, size, messages, window)) ++failures;
        });
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return failures == 0 ? seconds : -1;
}

}  // namespace WebSocketLoad
