#ifndef __QKBASE_WEBSOCKET_WEBSOCKETRECVCONTENT_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETRECVCONTENT_H__

// Private: the server session's receive side as the engine's body sink.

#include "Socket/IContent.h"
#include "Socket/WebSocketProtocol.h"
#include "Socket/WebSocketSession.h"

#include <memory>

namespace Public {
namespace Network {

// Turns the bytes after the upgrade head into messages for the receive
// callback, each inside the session's callback guards. It holds its session
// weakly: a session being destroyed on another thread gets no more messages.
class WebSocketRecvContent : public IContent, public WebSocketProtocol {
public:
    explicit WebSocketRecvContent(const std::weak_ptr<WebSocketSession>& session);

    void setCallback(const WebSocketSession::RecvDataCallback& callback);

    unsigned int size() override { return 0; }
    // Delivers the messages the bytes complete; a refused stream ends the
    // connection with a close frame.
    unsigned int append(const char* data, unsigned int len, bool& finished) override;
    Public::Base::SharedBuffer pop() override { return Public::Base::SharedBuffer(); }
    unsigned int read(unsigned int, char*, unsigned int) override { return 0; }
    Public::Base::SharedBuffer read() override { return Public::Base::SharedBuffer(); }

private:
    std::weak_ptr<WebSocketSession> session;
    WebSocketSession::RecvDataCallback callback;
    bool refusalSent = false;
};

}  // namespace Network
}  // namespace Public

#endif
