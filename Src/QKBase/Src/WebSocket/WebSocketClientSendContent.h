#ifndef __QKBASE_WEBSOCKET_WEBSOCKETCLIENTSENDCONTENT_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETCLIENTSENDCONTENT_H__

#include "Socket/IContent.h"
#include "Socket/WebSocketProtocol.h"
#include "WebSocketFrameQueue.h"

namespace Public {
namespace Network {

// The client's send queue as the engine's body source: pop hands out
// frames in the order they were queued. Builds masked frames.
class BASE_API WebSocketClientSendContent : public IContent, public WebSocketProtocol {
public:
    WebSocketClientSendContent() : WebSocketProtocol(true) {}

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
