#ifndef __QKBASE_SOCKET_HTTPCLIENT_H__
#define __QKBASE_SOCKET_HTTPCLIENT_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Socket/HTTPClientRequest.h"
#include "Socket/HTTPClientResponse.h"
#include "Socket/HTTPCommunicationHandler.h"
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

struct HTTPClientInternal;

// One HTTP/1.1 exchange over http or https: a request and, on a 401 with a
// challenge to a URL with credentials, one repetition with Basic or Digest.
// Blocking or with a callback; a failed exchange is answered with a
// response of the client's own making: 408 "Request Timeout" once the
// request's time-out has passed without progress, 500 "Socket Disconnect"
// once the connection is lost. No redirect, proxy or cookie.
//
// Own it by a shared_ptr and make one client per request: a second request
// on the same object is refused. Releasing the client ends its exchange
// without a callback.
class BASE_API HTTPClient : public HTTPCommunicationHandler, public std::enable_shared_from_this<HTTPClient> {
public:
    typedef Public::Base::Function<void(const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                        const std::shared_ptr<HTTPClientResponse>&)>
        HTTPCallback;

    // Opens its own connection on worker; userAgent, when not empty, goes
    // out as "User-Agent".
    HTTPClient(const std::shared_ptr<IOWorker>& worker, const std::string& userAgent);
    // Talks over socket (connecting it first when it is not connected); a
    // null socket gives a client whose requests do not start.
    HTTPClient(const std::shared_ptr<Socket>& socket, const std::string& userAgent);
    ~HTTPClient() override;

    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Blocks until the exchange ends: the response, or empty when the
    // request did not start (also, with an ERROR line, for a request whose
    // head holds CR, LF or NUL or whose body is broken). The body goes to
    // saveFile when one is named, also when the request has a receive
    // callback, which then gets the bytes as well. Interim 1xx answers
    // (101 aside) are read past.
    std::shared_ptr<HTTPClientResponse> request(const std::shared_ptr<HTTPClientRequest>& req,
                                                const std::string& saveFile = std::string());
    // True when started; callback then comes once, on a worker thread (a
    // timer thread for a made-up response).
    bool request(const std::shared_ptr<HTTPClientRequest>& req, const HTTPCallback& callback,
                 const std::string& saveFile = std::string());

    std::shared_ptr<Socket> getSocket() const;
    // Leaves the registry and closes the connection. No callback starts
    // after it returns, and one running on another thread has returned by
    // then (one on the calling thread is not waited for).
    void disconnect();
    // The registry's once-a-second step: true once the client is done with.
    bool onPoolTimerProc();

    bool onRecvHeaderOk(Communication* communication) override;
    void onRecvContentOk(Communication* communication) override;
    void onDisconnect(Communication* communication) override;
    void onSessionFinish(Communication* communication) override;
    void onRecvData(Communication* communication, const char* data, unsigned int len) override;

private:
    void socketConnectCallback(const std::weak_ptr<Socket>& socket, bool connected, const std::string& message);
    void doCheckSessionFinish();
    void doDisconnect(Communication* communication);
    void doReopen();

    friend struct HTTPClientInternal;
    HTTPClientInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
