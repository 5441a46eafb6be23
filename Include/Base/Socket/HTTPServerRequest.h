#ifndef __QKBASE_SOCKET_HTTPSERVERREQUEST_H__
#define __QKBASE_SOCKET_HTTPSERVERREQUEST_H__

#include "Base/Function.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPHeader.h"
#include "Socket/NetAddr.h"
#include "Socket/ReadContent.h"
#include "Socket/Socket.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

class Communication;
class ExchangeArena;

// A request as the embedded server's listener sees it: the received head,
// the stream its body arrives in, the two addresses of the connection and
// a slot for a callback told when the connection drops. It holds the
// socket weakly: a connection that is gone gives empty addresses.
class BASE_API HTTPServerRequest {
public:
    typedef Public::Base::Function<void(const std::shared_ptr<HTTPServerRequest>&, const std::string&)>
        DisconnectCallback;

    HTTPServerRequest(const std::shared_ptr<HTTPHeader>& header, const std::shared_ptr<ReadContent>& content,
                      const std::shared_ptr<Socket>& socket);
    // The server's own: the record in arena's block; the addresses are
    // those of the connection's socket while it has one.
    HTTPServerRequest(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header,
                      const std::shared_ptr<ReadContent>& content, const std::shared_ptr<Communication>& connection);
    // As above, for a request without a body: its (empty) body stream,
    // stored as cache says, is made when first asked for.
    HTTPServerRequest(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header, HTTPCacheType cache,
                      const std::shared_ptr<Communication>& connection);
    virtual ~HTTPServerRequest();

    HTTPServerRequest(const HTTPServerRequest&) = delete;
    HTTPServerRequest& operator=(const HTTPServerRequest&) = delete;

    std::shared_ptr<HTTPHeader> header() const;
    std::shared_ptr<ReadContent> content() const;
    NetAddr remoteAddr() const;
    NetAddr myAddr() const;

    // Set by the application; called with (this request, "socket
    // disconnect") when the connection drops while the session lives.
    DisconnectCallback& discallback();

private:
    struct HTTPServerRequestInternal;
    HTTPServerRequestInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
