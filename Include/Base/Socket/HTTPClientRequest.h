#ifndef __QKBASE_SOCKET_HTTPCLIENTREQUEST_H__
#define __QKBASE_SOCKET_HTTPCLIENTREQUEST_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/URL.h"
#include "Base/WWW_Authenticate.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPHeader.h"
#include "Socket/Socket.h"
#include "Socket/WriteContent.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

// What a caller hands to HTTPClient: the head and body to send, the
// time-out, the authentication scheme and three callbacks. Set everything
// before the request is submitted; the client reads it while it runs.
class BASE_API HTTPClientRequest {
public:
    typedef Public::Base::Function<void(const std::shared_ptr<HTTPClientRequest>&, const std::string&)>
        DisconnectCallback;
    typedef Public::Base::Function<void(const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char*,
                                        unsigned int)>
        RecvCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<HTTPClientRequest>&)> ConnectCallback;

    HTTPClientRequest(const std::string& method, const Public::Base::URL& url, HTTPCacheType type);
    // A "GET" with an empty URL.
    explicit HTTPClientRequest(HTTPCacheType type);
    virtual ~HTTPClientRequest();

    HTTPClientRequest(const HTTPClientRequest&) = delete;
    HTTPClientRequest& operator=(const HTTPClientRequest&) = delete;

    std::shared_ptr<HTTPHeader> header();
    // The body to send; complete it before the request is submitted.
    std::shared_ptr<WriteContent> content();
    // Milliseconds, 60000 by default; set it through the reference.
    unsigned int& timeout();

    Public::Base::Authenticate_Type authenType();
    // Authenticate_Basic sends Basic credentials of the URL before any
    // challenge (callback form only).
    void setAuthenType(Public::Base::Authenticate_Type type);

    // With the request and "disconnected" when the connection is lost.
    DisconnectCallback& disconnectCallback();
    // With each slice of a 200 response's body (decoded); the response then
    // keeps no body.
    RecvCallback& recvCallback();
    // With the request when the connect completes, successful or not.
    ConnectCallback& connectCallback();

    struct ClientRequestInternal;

private:
    ClientRequestInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
