// The client's send queue and receive stream as the connection engine
// drives them, without a network.
#include "WebSocket/WebSocketClientRecvContent.h"
#include "WebSocket/WebSocketSendContent.h"
#include "WebSocket/WebSocketFrameQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;

// Works the client's outgoing and incoming halves by hand. Frames to send are built, queued with
// an optional callback, and taken by pop(), which runs that callback. Received bytes go into
// append(), which joins them into messages and delivers each one while the client exists and the
// guard has not quit. A WebSocketProtocol object plays the server, parsing or building the frames.
// Callbacks have run by the time the call that causes them returns, so results are checked at
// once, without waiting or locks.
TEST(WebSocketClientContent, SendQueueHandsOutFramesInOrderWithOneCallbackEach)
{
    std::vector<std::string> taken;
    {
        WebSocketSendContent content(true);
        // An empty queue gives an empty buffer instead of blocking, which tells the caller that
        // there is nothing to write.
        EXPECT_EQ(content.pop().size(), 0u);
        for (const char* text : {"one", "two", "three", "kept"}) {
            SharedBuffer frame = content.buildProtocol(WebSocketDataType_Text, SharedBuffer(text));
            // The text pointer is captured by value because the callback runs from pop(), after
            // this loop has ended.
            content.queue().push(frame, WebSocketFrameQueue::TakenCallback([&taken, text]() { taken.push_back(text); }));
        }
        EXPECT_EQ(content.queue().count(), 4u);
        // Masked: 2 header bytes, 4 key bytes, the payload.
        EXPECT_EQ(content.queue().bytes(), 9u + 9u + 11u + 10u);

        WebSocketProtocol reader(false);
        for (const char* expected : {"one", "two", "three"}) {
            SharedBuffer frame = content.pop();
            // One pop() gives exactly one whole frame, so a single parse yields one message with
            // nothing left over.
            auto messages = reader.parseProtocol(frame.buf(), (int)frame.size());
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages.front().second.toStdString(), expected);
        }
        EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(content.queue().count(), 1u);
        // The frame left is "kept", 6 + 4 = 10 bytes, so each pop() has taken its own frame's size
        // off the total.
        EXPECT_EQ(content.queue().bytes(), 10u);
    }
    // The frame still queued went with the content, without its callback.
    EXPECT_EQ(taken.size(), 3u);
}

TEST(WebSocketClientContent, ATenByteTextCountsSixteenBytes)
{
    WebSocketSendContent content(true);
    // Payloads up to 125 bytes fit the two-byte header, so the count is 2 + 4 + 10 = 16. An empty
    // callback is accepted.
    content.queue().push(content.buildProtocol(WebSocketDataType_Text, SharedBuffer("0123456789")),
                         WebSocketFrameQueue::TakenCallback());
    EXPECT_EQ(content.queue().bytes(), 16u);
}

// The engine pumps only with no write in flight; a pump ends at an empty
// take. The last frame counts as written at the first take of a later pump.
TEST(WebSocketClientContent, TheLastFrameIsWrittenOnceALaterPumpTakes)
{
    WebSocketFrameQueue queue;
    int written = 0;
    queue.setLastWrittenCallback(WebSocketFrameQueue::TakenCallback([&written]() { ++written; }));
    queue.push(SharedBuffer("a"), WebSocketFrameQueue::TakenCallback());
    // The final true marks this frame as the last one; from here on push() refuses further frames
    // and returns false.
    queue.push(SharedBuffer("close"), WebSocketFrameQueue::TakenCallback(), true);
    EXPECT_FALSE(queue.push(SharedBuffer("after"), WebSocketFrameQueue::TakenCallback()));

    EXPECT_EQ(queue.pop().toStdString(), "a");      // pump 1
    EXPECT_EQ(queue.pop().toStdString(), "close");  // pump 1
    EXPECT_EQ(queue.pop().size(), 0u);              // pump 1 ends; its write is in flight
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(queue.lastWritten());
    // Also an empty take, but the first one since the earlier empty take ended pump 1, so "close"
    // now counts as written.
    EXPECT_EQ(queue.pop().size(), 0u);  // pump 2, after the write completed
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(queue.lastWritten());
    // Further takes must not run the callback again.
    queue.pop();
    EXPECT_EQ(written, 1);
}

