#include "WebSocketClientRecvContent.h"

#include "Socket/CallbackScope.h"

namespace Public {
namespace Network {

WebSocketClientRecvContent::WebSocketClientRecvContent(const std::weak_ptr<WebSocketClient>& owner,
                                                       const WebSocketClient::RecvDataCallback& data,
                                                       const std::shared_ptr<ThreadUsed>& guard,
                                                       const RefusedCallback& refused)
    : WebSocketProtocol(true), client(owner), dataCallback(data), callbackGuard(guard), refusedCallback(refused)
{
}

void WebSocketClientRecvContent::clearDataCallback() { dataCallback = WebSocketClient::RecvDataCallback(); }

unsigned int WebSocketClientRecvContent::append(const char* data, unsigned int len, bool&)
{
    // Bytes arrive here one chunk at a time from the engine's receive pass.
    for (const Message& message : parseProtocol(data, (int)len)) {
        std::shared_ptr<WebSocketClient> owner = client.lock();
        WebSocketClient::RecvDataCallback deliver = dataCallback;
        if (!owner || !deliver || !callbackGuard) break;
        // The rest of the chunk goes undelivered once the client is
        // disconnected, also while a message is being delivered.
        CallbackScope scope(*callbackGuard);
        if (!scope.entered()) break;
        deliver(owner, message.first, message.second);
    }
    if (failedCloseCode() != 0 && !refusalReported) {
        refusalReported = true;
        RefusedCallback refused = refusedCallback;
        if (refused) refused(failedCloseCode());
    }
    return len;
}

}  // namespace Network
}  // namespace Public
