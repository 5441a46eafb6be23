#ifndef __QKBASE_SOCKET_HTTPSERVERRESPONSE_H__
#define __QKBASE_SOCKET_HTTPSERVERRESPONSE_H__

#include "Socket/Communication.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPHeader.h"
#include "Socket/WriteContent.h"

#include <memory>

namespace Public {
namespace Network {

class ExchangeArena;
struct HTTPSessionInfo;

// The answer to one request of the embedded server: a head (200 "OK" at
// first) and a body stream. It reaches the wire at the first body write, or
// at the latest when the response is destroyed; the head is fixed from
// then on. Set the status and fields first, then write the body: a body
// written whole gets its "Content-Length" from its size, one written in
// several pieces needs "Content-Length" set beforehand or chunked writing.
// The connection is held weakly: once it is gone, or has moved on to its
// next request, nothing more is sent.
class BASE_API HTTPServerResponse {
public:
    HTTPServerResponse(const std::shared_ptr<Communication>& communication, HTTPCacheType cache);
    // The server's own: the records in arena's block; request is the head
    // answered (null outside an exchange).
    HTTPServerResponse(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                       const std::shared_ptr<HTTPHeader>& request, HTTPCacheType cache);
    // As above, answering the exchange under way on the server's
    // connection record.
    HTTPServerResponse(ExchangeArena& arena, HTTPSessionInfo& connection, HTTPCacheType cache);
    virtual ~HTTPServerResponse();

    HTTPServerResponse(const HTTPServerResponse&) = delete;
    HTTPServerResponse& operator=(const HTTPServerResponse&) = delete;

    std::shared_ptr<HTTPHeader> header();
    std::shared_ptr<WriteContent> content();

    // 401 with the standard text and a Digest challenge added to
    // "WWW-Authenticate" (only the first one is written).
    void buildWWWAuthenticate();

    struct ServerResponseInternal;

private:
    std::shared_ptr<ServerResponseInternal> internal;
};

}  // namespace Network
}  // namespace Public

#endif
