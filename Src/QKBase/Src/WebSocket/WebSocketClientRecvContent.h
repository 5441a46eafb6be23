#ifndef __QKBASE_WEBSOCKET_WEBSOCKETCLIENTRECVCONTENT_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETCLIENTRECVCONTENT_H__

#include "Base/Function.h"
#include "Socket/IContent.h"
#include "Socket/ThreadUsed.h"
#include "Socket/WebSocketClient.h"
#include "Socket/WebSocketProtocol.h"

#include <memory>

namespace Public {
namespace Network {

// Every byte after the reply head: parsed into messages for the client's
// data callback while the client lives and callbackGuard lets callbacks
// start (each message is one call inside it; null: none). A refused stream
// is handed to refusedCallback once, with its close code; nothing is
// delivered after it.
class BASE_API WebSocketClientRecvContent : public IContent, public WebSocketProtocol {
public:
    typedef Public::Base::Function<void(uint16_t)> RefusedCallback;

    WebSocketClientRecvContent(const std::weak_ptr<WebSocketClient>& client,
                               const WebSocketClient::RecvDataCallback& dataCallback,
                               const std::shared_ptr<ThreadUsed>& callbackGuard,
                               const RefusedCallback& refusedCallback);

    // Later messages are delivered to nobody.
    void clearDataCallback();

    unsigned int size() override { return 0; }
    unsigned int append(const char* data, unsigned int len, bool& finished) override;
    Public::Base::SharedBuffer pop() override { return Public::Base::SharedBuffer(); }
    unsigned int read(unsigned int, char*, unsigned int) override { return 0; }
    Public::Base::SharedBuffer read() override { return Public::Base::SharedBuffer(); }

private:
    std::weak_ptr<WebSocketClient> client;
    WebSocketClient::RecvDataCallback dataCallback;
    std::shared_ptr<ThreadUsed> callbackGuard;
    RefusedCallback refusedCallback;
    bool refusalReported = false;
};

}  // namespace Network
}  // namespace Public

#endif
