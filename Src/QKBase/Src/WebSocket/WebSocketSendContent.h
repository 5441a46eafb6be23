#ifndef __QKBASE_WEBSOCKET_WEBSOCKETSENDCONTENT_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETSENDCONTENT_H__

// Private: the server session's send queue as the engine's body source.

#include "Socket/IContent.h"
#include "Socket/WebSocketProtocol.h"
#include "WebSocket/WebSocketFrameQueue.h"

namespace Public {
namespace Network {

// pop hands out frames in the order they were queued; builds unmasked
// frames, as a server sends them.
class WebSocketSendContent : public IContent, public WebSocketProtocol {
public:
    WebSocketSendContent() : WebSocketProtocol(false) {}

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
