#ifndef __QKBASE_SOCKET_HTTPSERVERSESSION_H__
#define __QKBASE_SOCKET_HTTPSERVERSESSION_H__

#include "Base/SharedBuffer.h"
#include "Socket/Communication.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPServerRequest.h"
#include "Socket/HTTPServerResponse.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

class ExchangeArena;
struct HTTPSessionInfo;

// One request/response exchange of the embedded server, as its listener
// receives it once the request body has arrived. Made by the server when a
// head arrives: the request body goes into a stream stored as cache says.
class BASE_API HTTPServerSession {
public:
    HTTPServerSession(const std::shared_ptr<Communication>& communication, HTTPCacheType cache);
    // The server's own: the exchange's objects share arena's block, and
    // head is the request's head as the engine holds it.
    HTTPServerSession(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                      const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache);
    // As above, for the exchange under way on the server's connection
    // record: once that exchange is over, the response reaches nothing.
    HTTPServerSession(ExchangeArena& arena, HTTPSessionInfo& connection,
                      const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache);
    virtual ~HTTPServerSession();

    HTTPServerSession(const HTTPServerSession&) = delete;
    HTTPServerSession& operator=(const HTTPServerSession&) = delete;

    // The connection lives and runs over TLS.
    bool isHttps() const;
    // The connection dropped: the request's disconnect callback, once.
    void disconnected();

    // 200 with body and "Connection: Close"; the connection ends after it.
    void buildSusccessResponse(const Public::Base::SharedBuffer& body);
    // code and text (empty: the standard text), no body, "Connection:
    // Close"; a 401 carries a Digest challenge.
    void buildErrorResponse(uint32_t code, const std::string& text);

    std::shared_ptr<HTTPServerRequest> request;
    std::shared_ptr<HTTPServerResponse> response;

private:
    struct HTTPServerSessionInternal;
    HTTPServerSessionInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
