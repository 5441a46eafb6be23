#pragma once
// WebSocket listeners and peers for the server's WebSocket tests.
#include "ServerTestKit.h"

#include "Socket/WebSocketProtocol.h"
#include "Socket/WebSocketSession.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace WebSocketSessionKit {

using Public::Base::SharedBuffer;
using namespace Public::Network;

// Sessions the listeners keep, and what their callbacks saw.
struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    // Shared with the sessions' callbacks: the server may tell a session of
    // its end after the test has let go of this record.
    std::shared_ptr<std::atomic<int>> disconnects = std::make_shared<std::atomic<int>>(0);
    ~Kept() { releaseAll(); }
    void keep(const std::shared_ptr<WebSocketSession>& session)
    {
        std::lock_guard<std::mutex> guard(mutex);
        sessions.push_back(session);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sessions.size();
    }
    std::shared_ptr<WebSocketSession> at(size_t index)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return index < sessions.size() ? sessions[index] : nullptr;
    }
    // Lets the sessions go outside the lock: the last owner ends each one.
    void releaseAll()
    {
        std::vector<std::shared_ptr<WebSocketSession>> all;
        {
            std::lock_guard<std::mutex> guard(mutex);
            all.swap(sessions);
        }
    }
};

// Starts session echoing text and binary, answering a ping with a pong and
// a close with a close; its end counted in kept.
inline bool startEchoing(const std::shared_ptr<WebSocketSession>& session, Kept& kept)
{
    return session->start(
        WebSocketSession::RecvDataCallback([](WebSocketSession* s, WebSocketDataType type, const SharedBuffer& data) {
            if (type == WebSocketDataType_Text || type == WebSocketDataType_Binary) s->send(type, data);
            if (type == WebSocketDataType_Ping) s->send(WebSocketDataType_Pong, data);
            if (type == WebSocketDataType_Close) s->stop(true);
        }),
        WebSocketSession::DisconnectCallback([count = kept.disconnects](WebSocketSession*) { ++*count; }));
}

// Keeps each session and starts it echoing.
inline WebSocketListenCallback echo(Kept& kept)
{
    return WebSocketListenCallback([&kept](const std::shared_ptr<WebSocketSession>& session) {
        kept.keep(session);
        startEchoing(session, kept);
    });
}

// Keeps each session and counts the messages it delivers.
inline WebSocketListenCallback counting(Kept& kept, std::atomic<int>& delivered)
{
    return WebSocketListenCallback([&kept, &delivered](const std::shared_ptr<WebSocketSession>& session) {
        kept.keep(session);
        session->start(WebSocketSession::RecvDataCallback(
                           [&delivered](WebSocketSession*, WebSocketDataType, const SharedBuffer&) { ++delivered; }),
                       WebSocketSession::DisconnectCallback());
    });
}

// Runs a python program with args; its output and errors.
inline std::string python(const std::string& program, const std::vector<std::string>& args, int seconds = 60)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("p.py"), program);
    std::string line = std::string(TestSupport::systemPython()) + " " + dir.file("p.py");
    for (const std::string& arg : args) line += " " + TestSupport::shellQuote(arg);
    return TestSupport::runCommand("timeout " + std::to_string(seconds) + " " + line + " 2>&1");
}

inline std::string upgradeRequest(const std::string& path, const std::string& extra = std::string())
{
    return "GET " + path +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// One masked frame as a client sends it.
inline std::string clientFrame(WebSocketDataType type, const std::string& payload)
{
    WebSocketProtocol builder(true);
    return builder.buildProtocol(type, SharedBuffer(payload)).toStdString();
}

// A client's close (1000); the echo listener answers it and the server then
// closes the connection, which ends a raw exchange without waiting.
inline std::string clientClose()
{
    return clientFrame(WebSocketDataType_Close, WebSocketProtocol::closePayload(1000).toStdString());
}

// A raw client whose upgrade the server has answered with 101.
inline std::unique_ptr<ServerTestKit::RawClient> upgraded(uint16_t port, const std::string& path)
{
    std::unique_ptr<ServerTestKit::RawClient> client(new ServerTestKit::RawClient(port));
    EXPECT_TRUE(client->send(upgradeRequest(path)));
    // Ends with the head; the bound is for a server that never answers.
    std::string head = client->receiveUntil("\r\n\r\n", 60000);
    EXPECT_NE(std::string::npos, head.find(" 101 ")) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "frames before any were asked for";
    return client;
}

}  // namespace WebSocketSessionKit
