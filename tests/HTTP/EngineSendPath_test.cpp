// ctest-labels: threaded
// ctest-timeout: 120
// The engine's answers against a peer whose window is shut: an answer the
// socket cannot take at once goes out whole and in order once the peer
// reads, the next request on the connection is answered behind it, and a
// peer gone in the middle of an answer ends the connection once.
#include "HTTPTestServer.h"

#include "Eventually.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace Public::Network;
using TestSupport::HTTPTestServer;
using TestSupport::eventually;

namespace {

// A raw client with a small receive window, connected to port.
int smallWindowClient(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    return fd;
}

void sendText(int fd, const std::string& text)
{
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Reads one answer framed by its Content-Length from fd (pending holds
// bytes read past the last one); the body, or "" with head empty on failure.
std::string readAnswer(int fd, std::string& pending, std::string& head)
{
    head.clear();
    char piece[65536];
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t r = ::recv(fd, piece, sizeof(piece), 0);
        if (r <= 0) return std::string();
        pending.append(piece, static_cast<size_t>(r));
    }
    head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return std::string();
    const size_t length = std::stoul(head.substr(at + 16));
    while (pending.size() < length) {
        const ssize_t r = ::recv(fd, piece, sizeof(piece), 0);
        if (r <= 0) break;
        pending.append(piece, static_cast<size_t>(r));
    }
    std::string body = pending.substr(0, length);
    pending.erase(0, body.size());
    return body;
}

HTTPTestServer::Responder bigOrSmall(const std::string& big)
{
    return [big](const HTTPHeader& request, const HTTPTestServer::Exchange&) {
        HTTPTestServer::Answer answer;
        answer.body = request.url.getPath(false) == "/big" ? big : "small";
        return answer;
    };
}

}  // namespace

// Two requests at once; the first answer is far larger than the sockets
// hold and the client reads nothing for a while. Both answers arrive exact,
// the second behind the first, on the one connection.
TEST(EngineSendPath, AnswerLargerThanTheSocketTakesGoesOutWholeBeforeTheNext)
{
    const std::string big = TestSupport::randomBytes(6 << 20, 17);
    HTTPTestServer server(bigOrSmall(big));
    const int fd = smallWindowClient(server.port());
    sendText(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::string pending, head;
    const std::string first = readAnswer(fd, pending, head);
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200")) << head;
    ASSERT_EQ(big.size(), first.size());
    EXPECT_TRUE(first == big) << "the large answer's bytes differ";
    EXPECT_EQ("small", readAnswer(fd, pending, head));
    EXPECT_TRUE(pending.empty());

    // The connection carries on: a third request after both answers.
    sendText(fd, "GET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ("small", readAnswer(fd, pending, head));
    ::close(fd);
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(3u, server.exchanges().size());
}

// The client resets the connection after a little of a large answer: the
// engine's write under way fails, the connection ends once, and the server
// answers the next connection as before.
TEST(EngineSendPath, PeerGoneMidAnswerEndsTheConnectionOnce)
{
    const std::string big(6 << 20, 'q');
    HTTPTestServer server(bigOrSmall(big));
    const int fd = smallWindowClient(server.port());
    sendText(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    char piece[16384];
    ASSERT_GT(::recv(fd, piece, sizeof(piece), 0), 0);
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    ::close(fd);
    ASSERT_TRUE(eventually([&]() { return server.disconnected() == 1 && server.live() == 0; }))
        << "disconnected " << server.disconnected() << ", live " << server.live();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, server.disconnected());

    const int next = smallWindowClient(server.port());
    sendText(next, "GET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string pending, head;
    EXPECT_EQ("small", readAnswer(next, pending, head));
    ::close(next);
}