TEST(WebSocketClientContent, ReceiveStreamDeliversWholeMessagesWhileTheClientLives)
{
    auto worker = std::make_shared<IOWorker>("content", IOWorker::ThreadNum(1));
    auto client = std::make_shared<WebSocketClient>(worker, "");
    std::vector<std::string> delivered;
    std::vector<uint16_t> refused;
    // The content must not keep the client alive: the reset below drops the test's reference, and
    // delivery has to stop there.
    WebSocketClientRecvContent content(
        client,
        WebSocketClient::RecvDataCallback(
            [&delivered](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer& data) {
                delivered.push_back(data.toStdString());
            }),
        std::make_shared<ThreadUsed>(),
        WebSocketClientRecvContent::RefusedCallback([&refused](uint16_t code) { refused.push_back(code); }));

    WebSocketProtocol server(false);
    std::string two = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("first")).toStdString() +
                      server.buildProtocol(WebSocketDataType_Binary, SharedBuffer("second")).toStdString();
    bool finished = false;
    // Both frames arrive in one chunk, and one append() delivers both and reports all bytes
    // consumed.
    EXPECT_EQ(content.append(two.data(), (unsigned int)two.size(), finished), two.size());
    EXPECT_FALSE(finished);
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));

    std::string third = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("third")).toStdString();
    // Server frames carry no mask, so "third" takes 2 + 5 = 7 bytes. These three are the header
    // and one letter; they are kept until the other four come.
    content.append(third.data(), 3, finished);
    EXPECT_EQ(delivered.size(), 2u);
    client.reset();
    content.append(third.data() + 3, (unsigned int)third.size() - 3, finished);
    EXPECT_EQ(delivered.size(), 2u) << "no delivery once the client is gone";

    // 0xc1 is a final text frame with a reserved bit set, which is a protocol error, code 1002,
    // when no extension was agreed. The length is given because the second byte is zero.
    std::string reserved("\xc1\x00", 2);
    content.append(reserved.data(), 2, finished);
    // The second bad frame adds no entry: a refusal is reported once, and it is reported even
    // though the client is gone.
    content.append(reserved.data(), 2, finished);
    EXPECT_EQ(refused, (std::vector<uint16_t>{1002}));
}

// Quit inside the first message's delivery: the rest of the chunk is not
// delivered, and neither is anything later.
TEST(WebSocketClientContent, ReceiveStreamStopsAtOnceWhenItsGuardQuits)
{
    auto worker = std::make_shared<IOWorker>("content", IOWorker::ThreadNum(1));
    auto client = std::make_shared<WebSocketClient>(worker, "");
    std::shared_ptr<ThreadUsed> guard = std::make_shared<ThreadUsed>();
    std::vector<std::string> delivered;
    WebSocketClientRecvContent content(
        client,
        WebSocketClient::RecvDataCallback(
            [&](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer& data) {
                delivered.push_back(data.toStdString());
                // Runs while append() is still working through the burst, so the guard has to be
                // checked again before each message.
                guard->quit();
            }),
        guard, WebSocketClientRecvContent::RefusedCallback());

    WebSocketProtocol server(false);
    std::string burst;
    for (const char* text : {"one", "two", "three"})
        burst += server.buildProtocol(WebSocketDataType_Text, SharedBuffer(text)).toStdString();
    bool finished = false;
    // The whole burst counts as consumed although only "one" was delivered, so a caller has no
    // bytes to feed in again.
    EXPECT_EQ(content.append(burst.data(), (unsigned int)burst.size(), finished), burst.size());
    EXPECT_EQ(delivered, (std::vector<std::string>{"one"}));
    // The same burst would deliver "one" again if the quit had stopped only the first call.
    content.append(burst.data(), (unsigned int)burst.size(), finished);
    EXPECT_EQ(delivered.size(), 1u);
}
