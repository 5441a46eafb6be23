/*
 * Carries one request to its listener: the head, the body stream, the addresses of both ends and a
 * disconnect callback. The state is one record placed through ExchangeArena, with an arena or
 * without, and the destructor gives it back the same way. The constructors differ in whether they
 * get a socket or a connection, and a ready body stream or only the cache type for one that
 * content() makes later. Socket and connection are held weakly, so a request that is kept does not
 * keep its connection open.
 */
#include "Socket/HTTPServerRequest.h"

#include "ExchangeArena.h"
#include "Socket/Communication.h"

#include <mutex>

namespace Public {
namespace Network {

struct HTTPServerRequest::HTTPServerRequestInternal {
    explicit HTTPServerRequestInternal(ExchangeArena* owner) : arena(owner) {}

    // The value given to place(), null without an arena; unplace() must get the same one, so it is
    // const.
    ExchangeArena* const arena;
    DisconnectCallback discallback;
    std::shared_ptr<HTTPHeader> header;
    // The body stream; a request without a body makes its (empty) one at
    // the first ask.
    std::shared_ptr<ReadContent> content;
    // Set in one constructor only and not changed afterwards, so content() can read it without a
    // lock.
    bool contentOnAsk = false;
    HTTPCacheType contentCache = HTTPCacheType_Mem;
    std::once_flag contentMade;
    // The socket given, or the connection whose socket is asked when an
    // address is wanted.
    std::weak_ptr<Socket> socket;
    std::weak_ptr<Communication> connection;

    // A given socket comes first, then the connection's; null when neither was given or both are
    // gone.
    std::shared_ptr<Socket> currentSocket() const
    {
        std::shared_ptr<Socket> given = socket.lock();
        if (given) return given;
        std::shared_ptr<Communication> engine = connection.lock();
        return engine ? engine->socket() : nullptr;
    }
};

HTTPServerRequest::HTTPServerRequest(const std::shared_ptr<HTTPHeader>& header,
                                     const std::shared_ptr<ReadContent>& content,
                                     const std::shared_ptr<Socket>& socket)
    : internal(ExchangeArena::place<HTTPServerRequestInternal>(nullptr, nullptr))
{
    internal->header = header;
    internal->content = content;
    internal->socket = socket;
}

HTTPServerRequest::HTTPServerRequest(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header,
                                     const std::shared_ptr<ReadContent>& content,
                                     const std::shared_ptr<Communication>& connection)
    : internal(ExchangeArena::place<HTTPServerRequestInternal>(&arena, &arena))
{
    internal->header = header;
    internal->content = content;
    internal->connection = connection;
}

HTTPServerRequest::HTTPServerRequest(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header,
                                     HTTPCacheType cache, const std::shared_ptr<Communication>& connection)
    : internal(ExchangeArena::place<HTTPServerRequestInternal>(&arena, &arena))
{
    internal->header = header;
    internal->contentOnAsk = true;
    internal->contentCache = cache;
    internal->connection = connection;
}

HTTPServerRequest::~HTTPServerRequest() { ExchangeArena::unplace(internal->arena, internal); }

std::shared_ptr<HTTPHeader> HTTPServerRequest::header() const { return internal->header; }

std::shared_ptr<ReadContent> HTTPServerRequest::content() const
{
    if (internal->contentOnAsk) {
        HTTPServerRequestInternal& request = *internal;
        // Threads asking at the same time get one stream: the first makes it, the others wait
        // here, and the return below then reads the finished pointer.
        std::call_once(request.contentMade, [&request] {
            request.content = std::make_shared<ReadContent>(request.header, nullptr, request.contentCache);
        });
    }
    return internal->content;
}

// Once the socket is gone this gives a default NetAddr, so it can still be called after a
// disconnect.
NetAddr HTTPServerRequest::remoteAddr() const
{
    std::shared_ptr<Socket> socket = internal->currentSocket();
    return socket ? socket->getOtherAddr() : NetAddr();
}

NetAddr HTTPServerRequest::myAddr() const
{
    std::shared_ptr<Socket> socket = internal->currentSocket();
    return socket ? socket->getMyAddr() : NetAddr();
}

HTTPServerRequest::DisconnectCallback& HTTPServerRequest::discallback() { return internal->discallback; }

}  // namespace Network
}  // namespace Public
