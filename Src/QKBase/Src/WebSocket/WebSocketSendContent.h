#ifndef __QKBASE_WEBSOCKET_WEBSOCKETSENDCONTENT_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETSENDCONTENT_H__

// Private: a WebSocket send queue as the engine's body source, for the
// server session and the client alike.

#include "Socket/IContent.h"
#include "Socket/WebSocketProtocol.h"
#include "WebSocket/WebSocketFrameQueue.h"

namespace Public {
namespace Network {

// pop hands out frames in the order they were queued; builds masked frames
// for a client, unmasked ones for a server.
class BASE_API WebSocketSendContent : public IContent, public WebSocketProtocol {
public:
    explicit WebSocketSendContent(bool masked) : WebSocketProtocol(masked) {}

    WebSocketFrameQueue& queue() { return frames; }

    unsigned int size() override { return 0; }
    unsigned int append(const char*, unsigned int len, bool&) override { return len; }
    Public::Base::SharedBuffer pop() override { return frames.pop(); }
    unsigned int read(unsigned int, char*, unsigned int) override { return 0; }
    Public::Base::SharedBuffer read() override { return Public::Base::SharedBuffer(); }

private:
    WebSocketFrameQueue frames;
};

}  // namespace Network
}  // namespace Public

#endif
